#include "bridge/server.hpp"

#include <unistd.h>

#include <array>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace bridge {

using asio::experimental::as_tuple;

namespace {

constexpr std::size_t kLineQueueRoom = 16;


Error parseError(const json::ParseError& e) { return Error(e.message); }

}  // namespace

Server::Server(asio::any_io_executor executor, Config config, Streams streams, transport::DialFunc dial)
    : executor_(executor),
      config_(std::move(config)),
      streams_(streams),
      stdout_(executor, streams.out),
      stderr_(executor, streams.err),
      handlersDone_(executor, std::chrono::steady_clock::time_point::max()) {
  if (!dial) dial = transport::Dial;
  client_ = NewAppClient(executor, config_, std::move(dial), [this](std::string_view message) { log(message); });
}

std::unique_ptr<Server> NewServer(asio::any_io_executor executor, Config config, Streams streams,
                                  transport::DialFunc dial) {
  return std::make_unique<Server>(std::move(executor), std::move(config), streams, std::move(dial));
}

void Server::log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 16);
  line += "[mcp-bridge] ";
  line += message;
  line += '\n';
  stderr_.post(std::move(line));  // a log line that cannot be written is dropped
}

asio::awaitable<tl::expected<void, Error>> Server::Run(Context& ctx) {
  log("Starting MCP bridge...");
  log("Configuration loaded: socketPath={}", config_.SocketPath);
  if (auto connected = co_await client_->Connect(ctx); !connected) {
    co_return tl::unexpected(Error::wrap("Failed to connect to Velmarin app: " + connected.error().text(),
                                         connected.error()));
  }
  struct DisconnectOnExit {
    AppClient& client;
    ~DisconnectOnExit() { client.Disconnect(); }
  } disconnectOnExit{*client_};

  auto lines = scanStdin();
  auto onCancel = ctx.onCancel([&lines] {
    lines->cancel();
    lines->wake();
  });
  for (;;) {
    // Cancellation ends the run at once; running handlers are abandoned with the process.
    if (ctx.cancelled()) co_return tl::expected<void, Error>{};
    if (auto item = lines->tryPop()) {
      if (item->err) {
        log("Failed to read MCP message: {}", item->err->text());
        co_await drain();
        co_return tl::expected<void, Error>{};
      }
      if (isBlank(item->line)) continue;
      ++runningHandlers_;
      asio::co_spawn(executor_, handlerTask(ctx, std::move(item->line)), rethrowUnexpected);
      // Let the new handler start before taking the next line: lines wait in the bounded
      // queue rather than as a pile of handlers that have not run yet.
      co_await asio::post(executor_, asio::use_awaitable);
      continue;
    }
    if (lines->finished()) {
      co_await drain();
      co_return tl::expected<void, Error>{};
    }
    co_await lines->waitReady();
  }
}

std::shared_ptr<LineQueue> Server::scanStdin() {
  auto queue = std::make_shared<LineQueue>(executor_, kLineQueueRoom);
  startStdinThread(streams_.in, queue);
  return queue;
}

asio::awaitable<void> Server::drain() {
  while (runningHandlers_ > 0) {
    handlersDone_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await handlersDone_.async_wait(as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Server::handlerTask(Context& ctx, std::string line) {
  auto handled = co_await handleLine(ctx, line);
  if (!handled) log("Failed to handle MCP message: {}", handled.error().text());
  if (--runningHandlers_ == 0) handlersDone_.cancel();
}

asio::awaitable<tl::expected<void, Error>> Server::handleLine(Context& ctx, std::string_view line) {
  auto read = readMCPMessage(line);
  if (!read) {
    log("Failed to parse MCP message: {}", read.error().message);
    co_return tl::expected<void, Error>{};
  }
  if (!read->isRequest) {
    log("Received notification: {}", read->message.Method);
    co_return tl::expected<void, Error>{};
  }
  co_return co_await handleRequest(ctx, read->message);
}

Server::Handler Server::findHandler(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, Handler>, 8> kHandlers = {{
      {"initialize", &Server::initialize},
      {"initialized", &Server::initialized},
      {"prompts/list", &Server::promptsList},
      {"ping", &Server::ping},
      {"tools/list", &Server::toolsList},
      {"tools/call", &Server::toolsCall},
      {"resources/list", &Server::resourcesListBody},
      {"resources/read", &Server::resourcesReadBody},
  }};
  for (const auto& [name, handler] : kHandlers) {
    if (name == method) return handler;
  }
  return nullptr;
}

asio::awaitable<tl::expected<void, Error>> Server::handleRequest(Context& ctx, const MCPMessage& message) {
  std::string_view id = *message.ID;
  // Arguments of a co_await are named objects here: g++ 12 destroys a temporary aggregate
  // in a co_await expression twice.
  Handler handler = findHandler(message.Method);
  if (handler == nullptr) {
    MCPError notFound = methodNotFoundError(message.Method);
    co_return co_await sendError(id, std::move(notFound));
  }

  HandlerResult result = co_await (this->*handler)(ctx, message);
  if (result) co_return co_await sendResult(id, std::move(*result));
  MCPError error;
  if (const BridgeError* appError = result.error().findBridgeError()) {
    error = MCPError{appError->MCPCode, appError->Message};
  } else {
    error = MCPError{-32603, result.error().text()};
  }
  co_return co_await sendError(id, std::move(error));
}

asio::awaitable<tl::expected<void, Error>> Server::sendResult(std::string_view id, MCPResult result) {
  MCPResponse response;
  response.ID = id;
  response.Result = std::move(result);
  co_return co_await send(response);
}

asio::awaitable<tl::expected<void, Error>> Server::sendError(std::string_view id, MCPError error) {
  MCPResponse response;
  response.ID = id;
  response.Error = std::move(error);
  co_return co_await send(response);
}

asio::awaitable<tl::expected<void, Error>> Server::send(const MCPResponse& response) {
  // The line is built before it is queued; the writer only ever writes finished lines.
  std::string line = responseLine(response);
  co_return co_await stdout_.write(std::move(line));
}

// ---- Local answers ----

asio::awaitable<Server::HandlerResult> Server::initialize(Context&, const MCPMessage&) {
  co_return initializeResult();
}

asio::awaitable<Server::HandlerResult> Server::initialized(Context&, const MCPMessage&) {
  co_return json::Value(json::Value::Object{});
}

asio::awaitable<Server::HandlerResult> Server::promptsList(Context&, const MCPMessage&) {
  json::Value result;
  result["prompts"] = json::Value::Array{};
  co_return result;
}

// ---- Forwarded methods ----

asio::awaitable<Server::HandlerResult> Server::ping(Context& ctx, const MCPMessage&) {
  co_return co_await proxy(ctx, "bridge.ping", emptyObject);
}

asio::awaitable<Server::HandlerResult> Server::toolsList(Context& ctx, const MCPMessage&) {
  co_return co_await proxy(ctx, "tools/list", emptyObject);
}

asio::awaitable<Server::HandlerResult> Server::toolsCall(Context& ctx, const MCPMessage& message) {
  co_return co_await proxy(ctx, "tools/call", rawOrEmpty(message.Params.value_or("")));
}

asio::awaitable<Server::HandlerResult> Server::proxy(Context& ctx, std::string_view method, std::string_view payload) {
  auto result = co_await client_->Request(ctx, method, payload);
  if (!result) co_return tl::unexpected(std::move(result.error()));
  co_return MCPResult(std::move(*result));
}

// ---- Resource adapters ----

namespace {

constexpr std::string_view kTextPlain = "text/plain";

struct AppResourceEntry {
  std::string URI;
  std::string Title;
};

// "resources": null clears the list; an array fills it; anything else fails the record.
json::FieldReader entryListField(std::vector<AppResourceEntry>& entries) {
  return [&entries](std::string_view value) -> json::Result<void> {
    json::Kind kind = json::kindOf(value);
    if (kind != json::Kind::Array && kind != json::Kind::Null) {
      return tl::unexpected(json::ParseError{
          fmt::format("cannot read {} into list field \"resources\"", json::kindName(kind)), 0});
    }
    auto elements = json::arrayElements(value);
    if (!elements) return tl::unexpected(elements.error());
    entries.clear();
    entries.reserve(elements->size());
    for (std::string_view element : *elements) {
      AppResourceEntry& entry = entries.emplace_back();
      const std::array fields = {
          json::Field{"uri", json::textField(entry.URI)},
          json::Field{"title", json::textField(entry.Title)},
      };
      if (auto ok = json::readRecord(element, fields); !ok) return ok;
    }
    return {};
  };
}

}  // namespace

asio::awaitable<Server::HandlerResult> Server::resourcesListBody(Context& ctx, const MCPMessage& message) {
  co_return co_await resourcesList(ctx, rawOrEmpty(message.Params.value_or("")));
}

asio::awaitable<Server::HandlerResult> Server::resourcesReadBody(Context& ctx, const MCPMessage& message) {
  co_return co_await resourcesRead(ctx, message.Params.value_or(""));
}

asio::awaitable<Server::HandlerResult> Server::resourcesList(Context& ctx, std::string_view payload) {
  auto appResult = co_await client_->Request(ctx, "bridge.resource.list", payload);
  if (!appResult) co_return tl::unexpected(std::move(appResult.error()));

  std::vector<AppResourceEntry> entries;
  const std::array fields = {json::Field{"resources", entryListField(entries)}};
  if (auto ok = json::readRecord(appResult->text(), fields); !ok) co_return tl::unexpected(parseError(ok.error()));

  json::Value::Array resources;
  resources.reserve(entries.size());
  for (AppResourceEntry& entry : entries) {
    resources.emplace_back(json::Value::Object{
        {"mimeType", json::Value(kTextPlain)},
        {"name", json::Value(std::move(entry.Title))},
        {"uri", json::Value(std::move(entry.URI))},
    });
  }
  json::Value result;
  result["resources"] = std::move(resources);
  co_return result;
}

asio::awaitable<Server::HandlerResult> Server::resourcesRead(Context& ctx, std::string_view params) {
  std::string uri;
  const std::array paramFields = {json::Field{"uri", json::textField(uri)}};
  if (auto ok = json::readRecord(rawOrEmpty(params), paramFields); !ok) {
    co_return tl::unexpected(parseError(ok.error()));  // the app is not asked
  }

  json::Value payloadObject;
  payloadObject["uri"] = uri;
  const std::string payload = json::toString(payloadObject);
  auto appResult = co_await client_->Request(ctx, "bridge.resource.read", payload);
  if (!appResult) co_return tl::unexpected(std::move(appResult.error()));

  std::string content;
  std::string title;  // read so that a title of the wrong kind is rejected, then dropped
  const std::array resultFields = {
      json::Field{"content", json::textField(content)},
      json::Field{"title", json::textField(title)},
  };
  if (auto ok = json::readRecord(appResult->text(), resultFields); !ok) {
    co_return tl::unexpected(parseError(ok.error()));
  }

  json::Value result;
  result["contents"] = json::Value::Array{json::Value::Object{
      {"mimeType", json::Value(kTextPlain)},
      {"text", json::Value(std::move(content))},
      {"uri", json::Value(std::move(uri))},
  }};
  co_return result;
}

}  // namespace bridge
