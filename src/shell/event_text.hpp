#pragma once

// The text of an event record (see "shell/event_record.hpp"): the record written by its field table, in
// declaration order. It includes the record writer, so only .cpp files include this.

#include <string>

#include "shell/event_record.hpp"
#include "json/write.hpp"

namespace morvane::shell::detail {

template <class E> struct EventText {
  static std::string write(const E& event) { return morvane::json::write_compact(event); }
};

} // namespace morvane::shell::detail
