#pragma once

// What makes a record an event: the name of the event it is the payload of. `AppHandle::emit(record)` sends it
// under that name.

#include <concepts>
#include <string_view>

namespace morvane::shell {

// A record with `static constexpr std::string_view event_name`.
template <class E>
concept EventRecord = requires {
  { E::event_name } -> std::convertible_to<std::string_view>;
};

namespace detail {

// The JSON text an event record is sent as. Defined in "shell/event_text.hpp", which brings the record writer:
// a source that emits a record includes it (without it, the emission does not compile).
template <class E> struct EventText;

} // namespace detail

} // namespace morvane::shell
