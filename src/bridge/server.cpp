#include "bridge/server.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <new>
#include <utility>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcpb_version.hpp"
#include "protocol/app_message.hpp"
#include "protocol/resources.hpp"
#include "protocol/result_line.hpp"
#include "transport/error.hpp"
#include "transport/large_pages.hpp"
#include "transport/output_batch.hpp"
#include "transport/stdin_reader.hpp"

namespace bridge {

namespace {

// What went wrong reading standard input, as "Failed to read MCP message: " goes on.
std::string inputFailure(std::error_code ec) {
  if (ec == transport::Errc::lineTooLong) {
    return fmt::format("line too long: more than {} bytes before its line feed", transport::kInputLines.maxLine);
  }
  return "read standard input: " + ec.message();
}

// The log: a host that leaves standard error unread loses log lines, never answers; it
// hears how many it lost once it reads again.
transport::LineWriterOptions logOptions(const Limits& limits, const Streams& streams, Server& server) {
  transport::LineWriterOptions options;
  options.startThread = streams.startThread;
  options.bound = limits.queuedLogBytes;
  options.pastBound = transport::PastBound::drop;
  options.onDropped = [&server](std::size_t lines) {
    server.log("{} log lines dropped while standard error was not read", lines);
  };
  return options;
}

Error parseError(const json::ParseError& e) { return Error{ErrorKind::badShape, e.message()}; }

// The "name" of a "tools/call" payload (its params); empty when it names none. Read for the
// diagnostic log only: nothing else of the payload is looked at.
std::string toolNameIn(std::string_view payload) {
  auto members = json::objectMembers(payload);
  if (!members) return {};
  for (auto member = members->rbegin(); member != members->rend(); ++member) {  // the last one counts
    if (member->key == "name" && json::kindOf(member->value) == json::Kind::String) {
      return json::decodeString(member->value);
    }
  }
  return {};
}

// The error object the host gets: an app error keeps the app's message under the mapped code.
protocol::McpError mcpErrorFor(const Error& error) {
  if (error.appError) return protocol::McpError{protocol::mapErrorCode(error.appError->knownCode), error.message};
  return protocol::McpError{-32603, error.message};
}

// A translated result as the response carries it.
template <class Result>
protocol::McpResult toMcpResult(Result&& result) {
  return protocol::McpResult(std::forward<Result>(result));
}

// What one allocation costs beyond the bytes asked for: the allocator's header and rounding.
constexpr std::size_t kAllocationOverhead = 16;
// An error answer's text beyond the id it echoes: the JSON around it and one of the
// bridge's own messages (the longest names the socket's path).
constexpr std::size_t kErrorAnswerBytes = 256;

// The heap bytes a string holds, counted as if it never fitted in itself.
std::size_t heapBytes(const std::string& text) { return text.capacity() + 1 + kAllocationOverhead; }

}  // namespace

/// A host request forwarded to the app: it answers the host when the app's outcome comes.
class Server::Forwarded final : public PendingCall {
 public:
  Forwarded(Server& server, std::string_view id, std::string_view appMethod, protocol::AnswerShape shape,
            std::string uri)
      : server_(server), id_(id), appMethod_(appMethod), shape_(shape), uri_(std::move(uri)) {}

  void complete(CallOutcome outcome) override { server_.finishForwarded(*this, outcome); }
  // Itself, its copies of the host's id and uri, and the error answer that would echo the id
  // (every call may end with one, all at once when a connection fails).
  std::size_t heldBytes() const override {
    return sizeof(*this) + kAllocationOverhead + heapBytes(id_) + heapBytes(uri_) + id_.size() + kErrorAnswerBytes;
  }

  /// The host's request id, raw.
  const std::string& hostId() const { return id_; }
  /// The app method, known before any line is built.
  std::string_view appMethod() const { return appMethod_; }
  /// How the result is translated.
  protocol::AnswerShape shape() const { return shape_; }
  /// The resource asked for ("resources/read").
  const std::string& uri() const { return uri_; }
  /// The tool asked for ("tools/call"), known only while the diagnostic log is on.
  const std::string& tool() const { return tool_; }
  void setTool(std::string tool) { tool_ = std::move(tool); }

  // What only the diagnostic log tells of the request.
  /// The trace id its line carries; nullopt until its line is built.
  std::optional<std::string_view> traceId() const {
    return hasTraceId_ ? std::optional<std::string_view>(traceId_.text()) : std::nullopt;
  }
  void traceIdChosen(const Uuid& traceId) override {
    traceId_ = traceId;
    hasTraceId_ = true;
  }
  /// When the request began; set only while the diagnostic log is on.
  transport::AlarmClock::TimePoint startedAt() const { return startedAt_; }
  void setStartedAt(transport::AlarmClock::TimePoint startedAt) { startedAt_ = startedAt; }

 private:
  Server& server_;
  std::string id_;
  std::string_view appMethod_;  // one of the routing's constants
  protocol::AnswerShape shape_;
  std::string uri_;
  std::string tool_;
  Uuid traceId_;
  bool hasTraceId_ = false;
  transport::AlarmClock::TimePoint startedAt_{};
};

Server::Server(asio::any_io_executor executor, Streams streams, AppClientOptions options, Limits limits,
               StartOptions start)
    : executor_(executor),
      streams_(streams),
      socketPath_(options.socketPath),
      maxReplyLine_(options.maxReplyLine),
      clientOptions_(std::move(options)),
      limits_(limits),
      diagnostics_(start.diagnostics),
      connect_(start.connect),
      ignored_(std::move(start.ignored)),
      cancel_(std::make_shared<transport::CancelSignal>()),
      stderr_(executor, streams.err, logOptions(limits, streams, *this)),
      forwardedDone_(executor) {}

void Server::log(std::string_view message) {
  stderr_.push(logLine(message));  // a log line that cannot be written is dropped
}

asio::awaitable<tl::expected<void, Error>> Server::run() {
  // The client and the writers call back into this server, which outlives the loop's run.
  if (diagnostics_ == Diagnostics::on) {
    clientOptions_.onEvent = [this](const AppEvent& event) { logAppEvent(event); };
  }
  // Responses a host leaves unread are held up to the bound; then the sources of more
  // responses (the app's replies, standard input) wait until the host catches up.
  transport::LineWriterOptions outOptions;
  outOptions.bound = limits_.heldOutputBytes;
  outOptions.startThread = streams_.startThread;
  outOptions.onFailure = [this](std::error_code error, std::size_t lines) { reportLostResponses(error, lines); };
  stdout_.emplace(executor_, streams_.out, std::move(outOptions));
  clientOptions_.readGate = stdout_->gate();
  client_ = std::make_shared<AppClient>(executor_, std::move(clientOptions_), cancel_,
                                        [this](std::string_view message) { log(message); });

  logStart();
  // On demand, the first forwarded request dials, as any request after a lost connection
  // does; until the app is there, each one gets "Not connected to Velmarin app".
  if (connect_ == ConnectMode::atStart) {
    if (auto connected = co_await client_->connect(); !connected) {
      Error& cause = connected.error();
      co_return tl::unexpected(Error{cause.kind, "Failed to connect to Velmarin app: " + cause.message, cause.cause});
    }
  }
  struct DisconnectOnExit {
    AppClient& client;
    ~DisconnectOnExit() { client.disconnect(); }
  } disconnectOnExit{*client_};

  std::unique_ptr<transport::StdinReader> input = transport::StdinReader::open(executor_, streams_.in);
  auto onCancel = cancel_->onCancel([this, &input] {
    input->interrupt();
    stdout_->endAfterCurrentLine();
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
    // Let the app's writer send this batch, and the replies come in, before reading more.
    // Input is read whatever the app does: local requests and refusals are answered at once.
    co_await asio::post(executor_, asio::use_awaitable);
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

void Server::logStart() {
  log("Starting MCP bridge...");
  log("Configuration loaded: socketPath={}", socketPath_);
  for (const IgnoredSetting& setting : ignored_) {
    log("Ignoring {}=\"{}\": the known value is \"{}\"", setting.variable, outside(setting.value), setting.known);
  }
  // A person who started the bridge by hand sees why it seems to do nothing; hosts never
  // give it a terminal.
  if (::isatty(streams_.in) == 1) {
    log("Standard input is a terminal: mcp-bridge reads one MCP JSON-RPC message per line from it, as an MCP host "
        "sends them; to check a set-up, run mcp-bridge-check");
  }
  if (diagnostics_ == Diagnostics::on) {
    utsname system{};
    if (::uname(&system) != 0) {
      log("Diagnostic log on: mcp-bridge {}", mcpb::kVersion);
    } else {
      log("Diagnostic log on: mcp-bridge {} on {} {}", mcpb::kVersion, system.sysname, system.machine);
    }
  }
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
      log("Failed to parse MCP message: {}", outside(message.error().message()));
      return;
    }
    if (!message->isRequest()) {
      log("Received notification: {}", outside(message->method));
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
  protocol::Route route = protocol::routeRequest(message);
  if (auto* local = std::get_if<protocol::LocalAnswer>(&route)) return answer(id, std::move(local->result));
  if (auto* forwarded = std::get_if<protocol::Forward>(&route)) return forward(id, std::move(*forwarded));
  // The response is a named object: g++ 12 mishandles some temporary aggregates.
  const protocol::McpResponse response{id, std::move(std::get<protocol::Refusal>(route).error)};
  stdout_->push(protocol::responseLine(response));
}

void Server::forward(std::string_view id, protocol::Forward route) {
  auto call = std::make_unique<Forwarded>(*this, id, route.appMethod, route.shape, std::move(route.uri));
  if (diagnostics_ == Diagnostics::on) {
    call->setStartedAt(client_->clock().now());
    if (route.appMethod == "tools/call") call->setTool(toolNameIn(route.payload()));
  }
  ++forwardedInFlight_;
  client_->start(route.appMethod, route.payload(), std::move(call));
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
    if (!outcome) {
      logFinished(call, &outcome.error());
      return answer(call.hostId(), tl::unexpected(std::move(outcome.error())));
    }
    tl::expected<protocol::McpResult, json::ParseError> translated;
    switch (call.shape()) {
      case protocol::AnswerShape::passThrough:
        logFinished(call, nullptr);
        return answerWithResult(call.hostId(), *outcome);
      case protocol::AnswerShape::resourcesList:
        return answerWithList(call, *outcome);
      case protocol::AnswerShape::resourcesRead:
        translated = protocol::resourcesReadResult(outcome->text(), call.uri()).map(toMcpResult<json::Value>);
        break;
    }
    if (!translated) {
      const Error failure = parseError(translated.error());
      logFinished(call, &failure);
      return answer(call.hostId(), tl::unexpected(failure));
    }
    logFinished(call, nullptr);
    return answer(call.hostId(), std::move(*translated));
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

namespace {

// A result line around a result written from elsewhere: its head, and its tail.
constexpr std::string_view kResultLineTail = "}\n";

std::string resultLineHead(std::string_view id) {
  std::string head;
  protocol::appendResultLine(head, id, "");
  // "...,"result":null}\n" without its null and its tail.
  head.resize(head.size() - std::string_view("null").size() - kResultLineTail.size());
  return head;
}

}  // namespace

void Server::answerWithResult(std::string_view id, AppResult& result) {
  const std::string_view text = result.text();
  // A large result that needs no rewriting is written out from the very buffer it was read
  // into: one copy of it in memory, and none made.
  constexpr std::size_t kWrittenInPlaceFrom = 4 * 1024 * 1024;
  if (text.size() >= kWrittenInPlaceFrom && protocol::passesUnchanged(text)) {
    if (transport::ByteBlock block = result.takeBuffer()) {
      stdout_->push(resultLineHead(id), std::move(block), text, kResultLineTail);
      return;
    }
  }
  if (text.size() >= transport::kLongOutputLine && answerFromBlock(id, text)) return;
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

bool Server::answerFromBlock(std::string_view id, std::string_view text) {
  // The result is compacted straight into a block, written out from there: one that a
  // written line left behind (its pages in memory already) or else a fresh one, never
  // cleared first. The head and tail of the line around it are short copies.
  // The string a result falls back to, should its escapes overflow the block, is claimed
  // first (kept from line to line, it mostly has the room already): then a result that
  // cannot be answered fails before any of it is built.
  responseBuffer_.reserve(64 + id.size() + text.size() + text.size() / 16);
  const std::size_t room = json::rawRoomFor(text.size());
  transport::ByteBlock block = stdout_->spareBlock(room);
  // Fresh, it has room for a few escapes too; its untouched pages cost nothing.
  if (!block) block = transport::ByteBlock::allocate(room + text.size() / 16);
  const std::optional<std::size_t> written = json::writeRaw(block.data(), block.size(), text);
  if (!written) return false;  // escapes made it grow past the room: built as a string
  const std::string_view body(block.data(), *written);
  stdout_->push(resultLineHead(id), std::move(block), body, kResultLineTail);
  return true;
}

void Server::answerWithList(const Forwarded& call, const AppResult& result) {
  // The translation is written straight into the response line: with the reply, the only
  // copies of the list in memory.
  std::string line;
  // It may be as long as a reply line from the app may be, and no longer.
  auto written = protocol::appendResourcesListLine(line, call.hostId(), result.text(), maxReplyLine_);
  if (!written) {
    std::string().swap(line);  // given back before the error answer is made
    const Error failure = written.error().badShape
                              ? parseError(*written.error().badShape)
                              : Error{ErrorKind::answerTooLong,
                                      fmt::format("resources/list result longer than {} bytes once translated",
                                                  maxReplyLine_)};
    logFinished(call, &failure);
    return answer(call.hostId(), tl::unexpected(failure));
  }
  logFinished(call, nullptr);
  stdout_->push(std::move(line));
}

void Server::answerOutOfMemory(std::string_view id) {
  // Only this request fails; its error answer is small, and may find memory again.
  try {
    log(std::string_view("Failed to handle MCP message: out of memory"));
    if (!id.empty()) answer(id, tl::unexpected(outOfMemoryError()));
  } catch (const std::bad_alloc&) {
  }
}

void Server::reportLostResponses(std::error_code error, std::size_t lines) {
  for (std::size_t i = 0; i < lines; ++i) log("Failed to handle MCP message: write standard output: {}", error.message());
}

// ---- The diagnostic log: nothing of it is formatted, nor any clock read, while it is off ----

void Server::logFinished(const Forwarded& call, const Error* failure) {
  if (diagnostics_ == Diagnostics::off) return;
  const std::chrono::duration<double, std::milli> took = client_->clock().now() - call.startedAt();
  const std::string_view traceId = call.traceId().value_or("none");
  // Neither the token nor a payload is shown: only identifiers (the tool's name or the
  // resource's URI among them, never an argument), the time and the outcome.
  std::string subject;
  if (!call.tool().empty()) {
    subject = fmt::format(" tool={}", outside(call.tool()));
  } else if (call.shape() == protocol::AnswerShape::resourcesRead && !call.uri().empty()) {
    subject = fmt::format(" uri={}", outside(call.uri()));
  }
  if (failure == nullptr) {
    log("Request done: id={} method={}{} traceId={} duration={:.1f}ms outcome=ok", outside(call.hostId()),
        call.appMethod(), subject, traceId, took.count());
  } else if (failure->kind == ErrorKind::timedOut) {
    log("Request done: id={} method={}{} traceId={} duration={:.1f}ms outcome=timeout", outside(call.hostId()),
        call.appMethod(), subject, traceId, took.count());
  } else {
    log("Request done: id={} method={}{} traceId={} duration={:.1f}ms outcome=error code={} message={}",
        outside(call.hostId()), call.appMethod(), subject, traceId, took.count(), mcpErrorFor(*failure).code,
        outside(failure->message));
  }
}

void Server::logAppEvent(const AppEvent& event) {
  switch (event.kind) {
    case AppEvent::Kind::connected:
      return log("Connected to Velmarin app");
    case AppEvent::Kind::connectionLost:
      return log("Lost connection to Velmarin app: {}", outside(event.detail));
    case AppEvent::Kind::dialFailed:
      return log("Failed to dial Velmarin app: {}", outside(event.detail));
    case AppEvent::Kind::replyDropped:
      return log("Reply dropped: id={}: no request waits for it", outside(event.detail));
  }
}

}  // namespace bridge
