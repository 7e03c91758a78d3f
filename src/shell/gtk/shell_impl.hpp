#pragma once

// The GTK shell's state and the functions over it, shared by its files: gtk_shell.cpp (the windows, events to the
// pages, dialogs, the desktop's colour scheme, the shell's own calls), menus.cpp (the menu bars and their items) and
// app_scheme.cpp (the "morvane" scheme: interface files, command calls and the pages' events). GTK and WebKit types
// appear here, so only those files include it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "shell/app_core.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/opener.hpp"

namespace morvane::shell::gtk {

inline constexpr std::string_view kScheme = "morvane";
inline constexpr const char* kLogTarget = "shell::gtk";

// Runs a C++ function from a GLib callback, once, then frees it.
struct Boxed {
  std::function<void()> work;
  static gboolean run(gpointer data) {
    auto* self = static_cast<Boxed*>(data);
    if (self->work) {
      auto work = std::move(self->work);
      work();
    }
    return G_SOURCE_REMOVE;
  }
  static void free(gpointer data) { delete static_cast<Boxed*>(data); }
};

// Always through an idle source, even before the loop runs: g_main_context_invoke would run the work at
// once on a thread that manages to acquire the context.
void add_idle(gint priority, std::function<void()> work);

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  struct CheckWidget {
    CheckItem item;
    GtkCheckMenuItem* widget;
    gulong handler;
  };

  struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkBox* box = nullptr;
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accel = nullptr;
    GtkCssProvider* css = nullptr;
    std::vector<CheckWidget> checks;
  };

  // Data of a signal connection: which window and what the item does.
  struct ItemAction {
    std::weak_ptr<Impl> impl;
    std::string label;
    StandardItem standard = StandardItem::about;
    std::optional<CheckItem> check;
    // The menu event an application item raises.
    std::string action_id;
  };

  GtkOptions options;
  std::weak_ptr<detail::AppCore> core;

  // Main thread only.
  GMainLoop* loop = nullptr;
  bool quit = false;
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::optional<MenuBar> bar;

  // Messages waiting for the next flush; the first one of a batch schedules it.
  std::mutex pending_mutex;
  std::unordered_map<std::string, std::vector<Delivery>> pending;
  bool flush_scheduled = false;

  std::once_flag notify_once;
  bool notify_ready = false;

  // "As the system": whether the windows follow the desktop's light or dark preference, and the colour scheme the
  // settings portal reports (1 prefers dark, 2 prefers light, 0 neither, -1 not known). GTK 3 reads its own dark
  // setting by itself but not the portal's, so the portal's is passed on to it; the pages see it as their
  // prefers-color-scheme.
  bool follow_desktop = true;
  int portal_scheme = -1;
  GDBusConnection* session_bus = nullptr;
  guint portal_signal = 0;

  void apply_desktop_scheme() const;

  // The scheme in a portal answer: a uint32, possibly inside variants.
  static int scheme_of(GVariant* value);

  // Asks the settings portal for the colour scheme and follows its changes. Only on a session bus the desktop
  // already runs (no bus is started for it) and without starting a portal that is not running: a desktop without
  // one keeps GTK's own setting.
  void follow_portal();
  std::shared_ptr<detail::AppCore> app() const { return core.lock(); }

  Window* find(const std::string& label);
  Window* find_by_view(WebKitWebView* view);
  Window* find_by_widget(GtkWidget* widget);

  // --- The app scheme: interface files, command calls, interface events. -----------------------------

  // Registers the scheme on the process's one web context, whose requests go to the shell that serves now.
  static void register_scheme(WebKitWebContext* context);
  void serve_scheme();
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer);
  void handle_request(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request, const std::string& path);
  void handle_invoke(WebKitURISchemeRequest* request, std::string_view encoded_name, const std::string& uri);
  void handle_emit(WebKitURISchemeRequest* request, std::string_view encoded_name);

  // The page says when its first screen has been drawn; the line is what start-up is timed to.
  static void log_painted(const std::string& label, const std::string& body);

  // --- Windows. ------------------------------------------------------------------------------------

  void create(const WindowConfig& config);
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);

  // Links the user clicks and pages the interface tries to open in a new window go to the system's
  // handler; the app's own pages and everything else (frames, blank pages) load as usual.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);

  Result<void> open_target(const std::string& target) { return spawn_opener(target); }

  // --- Menus. --------------------------------------------------------------------------------------

  static void free_action(gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }

  void install_bar(Window& window);
  void set_bar(const MenuBar& next);
  static std::vector<CheckItem> check_items(const MenuBar& menus);
  void sync_check(const CheckItem& item);
  static void on_check_toggled(GtkCheckMenuItem* widget, gpointer data);
  static void on_action(GtkMenuItem*, gpointer data);
  static void on_standard(GtkMenuItem*, gpointer data);

  // --- Events to interfaces. -----------------------------------------------------------------------

  void post(std::function<void()> work) { add_idle(G_PRIORITY_DEFAULT, std::move(work)); }

  void queue_delivery(const std::string& label, Delivery delivery);

  static constexpr std::chrono::milliseconds kFlushInterval{4};
  std::atomic<std::chrono::steady_clock::time_point> last_flush{};

  void flush();

  // --- Dialogs over the windows. -------------------------------------------------------------------

  // The named window, else the main window, else any: a dialog over no window would sit behind them.
  GtkWindow* dialog_parent(const std::optional<std::string>& label);

  // Shows the chooser `make` builds and waits for the user's answer, with no time limit: the user answers when they
  // answer. On the main thread a modal run with its own nested loop; from another thread the dialog is shown by the
  // loop and this thread waits.
  Chosen choose(const std::optional<std::string>& parent, std::function<GtkFileChooserNative*(GtkWindow*)> make);

  // --- Waiting on the main thread from another thread. ---------------------------------------------

  bool on_main_thread() const;

  // Nullopt when the work never answered: the time ran out, or the loop ended before running it.
  template <class T>
  std::optional<T> on_main_and_wait(std::function<void(OneShotSender<T>)> work,
                                    std::optional<std::chrono::steady_clock::duration> timeout) {
    auto [sender, receiver] = make_oneshot<T>();
    post([work = std::move(work), sender]() mutable { work(std::move(sender)); });
    return timeout ? receiver.wait_for(*timeout) : receiver.wait();
  }
};

} // namespace morvane::shell::gtk
