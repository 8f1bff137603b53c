#include "transport/connection_engine.hpp"

#include "transport/loop_event.hpp"

namespace transport {

namespace {

using Kind = ConnectionAction::Kind;

ConnectionAction act(Kind kind) { return ConnectionAction{kind}; }

ConnectionAction failure(ConnectionSide side, std::error_code error) {
  return ConnectionAction{Kind::fail, {}, side, error};
}

}  // namespace

// ---- The writer ----

ConnectionAction ConnectionEngine::nextWrite() {
  if (closed_) return act(Kind::done);
  if (outbox_.empty()) {
    writerAsleep_ = true;
    return act(Kind::waitForRequests);
  }
  return ConnectionAction{Kind::send, outbox_.pending()};
}

ConnectionAction ConnectionEngine::written(std::size_t n) {
  outbox_.consume(n);
  return nextWrite();
}

ConnectionAction ConnectionEngine::writeWouldBlock() {
  // How long the writer may wait is the time limit of the line going out, which its owner
  // keeps: it closes the connection when that runs out.
  if (closed_) return act(Kind::done);
  return act(Kind::waitToWrite);
}

ConnectionAction ConnectionEngine::writeFailed(std::error_code error) {
  // A wait cut short by close() reports an error of its own, which nobody needs to hear.
  if (closed_) return act(Kind::done);
  return failure(ConnectionSide::write, error);
}

ConnectionAction ConnectionEngine::woken() {
  writerAsleep_ = false;
  return nextWrite();
}

// ---- The reader ----

ConnectionAction ConnectionEngine::nextRead() {
  // The host cannot take more answers yet: the replies wait in the socket meanwhile.
  if (gate_ && !gate_->isOpen()) {
    readsWithoutWaiting_ = 0;
    replies_.trim();
    return act(Kind::waitForGate);
  }
  return act(Kind::read);
}

ConnectionAction ConnectionEngine::bytesRead(std::size_t n) {
  replies_.commit(n);
  return act(Kind::deliverLines);
}

ConnectionAction ConnectionEngine::readWouldBlock() {
  readsWithoutWaiting_ = 0;
  replies_.trim();
  return act(Kind::waitToRead);
}

ConnectionAction ConnectionEngine::readFailed(std::error_code error) {
  // Bytes after the last line feed are dropped unparsed. Even once closed, the reader
  // reports: the calls still waiting on this connection fail with its error.
  return failure(ConnectionSide::read, error);
}

std::optional<std::string_view> ConnectionEngine::nextLine() {
  if (lineError_) return std::nullopt;
  auto next = replies_.next();
  if (!next) return std::nullopt;
  if (!*next) {  // the framer fails only for a line over the limit
    lineError_ = next->error();
    return std::nullopt;
  }
  return **next;
}

ConnectionAction ConnectionEngine::linesDelivered() {
  // A line over the limit fails the connection; reading on would only gather more of it.
  if (lineError_) return failure(ConnectionSide::read, lineError_);
  if (++readsWithoutWaiting_ == kReadsBeforeYield) {
    readsWithoutWaiting_ = 0;
    return act(Kind::yield);
  }
  return nextRead();
}

// ---- Both ----

void ConnectionEngine::close() {
  closed_ = true;
  outbox_.clear();
  replies_.release();
}

}  // namespace transport
