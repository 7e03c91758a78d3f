#pragma once

namespace morvane::shell::gtk {

// The page side of the command bridge, injected into every interface page.
extern const char* const kBridgeScript;

} // namespace morvane::shell::gtk
