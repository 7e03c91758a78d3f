#pragma once

// The X server's view of the programs' windows, for the window tests that run the programs themselves. Xlib's
// macros (None, Bool, Status…) stay in x_windows.cpp, away from the test framework's names.

#include <sys/types.h>

namespace morvane::app::testing {

class XWindows {
public:
  using Window = unsigned long; // an X window id; 0 for none

  XWindows();
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

  // The top-level window of process `pid` that is on screen (the toolkit names its process in _NET_WM_PID); 0 when
  // it has none.
  Window shown_window(pid_t pid);
  bool viewable(Window window);
  // The window that has the input focus.
  Window focus();
  // What minimising does to a window on X (its frame aside): it is unmapped, and the focus goes elsewhere.
  void minimise(Window window);
  // The X server's time now, as a launcher puts it into a startup id.
  unsigned long server_time();
  // The time of the user's last action in `window`, as its program tells the desktop (_NET_WM_USER_TIME, on the
  // window or on the one it names for that); -1 when it tells none.
  long user_time(Window window);

private:
  long cardinal(Window window, const char* property);
  long owner(Window window) { return cardinal(window, "_NET_WM_PID"); }
  void* display_;
};

} // namespace morvane::app::testing
