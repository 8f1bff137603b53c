#include "bridge/server.hpp"

#include <array>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "bridge/spawn.hpp"
#include "protocol/app_message.hpp"
#include "protocol/resources.hpp"
#include "transport/as_tuple.hpp"

namespace bridge {

namespace {

constexpr std::size_t kLineQueueRoom = 16;

// Messages carry text from outside (a host's method name, an excerpt of a bad line), so
// control characters are written escaped: a line feed or a terminal escape sequence in them
// can neither start a line of its own nor restyle the terminal.
void writeLogLine(LineWriter& writer, std::string_view message) {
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
  writer.post(std::move(line));  // a log line that cannot be written is dropped
}

Error parseError(const json::ParseError& e) { return Error{e.message()}; }

// The error object the host gets: an app error keeps the app's message under the mapped code.
protocol::McpError mcpErrorFor(const Error& error) {
  if (error.appError) return protocol::McpError{protocol::mapErrorCode(error.appError->code), error.message};
  return protocol::McpError{-32603, error.message};
}

}  // namespace

Server::Server(asio::any_io_executor executor, Streams streams, AppClientOptions options)
    : executor_(executor),
      streams_(streams),
      socketPath_(options.socketPath),
      cancel_(std::make_shared<CancelSignal>()),
      stdout_(executor, streams.out),
      stderr_(std::make_shared<LineWriter>(executor, streams.err)),
      handlersDone_(executor, std::chrono::steady_clock::time_point::max()) {
  client_ = std::make_shared<AppClient>(executor, std::move(options), cancel_,
                                        [log = stderr_](std::string_view message) { writeLogLine(*log, message); });
}

void Server::log(std::string_view message) { writeLogLine(*stderr_, message); }

asio::awaitable<tl::expected<void, Error>> Server::run() {
  log("Starting MCP bridge...");
  log("Configuration loaded: socketPath={}", socketPath_);
  if (auto connected = co_await client_->connect(); !connected) {
    co_return tl::unexpected(Error{"Failed to connect to Velmarin app: " + connected.error().message});
  }
  struct DisconnectOnExit {
    AppClient& client;
    ~DisconnectOnExit() { client.disconnect(); }
  } disconnectOnExit{*client_};

  auto lines = std::make_shared<LineQueue>(executor_, kLineQueueRoom);
  startStdinThread(streams_.in, lines);
  auto onCancel = cancel_->onCancel([&lines] {
    lines->cancel();
    lines->wake();
  });
  for (;;) {
    // Cancellation ends the run at once; running handlers are abandoned with the process.
    if (cancel_->cancelled()) co_return tl::expected<void, Error>{};
    if (auto item = lines->tryPop()) {
      if (item->failure) {
        log("Failed to read MCP message: {}", item->failure->message);
        co_await drain();
        co_return tl::expected<void, Error>{};
      }
      if (json::isBlank(item->line)) continue;
      ++runningHandlers_;
      asio::co_spawn(executor_, handlerTask(shared_from_this(), std::move(item->line)), rethrowUnexpected);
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

asio::awaitable<void> Server::drain() {
  while (runningHandlers_ > 0) {
    handlersDone_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await handlersDone_.async_wait(transport::useTuple);
  }
}

asio::awaitable<void> Server::handlerTask(std::shared_ptr<Server> self, std::string line) {
  auto handled = co_await self->handleLine(line);
  if (!handled) self->log("Failed to handle MCP message: {}", handled.error().message);
  if (--self->runningHandlers_ == 0) self->handlersDone_.cancel();
}

asio::awaitable<tl::expected<void, Error>> Server::handleLine(std::string_view line) {
  auto message = protocol::readMcpMessage(line);
  if (!message) {
    log("Failed to parse MCP message: {}", message.error().message());
    co_return tl::expected<void, Error>{};
  }
  if (!message->isRequest()) {
    log("Received notification: {}", message->method);
    co_return tl::expected<void, Error>{};
  }
  co_return co_await handleRequest(*message);
}

Server::Handler Server::findHandler(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, Handler>, 8> kHandlers = {{
      {"initialize", &Server::initialize},
      {"initialized", &Server::initialized},
      {"prompts/list", &Server::promptsList},
      {"ping", &Server::ping},
      {"tools/list", &Server::toolsList},
      {"tools/call", &Server::toolsCall},
      {"resources/list", &Server::resourcesList},
      {"resources/read", &Server::resourcesRead},
  }};
  for (const auto& [name, handler] : kHandlers) {
    if (name == method) return handler;
  }
  return nullptr;
}

asio::awaitable<tl::expected<void, Error>> Server::handleRequest(const protocol::McpMessage& message) {
  // The response is a named object: g++ 12 destroys a temporary aggregate in a co_await
  // expression twice.
  protocol::McpResponse response{*message.id, protocol::McpError{}};
  Handler handler = findHandler(message.method);
  if (handler == nullptr) {
    response.outcome = protocol::methodNotFoundError(message.method);
  } else {
    HandlerResult result = co_await (this->*handler)(message);
    if (result) {
      response.outcome = std::move(*result);
    } else {
      response.outcome = mcpErrorFor(result.error());
    }
  }
  co_return co_await send(response);
}

asio::awaitable<tl::expected<void, Error>> Server::send(const protocol::McpResponse& response) {
  // The line is built before it is queued; the writer only ever writes finished lines.
  std::string line = protocol::responseLine(response);
  co_return co_await stdout_.write(std::move(line));
}

// ---- Local answers ----

asio::awaitable<Server::HandlerResult> Server::initialize(const protocol::McpMessage&) {
  co_return protocol::initializeResult();
}

asio::awaitable<Server::HandlerResult> Server::initialized(const protocol::McpMessage&) {
  co_return json::Value(json::Value::Object{});
}

asio::awaitable<Server::HandlerResult> Server::promptsList(const protocol::McpMessage&) {
  json::Value result;
  result["prompts"] = json::Value::Array{};
  co_return result;
}

// ---- Forwarded methods ----

asio::awaitable<Server::HandlerResult> Server::ping(const protocol::McpMessage&) {
  co_return co_await proxy("bridge.ping", protocol::kEmptyObject);
}

asio::awaitable<Server::HandlerResult> Server::toolsList(const protocol::McpMessage&) {
  co_return co_await proxy("tools/list", protocol::kEmptyObject);
}

asio::awaitable<Server::HandlerResult> Server::toolsCall(const protocol::McpMessage& message) {
  co_return co_await proxy("tools/call", protocol::rawOrEmpty(message.params.value_or("")));
}

asio::awaitable<Server::HandlerResult> Server::proxy(std::string_view method, std::string_view payload) {
  auto result = co_await client_->request(method, payload);
  if (!result) co_return tl::unexpected(std::move(result.error()));
  co_return protocol::McpResult(std::move(*result));
}

// ---- Resource adapters ----

asio::awaitable<Server::HandlerResult> Server::resourcesList(const protocol::McpMessage& message) {
  auto appResult = co_await client_->request("bridge.resource.list", protocol::rawOrEmpty(message.params.value_or("")));
  if (!appResult) co_return tl::unexpected(std::move(appResult.error()));
  auto result = protocol::resourcesListResult(appResult->text());
  if (!result) co_return tl::unexpected(parseError(result.error()));
  co_return std::move(*result);
}

asio::awaitable<Server::HandlerResult> Server::resourcesRead(const protocol::McpMessage& message) {
  auto uri = protocol::resourceUri(message.params.value_or(""));
  if (!uri) co_return tl::unexpected(parseError(uri.error()));  // the app is not asked
  const std::string payload = protocol::resourceReadPayload(*uri);
  auto appResult = co_await client_->request("bridge.resource.read", payload);
  if (!appResult) co_return tl::unexpected(std::move(appResult.error()));
  auto result = protocol::resourcesReadResult(appResult->text(), std::move(*uri));
  if (!result) co_return tl::unexpected(parseError(result.error()));
  co_return std::move(*result);
}

}  // namespace bridge
