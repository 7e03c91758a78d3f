/*
 * Looks at other processes' top-level windows through Xlib, and unmaps them, on behalf of the
 * window tests. One connection, opened by the constructor and closed by the destructor, serves all
 * the calls; it is held as a void pointer and cast back on use. The methods don't check it, so a
 * caller must test the object as a bool first. Window properties are read through cardinal, which
 * the lookup by process and the user time both build on.
 */
#include "x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace morvane::app::testing {

namespace {

Display* as_display(void* display) {
  return static_cast<Display*>(display);
}

// The programs' windows come and go while they are looked at: an error for a window already gone is no failure, where
// Xlib's own handler would end the test process.
class IgnoredErrors {
public:
  explicit IgnoredErrors(Display* display)
      : display_(display), earlier_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~IgnoredErrors() {
    // Xlib buffers requests and errors arrive later, so the sync collects them while the ignoring
    // handler is still set. The handler is process-wide; nested guards, as when shown_window calls
    // viewable, put the earlier ones back in reverse order.
    XSync(display_, False);
    XSetErrorHandler(earlier_);
  }
  IgnoredErrors(const IgnoredErrors&) = delete;
  IgnoredErrors& operator=(const IgnoredErrors&) = delete;

private:
  Display* display_;
  XErrorHandler earlier_;
};

// The X server of a loaded machine, busy with the programs' windows, may turn a connection away for a moment.
Display* open_display() {
  // Fifty tries 100 ms apart, so about five seconds before giving up with null.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (Display* display = XOpenDisplay(nullptr))
      return display;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

} // namespace

XWindows::XWindows() : display_(open_display()) {}

XWindows::~XWindows() {
  if (display_)
    XCloseDisplay(as_display(display_));
}

XWindows::Window XWindows::shown_window(pid_t pid) {
  Display* display = as_display(display_);
  const IgnoredErrors ignored(display);
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  // Lists the root's direct children alone, so a window that a window manager has put inside a
  // frame is not among them.
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (owner(children[i]) == pid && viewable(children[i]))
      found = children[i];
  }
  if (children)
    XFree(children);
  return found;
}

bool XWindows::viewable(Window window) {
  const IgnoredErrors ignored(as_display(display_));
  XWindowAttributes attributes{};
  return XGetWindowAttributes(as_display(display_), window, &attributes) && attributes.map_state == IsViewable;
}

XWindows::Window XWindows::focus() {
  ::Window focused = 0;
  int revert = 0;
  XGetInputFocus(as_display(display_), &focused, &revert);
  return focused;
}

void XWindows::minimise(Window window) {
  Display* display = as_display(display_);
  const IgnoredErrors ignored(display);
  XUnmapWindow(display, window);
  XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
}

unsigned long XWindows::server_time() {
  Display* display = as_display(display_);
  const ::Window root = DefaultRootWindow(display);
  const ::Window probe = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  // Must come before the property change: without it no event would be sent, and XWindowEvent
  // below would block for good.
  XSelectInput(display, probe, PropertyChangeMask);
  // An empty append changes nothing but is still told, with the server's time.
  const Atom marker = XInternAtom(display, "MORVANE_TEST_TIME", False);
  XChangeProperty(display, probe, marker, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event{};
  XWindowEvent(display, probe, PropertyChangeMask, &event);
  XDestroyWindow(display, probe);
  XSync(display, False);
  return event.xproperty.time;
}

long XWindows::user_time(Window window) {
  const long own = cardinal(window, "_NET_WM_USER_TIME");
  const long named = cardinal(window, "_NET_WM_USER_TIME_WINDOW");
  // The window's own time wins. With own -1 and a window named, the time is read from that one;
  // with both -1 the answer stays -1.
  return own >= 0 || named <= 0 ? own : cardinal(static_cast<Window>(named), "_NET_WM_USER_TIME");
}

long XWindows::cardinal(Window window, const char* property) {
  Display* display = as_display(display_);
  const IgnoredErrors ignored(display);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* value = nullptr;
  long number = -1;
  // Asks for a single 32-bit item of whatever type. Xlib hands such items over as longs, even
  // where a long has 64 bits, hence the cast. A missing property comes back with no items, which
  // leaves -1.
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1, False, AnyPropertyType, &type,
                         &format, &items, &after, &value) == Success &&
      value && items == 1 && format == 32)
    number = *reinterpret_cast<long*>(value);
  if (value)
    XFree(value);
  return number;
}

} // namespace morvane::app::testing
