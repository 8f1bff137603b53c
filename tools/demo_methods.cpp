#include "demo_methods.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace demo {
namespace {

using json::Value;
using RawArgument = std::optional<std::string_view>;

constexpr std::size_t kMaxBigBytes = 64u << 20;
constexpr double kMaxSleepSeconds = 300;

AppError invalidInput(std::string message) { return {"VELMARIN_INVALID_INPUT", std::move(message)}; }
AppError notFound(std::string message) { return {"VELMARIN_NOT_FOUND", std::move(message)}; }

Answer failWith(AppError error) { return {tl::unexpected(std::move(error)), {}}; }

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlankByte(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlankByte(text.back())) text.remove_suffix(1);
  return text;
}

/// Compares without an early exit, so the time taken does not tell how much of a guess was right.
bool sameSecret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

// ---- tool arguments -------------------------------------------------------------------

bool isMissing(const RawArgument& raw) { return !raw || json::kindOf(*raw) == json::Kind::Null; }

tl::expected<std::string, AppError> textArgument(const RawArgument& raw, std::string_view name) {
  if (isMissing(raw)) return tl::unexpected(invalidInput(fmt::format("Missing text argument \"{}\"", name)));
  if (json::kindOf(*raw) != json::Kind::String) {
    return tl::unexpected(invalidInput(fmt::format("Argument \"{}\" must be a string", name)));
  }
  return json::decodeString(*raw);
}

/// The value of a JSON number's text; nothing when it is out of a double's range (a
/// subnormal result still counts). libc++ has no floating-point std::from_chars, so this
/// is strtod, which reads the JSON number grammar alike in the "C" locale: the app never
/// calls setlocale, and in another locale a '.' would stop the parse short and be refused.
std::optional<double> numberValue(std::string_view text) {
  const std::string terminated(text);
  char* end = nullptr;
  errno = 0;
  const double number = std::strtod(terminated.c_str(), &end);
  if (end != terminated.c_str() + terminated.size()) return std::nullopt;
  if (errno == ERANGE && (std::isinf(number) || number == 0)) return std::nullopt;
  return number;
}

tl::expected<double, AppError> numberArgument(const RawArgument& raw, std::string_view name) {
  if (isMissing(raw)) return tl::unexpected(invalidInput(fmt::format("Missing number argument \"{}\"", name)));
  const auto number = json::kindOf(*raw) == json::Kind::Number ? numberValue(*raw) : std::nullopt;
  if (!number) return tl::unexpected(invalidInput(fmt::format("Argument \"{}\" must be a number", name)));
  return *number;
}

/// Reads the tool's "arguments" object into raw fields; a non-object is invalid input.
tl::expected<void, AppError> readArguments(std::string_view arguments, std::span<const json::Field> fields) {
  if (auto read = json::readRecord(arguments, fields); !read) {
    return tl::unexpected(invalidInput("Invalid arguments: " + read.error().message()));
  }
  return {};
}

Value textContent(std::string text) {
  Value item;
  item["type"] = "text";
  item["text"] = std::move(text);
  Value result;
  result["content"] = Value::Array{std::move(item)};
  return result;
}

// ---- tools -----------------------------------------------------------------------------

Answer callEcho(std::string_view arguments) {
  RawArgument text;
  const json::Field fields[] = {{"text", json::rawField(text)}};
  if (auto read = readArguments(arguments, fields); !read) return failWith(read.error());
  auto value = textArgument(text, "text");
  if (!value) return failWith(value.error());
  return {textContent(std::move(*value))};
}

Answer callAdd(std::string_view arguments) {
  RawArgument a, b;
  const json::Field fields[] = {{"a", json::rawField(a)}, {"b", json::rawField(b)}};
  if (auto read = readArguments(arguments, fields); !read) return failWith(read.error());
  auto left = numberArgument(a, "a");
  if (!left) return failWith(left.error());
  auto right = numberArgument(b, "b");
  if (!right) return failWith(right.error());
  return {textContent(fmt::format("{}", *left + *right))};
}

Answer callSleep(std::string_view arguments) {
  RawArgument seconds;
  const json::Field fields[] = {{"seconds", json::rawField(seconds)}};
  if (auto read = readArguments(arguments, fields); !read) return failWith(read.error());
  auto value = numberArgument(seconds, "seconds");
  if (!value) return failWith(value.error());
  if (!(*value >= 0 && *value <= kMaxSleepSeconds)) {
    return failWith(invalidInput(fmt::format("Argument \"seconds\" must be between 0 and {}", kMaxSleepSeconds)));
  }
  return {textContent(fmt::format("Slept {} s", *value)), std::chrono::milliseconds(std::llround(*value * 1000))};
}

Answer callFail(std::string_view arguments) {
  RawArgument code, message;
  const json::Field fields[] = {{"code", json::rawField(code)}, {"message", json::rawField(message)}};
  if (auto read = readArguments(arguments, fields); !read) return failWith(read.error());
  auto codeText = textArgument(code, "code");
  if (!codeText) return failWith(codeText.error());
  auto messageText = isMissing(message) ? std::string("Failed on request") : textArgument(message, "message");
  if (!messageText) return failWith(messageText.error());
  return failWith({std::move(*codeText), std::move(*messageText)});
}

/// The text of the "big" tool: the digits 0-9 over and over, `size` bytes in all.
std::string digitText(std::size_t size) {
  std::string text(size, '0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('0' + i % 10);
  return text;
}

/// A non-negative integer argument, or nothing when it is missing or not one.
std::optional<std::size_t> wholeNumber(const RawArgument& raw) {
  if (isMissing(raw) || json::kindOf(*raw) != json::Kind::Number) return std::nullopt;
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(raw->data(), raw->data() + raw->size(), number);  // integral
  if (error != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
  return number;
}

Answer callBig(std::string_view arguments) {
  RawArgument bytes;
  const json::Field fields[] = {{"bytes", json::rawField(bytes)}};
  if (auto read = readArguments(arguments, fields); !read) return failWith(read.error());
  const auto size = wholeNumber(bytes);
  if (!size || *size > kMaxBigBytes) {
    return failWith(invalidInput(fmt::format("Argument \"bytes\" must be a whole number from 0 to {}", kMaxBigBytes)));
  }
  return {textContent(digitText(*size))};
}

struct Property {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  bool optional = false;
};

constexpr Property kEchoArguments[] = {{"text", "string", "Text to return"}};
constexpr Property kAddArguments[] = {{"a", "number", "First addend"}, {"b", "number", "Second addend"}};
constexpr Property kSleepArguments[] = {{"seconds", "number", "How long to wait, 0 to 300"}};
constexpr Property kFailArguments[] = {{"code", "string", "App error code, e.g. VELMARIN_NOT_FOUND"},
                                       {"message", "string", "Error message", true}};
constexpr Property kBigArguments[] = {{"bytes", "integer", "Size of the text in bytes, at most 67108864"}};

struct Tool {
  std::string_view name;
  std::string_view description;
  std::span<const Property> arguments;
  Answer (*call)(std::string_view arguments);
};

constexpr Tool kTools[] = {
    {"echo", "Returns the given text unchanged.", kEchoArguments, callEcho},
    {"add", "Adds two numbers.", kAddArguments, callAdd},
    {"sleep", "Waits the given number of seconds, then answers.", kSleepArguments, callSleep},
    {"fail", "Answers with the given app error code and message.", kFailArguments, callFail},
    {"big", "Returns a text of the given size: the digits 0-9 repeated.", kBigArguments, callBig},
};

/// The tool in MCP shape: name, description and a JSON Schema of its arguments.
Value toolDescription(const Tool& tool) {
  Value schema;
  schema["type"] = "object";
  Value::Array required;
  for (const Property& argument : tool.arguments) {
    Value& property = schema["properties"][argument.name];
    property["type"] = argument.type;
    property["description"] = argument.description;
    if (!argument.optional) required.emplace_back(argument.name);
  }
  schema["required"] = std::move(required);
  Value entry;
  entry["name"] = tool.name;
  entry["description"] = tool.description;
  entry["inputSchema"] = std::move(schema);
  return entry;
}

// ---- methods ---------------------------------------------------------------------------

Answer listTools() {
  static const Value tools = [] {
    Value::Array list;
    for (const Tool& tool : kTools) list.push_back(toolDescription(tool));
    Value result;
    result["tools"] = std::move(list);
    return result;
  }();
  return {tools};
}

Answer callTool(std::string_view payload) {
  std::string name;
  RawArgument arguments;
  const json::Field fields[] = {{"name", json::textField(name)}, {"arguments", json::rawField(arguments)}};
  if (auto read = json::readRecord(payload, fields); !read) {
    return failWith(invalidInput("Invalid tool call: " + read.error().message()));
  }
  for (const Tool& tool : kTools) {
    if (tool.name == name) return tool.call(arguments.value_or("null"));
  }
  return failWith(notFound(fmt::format("Unknown tool: {}", name)));
}

struct Note {
  std::string_view uri;
  std::string_view title;
  std::string_view content;
};

constexpr std::array<Note, 3> kNotes{{
    {"velmarin://notes/welcome", "Welcome",
     "Welcome to Velmarin.\nThis note comes from the demo app behind mcp-bridge."},
    {"velmarin://notes/shortcuts", "Shortcuts", "Ctrl+N: new note\nCtrl+F: find <text> & more"},
    {"velmarin://notes/changelog", "Changelog", "0.2.0: resources over the bridge\n0.1.0: first release"},
}};

Answer listResources() {
  Value::Array resources;
  for (const Note& note : kNotes) {
    Value entry;
    entry["uri"] = note.uri;
    entry["title"] = note.title;
    resources.push_back(std::move(entry));
  }
  Value result;
  result["resources"] = std::move(resources);
  return {std::move(result)};
}

Answer readResource(std::string_view payload) {
  std::string uri;
  const json::Field fields[] = {{"uri", json::textField(uri)}};
  if (auto read = json::readRecord(payload, fields); !read) {
    return failWith(invalidInput("Invalid resource read: " + read.error().message()));
  }
  for (const Note& note : kNotes) {
    if (note.uri != uri) continue;
    Value result;
    result["content"] = note.content;
    result["title"] = note.title;
    return {std::move(result)};
  }
  return failWith(notFound(fmt::format("Unknown resource: {}", uri)));
}

/// The request's "id" when it is a string, for answering a request that failed to read.
std::string idOf(const std::vector<json::Member>& members) {
  const auto table = json::rawTable(members);
  const auto id = table.find("id");
  if (id == table.end() || json::kindOf(id->second) != json::Kind::String) return {};
  return json::decodeString(id->second);
}

}  // namespace

tl::expected<Request, BadRequest> parseRequest(std::string_view line) {
  auto document = json::parse(line);
  if (!document) return tl::unexpected(BadRequest{{}, document.error().message()});
  if (document->kind != json::Kind::Object) return tl::unexpected(BadRequest{{}, "Request is not an object"});

  Request request;
  RawArgument params, payload;
  const json::Field fields[] = {{"id", json::textField(request.id)},
                                {"method", json::textField(request.method)},
                                {"params", json::rawField(params)}};
  if (auto read = json::readMembers(document->text, document->members, fields); !read) {
    return tl::unexpected(BadRequest{idOf(document->members), read.error().message()});
  }
  const json::Field paramFields[] = {{"authorization", json::textField(request.authorization)},
                                     {"payload", json::rawField(payload)}};
  if (auto read = json::readRecord(params.value_or("null"), paramFields); !read) {
    return tl::unexpected(BadRequest{request.id, read.error().message()});
  }
  if (request.id.empty()) return tl::unexpected(BadRequest{{}, "Request has no id"});
  request.payload = payload.value_or("null");

  if (request.method == "tools/call") {
    const json::Field nameField[] = {{"name", json::textField(request.tool)}};
    (void)json::readRecord(request.payload, nameField);
  }
  return request;
}

std::optional<AppError> checkAuthorization(std::string_view authorization, const std::string& tokenPath) {
  std::ifstream file(tokenPath, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::string_view token = trimmed(content);
  if (!file.good() && !file.eof()) return AppError{"VELMARIN_INTERNAL", "Token file cannot be read"};
  if (token.empty()) return AppError{"VELMARIN_INTERNAL", "Token file is missing or empty"};

  constexpr std::string_view scheme = "Bearer ";
  if (!authorization.starts_with(scheme) || !sameSecret(authorization.substr(scheme.size()), token)) {
    return AppError{"VELMARIN_UNAUTHORIZED", "Invalid or missing bearer token"};
  }
  return std::nullopt;
}

Answer answerRequest(const Request& request) {
  if (request.method == "bridge.ping") return {Value::Object{}};
  if (request.method == "tools/list") return listTools();
  if (request.method == "tools/call") return callTool(request.payload);
  if (request.method == "bridge.resource.list") return listResources();
  if (request.method == "bridge.resource.read") return readResource(request.payload);
  return failWith(notFound(fmt::format("Unknown method: {}", request.method)));
}

std::string replyLine(std::string_view id, const Outcome& outcome) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  json::appendString(line, id);
  if (outcome) {
    line += R"(,"result":)";
    json::appendValue(line, *outcome);
  } else {
    line += R"(,"error":{"code":)";
    json::appendString(line, outcome.error().code);
    line += R"(,"message":)";
    json::appendString(line, outcome.error().message);
    line += '}';
  }
  line += "}\n";
  return line;
}

}  // namespace demo
