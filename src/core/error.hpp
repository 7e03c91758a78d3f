#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace morvane {

// A failure carries the system's own sentence, built where the failure is known and passed up unchanged.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

// The failed side of a Result, with the text formatted like fmt::format.
template <class... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> text, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(text, std::forward<Args>(args)...)));
}

inline tl::unexpected<Error> fail_text(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }

} // namespace morvane
