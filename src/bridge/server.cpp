#include "bridge/server.hpp"

#include <array>
#include <new>
#include <utility>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/app_message.hpp"
#include "protocol/resources.hpp"
#include "protocol/result_line.hpp"
#include "transport/error.hpp"
#include "transport/large_pages.hpp"
#include "transport/stdin_reader.hpp"

namespace bridge {

namespace {

const char* const kOutOfMemory = "out of memory";

// What went wrong reading standard input, as "Failed to read MCP message: " goes on.
std::string inputFailure(std::error_code ec) {
  if (ec == transport::Errc::lineTooLong) {
    return fmt::format("line too long: more than {} bytes before its line feed", transport::kInputLines.maxLine);
  }
  return "read standard input: " + ec.message();
}

// The log: a host that leaves standard error unread loses log lines, never answers; it
// hears how many it lost once it reads again.
transport::LineWriterOptions logOptions(const Limits& limits, Server& server) {
  transport::LineWriterOptions options;
  options.bound = limits.queuedLogBytes;
  options.pastBound = transport::PastBound::drop;
  options.onDropped = [&server](std::size_t lines) {
    server.log("{} log lines dropped while standard error was not read", lines);
  };
  return options;
}

Error parseError(const json::ParseError& e) { return Error{e.message()}; }

// The error object the host gets: an app error keeps the app's message under the mapped code.
protocol::McpError mcpErrorFor(const Error& error) {
  if (error.appError) return protocol::McpError{protocol::mapErrorCode(error.appError->code), error.message};
  return protocol::McpError{-32603, error.message};
}

}  // namespace

/// How a forwarded request's result reaches the host.
enum class Server::Shape {
  passThrough,    // the app's result as it is
  resourcesList,  // translated to the MCP shape of "resources/list"
  resourcesRead,  // translated to the MCP shape of "resources/read"
};

/// A host request forwarded to the app: it answers the host when the app's outcome comes.
class Server::Forwarded final : public PendingCall {
 public:
  Forwarded(std::shared_ptr<Server> server, std::string_view id, Shape shape, std::string uri)
      : server_(std::move(server)), id_(id), shape_(shape), uri_(std::move(uri)) {}

  void complete(CallOutcome outcome) override { server_->finishForwarded(*this, outcome); }

  /// The host's request id, raw.
  const std::string& hostId() const { return id_; }
  /// How the result is translated.
  Shape shape() const { return shape_; }
  /// The resource asked for ("resources/read").
  const std::string& uri() const { return uri_; }

 private:
  std::shared_ptr<Server> server_;
  std::string id_;
  Shape shape_;
  std::string uri_;
};

Server::Server(asio::any_io_executor executor, Streams streams, AppClientOptions options, Limits limits)
    : executor_(executor),
      streams_(streams),
      socketPath_(options.socketPath),
      clientOptions_(std::move(options)),
      limits_(limits),
      cancel_(std::make_shared<CancelSignal>()),
      stderr_(executor, streams.err, logOptions(limits, *this)),
      forwardedDone_(executor) {}

// Messages carry text from outside (a host's method name, an excerpt of a bad line), so
// control characters are written escaped: a line feed or a terminal escape sequence in them
// can neither start a line of its own nor restyle the terminal.
void Server::log(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(message.size() + 16);
  line += "[mcp-bridge] ";
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += "\\u00";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    }
  }
  line += '\n';
  stderr_.push(std::move(line));  // a log line that cannot be written is dropped
}

asio::awaitable<tl::expected<void, Error>> Server::run() {
  std::weak_ptr<Server> weak = weak_from_this();
  // Responses a host leaves unread are held up to the bound; then the sources of more
  // responses (the app's replies, standard input) wait until the host catches up.
  transport::LineWriterOptions outOptions;
  outOptions.bound = limits_.heldOutputBytes;
  outOptions.onFailure = [weak](std::error_code error, std::size_t lines) {
    if (auto self = weak.lock()) self->reportLostResponses(error, lines);
  };
  stdout_.emplace(executor_, streams_.out, std::move(outOptions));
  clientOptions_.readGate = stdout_->gate();
  client_ = std::make_shared<AppClient>(executor_, std::move(clientOptions_), cancel_, [weak](std::string_view message) {
    if (auto self = weak.lock()) self->log(message);
  });

  log("Starting MCP bridge...");
  log("Configuration loaded: socketPath={}", socketPath_);
  if (auto connected = co_await client_->connect(); !connected) {
    co_return tl::unexpected(Error{"Failed to connect to Velmarin app: " + connected.error().message});
  }
  struct DisconnectOnExit {
    AppClient& client;
    ~DisconnectOnExit() { client.disconnect(); }
  } disconnectOnExit{*client_};

  std::unique_ptr<transport::StdinReader> input = transport::StdinReader::open(executor_, streams_.in);
  auto onCancel = cancel_->onCancel([this, &input] {
    input->interrupt();
    stdout_->interrupt();
    forwardedDone_.notify();
  });
  const std::shared_ptr<transport::Gate> outputRoom = stdout_->gate();
  transport::LineFramer lines(transport::kInputLines);
  for (;;) {
    // Cancellation ends the run at once; requests in flight are abandoned with the process.
    if (cancel_->cancelled()) co_return tl::expected<void, Error>{};
    // Every line read so far is handled in this turn: its requests start together.
    while (auto line = lines.next()) {
      if (!*line) {
        log("Failed to read MCP message: {}", inputFailure(line->error()));
        break;
      }
      if (!json::isBlank(**line)) handleLine(**line);
    }
    if (lines.finished()) break;
    // Let the app's writer send this batch, and the replies come in, before reading more;
    // and while the app reads slower than requests come, read no more.
    co_await asio::post(executor_, asio::use_awaitable);
    if (client_->congested()) co_await client_->waitForRoom();
    // Every request ends in a response: while the host reads none, read no more requests.
    while (!outputRoom->isOpen() && !cancel_->cancelled()) co_await outputRoom->waitOpen();
    if (cancel_->cancelled()) continue;
    if (auto failed = co_await input->fill(lines)) {
      log("Failed to read MCP message: {}", inputFailure(failed));
      break;
    }
  }
  co_await drain();
  co_return tl::expected<void, Error>{};
}

asio::awaitable<void> Server::drain() {
  while (forwardedInFlight_ > 0 && !cancel_->cancelled()) co_await forwardedDone_.wait();
  if (!cancel_->cancelled()) co_await stdout_->waitIdle();
}

void Server::handleLine(std::string_view line) {
  std::string_view id;  // a view of the line, known once the line is read as a request
  try {
    auto message = protocol::readMcpMessage(line);
    if (!message) {
      log("Failed to parse MCP message: {}", message.error().message());
      return;
    }
    if (!message->isRequest()) {
      log("Received notification: {}", message->method);
      return;
    }
    id = *message->id;
    handleRequest(*message);
  } catch (const std::bad_alloc&) {
    answerOutOfMemory(id);
  }
}

void Server::handleRequest(const protocol::McpMessage& message) {
  const std::string_view id = *message.id;
  const std::string_view method = message.method;
  const std::string_view params = message.params.value_or("");
  // Answered here.
  if (method == "initialize") return answer(id, protocol::initializeResult());
  if (method == "initialized") return answer(id, json::Value(json::Value::Object{}));
  if (method == "prompts/list") {
    json::Value result;
    result["prompts"] = json::Value::Array{};
    return answer(id, std::move(result));
  }
  // Forwarded to the app, results passed through as raw text.
  if (method == "ping") return forward(id, "bridge.ping", protocol::kEmptyObject, Shape::passThrough);
  if (method == "tools/list") return forward(id, "tools/list", protocol::kEmptyObject, Shape::passThrough);
  if (method == "tools/call") return forward(id, "tools/call", protocol::rawOrEmpty(params), Shape::passThrough);
  // Translated between the MCP shapes and the app's.
  if (method == "resources/list") {
    return forward(id, "bridge.resource.list", protocol::rawOrEmpty(params), Shape::resourcesList);
  }
  if (method == "resources/read") {
    auto uri = protocol::resourceUri(params);
    if (!uri) return answer(id, tl::unexpected(parseError(uri.error())));  // the app is not asked
    const std::string payload = protocol::resourceReadPayload(*uri);
    return forward(id, "bridge.resource.read", payload, Shape::resourcesRead, std::move(*uri));
  }
  // The response is a named object: g++ 12 mishandles some temporary aggregates.
  const protocol::McpResponse response{id, protocol::methodNotFoundError(method)};
  stdout_->push(protocol::responseLine(response));
}

void Server::forward(std::string_view id, std::string_view appMethod, std::string_view payload, Shape shape,
                     std::string uri) {
  auto call = std::make_unique<Forwarded>(shared_from_this(), id, shape, std::move(uri));
  ++forwardedInFlight_;
  client_->start(appMethod, payload, std::move(call));
}

void Server::finishForwarded(const Forwarded& call, CallOutcome& outcome) {
  struct CountDone {
    Server& server;
    ~CountDone() {
      if (--server.forwardedInFlight_ == 0) server.forwardedDone_.notify();
    }
  } countDone{*this};
  // Cancellation abandons the requests in flight: they are not answered.
  if (cancel_->cancelled()) return;
  try {
    if (!outcome) return answer(call.hostId(), tl::unexpected(std::move(outcome.error())));
    switch (call.shape()) {
      case Shape::passThrough:
        return answerWithResult(call.hostId(), *outcome);
      case Shape::resourcesList: {
        auto result = protocol::resourcesListResult(outcome->text());
        if (!result) return answer(call.hostId(), tl::unexpected(parseError(result.error())));
        return answer(call.hostId(), std::move(*result));
      }
      case Shape::resourcesRead: {
        auto result = protocol::resourcesReadResult(outcome->text(), call.uri());
        if (!result) return answer(call.hostId(), tl::unexpected(parseError(result.error())));
        return answer(call.hostId(), std::move(*result));
      }
    }
  } catch (const std::bad_alloc&) {
    answerOutOfMemory(call.hostId());
  }
}

void Server::answer(std::string_view id, HandlerResult result) {
  protocol::McpResponse response{id, protocol::McpError{}};
  if (result) {
    response.outcome = std::move(*result);
  } else {
    response.outcome = mcpErrorFor(result.error());
  }
  // The line is built before it is queued; the writer only ever writes finished lines.
  stdout_->push(protocol::responseLine(response));
}

void Server::answerWithResult(std::string_view id, AppResult& result) {
  const std::string_view text = result.text();
  // A large result that needs no rewriting is written out from the very buffer it was read
  // into: one copy of it in memory, and none made.
  constexpr std::size_t kWrittenInPlaceFrom = 4 * 1024 * 1024;
  if (text.size() >= kWrittenInPlaceFrom && protocol::passesUnchanged(text)) {
    if (transport::ByteBlock block = result.takeBuffer()) {
      std::string head;
      protocol::appendResultLine(head, id, "");
      // "...,"result":null}\n" without its null: the head and the tail of the line.
      constexpr std::string_view kNullTail = "null}\n";
      head.resize(head.size() - kNullTail.size());
      stdout_->push(head, std::move(block), text, "}\n");
      return;
    }
  }
  // Otherwise it is built in place, into a buffer kept from line to line (fresh memory
  // costs a page fault per page), and copied into the output unless it is very long.
  responseBuffer_.clear();
  // Room for the result with a few escapes, claimed before the first byte is written.
  responseBuffer_.reserve(64 + id.size() + text.size() + text.size() / 16);
  transport::preferLargePages(responseBuffer_.data(), responseBuffer_.capacity());
  protocol::appendResultLine(responseBuffer_, id, text);
  if (responseBuffer_.size() < kWrittenInPlaceFrom) {
    stdout_->push(std::string_view(responseBuffer_));
    return;
  }
  stdout_->push(std::move(responseBuffer_));
  responseBuffer_ = stdout_->spare();
}

void Server::answerOutOfMemory(std::string_view id) {
  // Only this request fails; its error answer is small, and may find memory again.
  try {
    log(std::string_view("Failed to handle MCP message: out of memory"));
    if (!id.empty()) answer(id, tl::unexpected(Error{kOutOfMemory}));
  } catch (const std::bad_alloc&) {
  }
}

void Server::reportLostResponses(std::error_code error, std::size_t lines) {
  for (std::size_t i = 0; i < lines; ++i) log("Failed to handle MCP message: write standard output: {}", error.message());
}

}  // namespace bridge
