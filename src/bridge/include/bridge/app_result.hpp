// The app's result for one request, lying where the connection's reader read it.
#pragma once

#include <string_view>
#include <utility>

#include "transport/byte_block.hpp"
#include "transport/line_framer.hpp"

namespace bridge {

/// The app's result for one request, as its call is completed: the exact JSON text of the
/// reply's "result" ("null" when it had none), lying in the reader's buffer.
class AppResult {
 public:
  /// `text`, found in the line that `lines` returned last (if it is given).
  explicit AppResult(std::string_view text, transport::LineFramer* lines = nullptr) : text_(text), lines_(lines) {}

  /// The text; valid while the call is being completed, or while the block that
  /// takeBuffer returned lives.
  std::string_view text() const { return text_; }
  /// Takes over the buffer the text lies in (see LineFramer::detach); empty when there is
  /// none to take, or it was taken already.
  transport::ByteBlock takeBuffer() {
    transport::LineFramer* lines = std::exchange(lines_, nullptr);
    return lines ? lines->detach() : transport::ByteBlock();
  }

 private:
  std::string_view text_;
  transport::LineFramer* lines_;
};

}  // namespace bridge
