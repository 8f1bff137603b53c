#include "transport/error.hpp"

#include <cerrno>
#include <string>

namespace transport {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::lineTooLong:
        return "line too long";
    }
    return "unknown transport error";
  }
};

}  // namespace

const std::error_category& transportCategory() noexcept {
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), transportCategory()}; }

std::error_code lastSystemError() noexcept { return {errno, std::generic_category()}; }

}  // namespace transport
