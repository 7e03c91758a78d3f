#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

// Every result is looked at: a call that drops one (`(void)` says so on purpose) is warned of. The attribute goes on a
// declaration of the template before its definition, since one after it is ignored; so the project includes
// <tl/expected.hpp> only through this header.
namespace tl {
template <class T, class E> class [[nodiscard]] expected;
} // namespace tl

#include <tl/expected.hpp>

namespace morvane {

// What a caller may need to tell apart without reading the text. Whoever makes the error sets it; nobody recovers
// it from a message.
enum class ErrorKind {
  other,
  cancelled,   // the user or the run stopped the work
  not_found,   // a row, file or object that had to exist does not
  disk_full,   // a write found the disk (or the file's size limit) full
  too_long,    // the input is longer than the receiver takes
  not_started, // a program could not be started
  remote,      // a peer (a server, a tool's own program) reported the failure
};

// A failure carries the system's own sentence, built where the failure is known and passed up unchanged.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;

  Error() = default;
  explicit Error(std::string text, ErrorKind of = ErrorKind::other) : message(std::move(text)), kind(of) {}

  bool is(ErrorKind of) const { return kind == of; }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T> using Result = tl::expected<T, Error>;

// The failed side of a Result, with the text formatted like fmt::format.
template <class... Args> tl::unexpected<Error> fail(fmt::format_string<Args...> text, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(text, std::forward<Args>(args)...)));
}

template <class... Args> tl::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> text, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(text, std::forward<Args>(args)...), kind));
}

inline tl::unexpected<Error> fail_text(std::string text, ErrorKind kind = ErrorKind::other) {
  return tl::unexpected<Error>(Error(std::move(text), kind));
}

namespace detail {

template <class T, class E> T take_value(tl::expected<T, E>&& result) {
  return std::move(*result);
}

template <class E> void take_value(tl::expected<void, E>&&) {}

} // namespace detail

} // namespace morvane

// The value of a Result expression; when it failed, the enclosing function returns its error unchanged. A statement
// expression (GCC and Clang), so that it can stand where the value is used.
#define MORVANE_TRY(...)                                                                                               \
  ({                                                                                                                   \
    auto morvane_try_result = (__VA_ARGS__);                                                                           \
    if (!morvane_try_result)                                                                                           \
      return ::tl::unexpected(std::move(morvane_try_result).error());                                                  \
    ::morvane::detail::take_value(std::move(morvane_try_result));                                                      \
  })
