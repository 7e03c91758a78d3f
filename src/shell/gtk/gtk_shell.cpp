/*
 * Shows the program's windows as GTK windows that hold a WebKit view, and carries events from the
 * core into their pages. start must succeed before windows are created or the loop is run, since
 * it makes the shared content manager and the main loop. Windows live in a map by label, and an
 * entry goes when GTK destroys its widget. Calls that need an answer from GTK on another thread
 * hand work to the main thread and wait, while deliveries are queued and flushed in batches.
 * Asynchronous callbacks hold weak pointers to the implementation, so they find nothing once the
 * shell is gone.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <libnotify/notify.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "logging/log.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/shell_impl.hpp"

namespace morvane::shell::gtk {

namespace {

using nlohmann::json;

constexpr std::string_view kOrigin = "morvane://app/";

// Opens the display. The desktop matches a window to its menu entry by the program's name and class (the Wayland
// app id, the X11 WM_CLASS), which the entry gives as StartupWMClass: both are the identifier. The name is set before
// GTK starts, the class after, since GTK's start sets the class to the name capitalised.
bool init_gtk() {
  g_set_prgname(paths::kIdentifier);
  // This reports a missing display by returning false, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr))
    return false;
  gdk_set_program_class(paths::kIdentifier);
  return true;
}

// Scales channels from 0..255 to the 0..1 GDK expects: 51 becomes 0.2 and 255 becomes 1.0.
GdkRGBA to_gdk(Rgba color) {
  return GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

} // namespace

// GLib passes only a pointer, so the function is boxed on the heap. Boxed::free is the destroy
// notify, which GLib calls when the source is removed, whether or not the work ran.
void add_idle(gint priority, std::function<void()> work) {
  g_idle_add_full(priority, &Boxed::run, new Boxed{std::move(work)}, &Boxed::free);
}

// Portal value 1 means dark and 2 means light. Other values, including the -1 scheme_of gives for
// an unreadable one, drop the override so that the desktop's own GTK setting applies. Nothing
// happens while a fixed theme is chosen.
void GtkShell::Impl::apply_desktop_scheme() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings || !follow_desktop)
    return;
  if (portal_scheme == 1 || portal_scheme == 2)
    g_object_set(settings, "gtk-application-prefer-dark-theme", portal_scheme == 1 ? TRUE : FALSE, nullptr);
  else
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
}

// Opens nested variants until it reaches a plain value. The signal's value has already lost one
// layer through the "v" format, while the reply to Read is still wrapped, so the depth differs: a
// 1 inside two variants and a bare 1 both give 1. Null or a type other than uint32 gives -1. The
// loop holds one reference at a time, releasing the outer variant after fetching the inner.
int GtkShell::Impl::scheme_of(GVariant* value) {
  GVariant* current = value ? g_variant_ref(value) : nullptr;
  while (current && g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(current);
    g_variant_unref(current);
    current = inner;
  }
  int scheme = current && g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32)
                   ? static_cast<int>(g_variant_get_uint32(current))
                   : -1;
  if (current)
    g_variant_unref(current);
  return scheme;
}

// Works in steps from the main loop: get the bus, subscribe to changes, then read the current
// value. Without a bus address it stops early, because g_bus_get could otherwise try to start a
// bus. If a step fails, the theme simply stays with the desktop's GTK setting.
void GtkShell::Impl::follow_portal() {
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS"))
    return;
  std::weak_ptr<Impl> weak = shared_from_this();
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        // This callback runs once and has no destroy notify, so it takes ownership of its weak
        // pointer itself. The signal handler below can run many times, so its weak pointer is
        // deleted by the subscription's own notify instead.
        std::unique_ptr<std::weak_ptr<Impl>> owner(static_cast<std::weak_ptr<Impl>*>(data));
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        auto self = owner->lock();
        if (!bus || !self) {
          if (bus)
            g_object_unref(bus);
          return;
        }
        // The implementation keeps this reference; the shell's destructor unsubscribes first and
        // then releases it.
        self->session_bus = bus;
        // Subscribing comes before reading, so a change made between the two is not lost.
        self->portal_signal = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
            "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data) {
              auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
              const gchar* key = nullptr;
              GVariant* value = nullptr;
              // "&s" borrows the strings from the parameters, while "v" hands over a reference,
              // which is why only the value is released.
              g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
              if (self && key && std::string_view(key) == "color-scheme") {
                self->portal_scheme = scheme_of(value);
                self->apply_desktop_scheme();
              }
              if (value)
                g_variant_unref(value);
            },
            new std::weak_ptr<Impl>(self), +[](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
        // The call does not start a portal that is not running and gives up after 2000 ms. A
        // failed call leaves portal_scheme as it was.
        g_dbus_connection_call(
            bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
            "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<std::weak_ptr<Impl>> owner(static_cast<std::weak_ptr<Impl>*>(data));
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
              auto self = owner->lock();
              if (!reply)
                return;
              GVariant* value = g_variant_get_child_value(reply, 0);
              if (self) {
                self->portal_scheme = scheme_of(value);
                self->apply_desktop_scheme();
              }
              g_variant_unref(value);
              g_variant_unref(reply);
            },
            new std::weak_ptr<Impl>(self));
      },
      new std::weak_ptr<Impl>(weak));
}

// The pointer is borrowed: it is valid until the window is destroyed, when on_destroy erases the
// entry.
GtkShell::Impl::Window* GtkShell::Impl::find(const std::string& label) {
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second.get();
}

GtkShell::Impl::Window* GtkShell::Impl::find_by_view(WebKitWebView* view) {
  for (auto& [label, window] : windows) {
    if (window->view == view)
      return window.get();
  }
  return nullptr;
}

// GTK's handlers receive just the widget, so this is how they get back to the label. It gives null
// once the entry has been erased.
GtkShell::Impl::Window* GtkShell::Impl::find_by_widget(GtkWidget* widget) {
  for (auto& [label, window] : windows) {
    if (GTK_WIDGET(window->window) == widget)
      return window.get();
  }
  return nullptr;
}

// A label already in use makes this a no-op: the existing window keeps its title, size and page.
void GtkShell::Impl::create(const WindowConfig& config) {
  if (find(config.label))
    return;
  auto window = std::make_unique<Window>();
  window->label = config.label;
  window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window->window, config.title.c_str());
  gtk_window_set_default_size(window->window, config.size.width, config.size.height);
  if (config.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_size->width;
    geometry.min_height = config.min_size->height;
    gtk_window_set_geometry_hints(window->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // The window adds its own reference to the group; the one made here is released in on_destroy.
  window->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window->window, window->accel);
  window->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->box));

  // The views share one content manager, which carries the bridge script. It can only be given at
  // construction, hence g_object_new rather than a plain constructor call.
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  gtk_box_pack_end(window->box, GTK_WIDGET(window->view), TRUE, TRUE, 0);

  g_signal_connect(window->window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
  g_signal_connect(window->window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);

  // Moving the unique_ptr into the map does not move the window, so this pointer stays good. The
  // entry is in the map before the page loads, so handlers can already find it.
  Window* raw = window.get();
  windows.emplace(config.label, std::move(window));
  if (bar)
    install_bar(*raw);

  std::string url = config.url.find("://") == std::string::npos
                        ? std::string(kOrigin) + (config.url.starts_with('/') ? config.url.substr(1) : config.url)
                        : config.url;
  webkit_web_view_load_uri(raw->view, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(raw->window));
}

// Only announces the request; it cannot hold the close back. GTK's default handling then destroys
// the window, which leads to on_destroy.
gboolean GtkShell::Impl::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Window* window = self->find_by_widget(widget);
  auto application = self->app();
  if (window && application)
    application->report_window_event(window->label, WindowEventKind::close_requested);
  return FALSE; // the close goes on
}

void GtkShell::Impl::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Window* window = self->find_by_widget(widget);
  if (!window)
    return;
  // Copied because erasing the entry frees the window and its label, and the report still needs
  // it. The report comes after the erase, so the application no longer finds the window by then.
  std::string label = window->label;
  if (window->css)
    g_object_unref(window->css);
  g_object_unref(window->accel);
  self->windows.erase(label);
  if (auto application = self->app())
    application->report_window_event(label, WindowEventKind::destroyed);
}

// Decides where a navigation goes. App pages in the same window load normally, and so do
// navigations that are not link clicks. A clicked link to elsewhere is stopped here and passed to
// open_target if it counts as an external link. Requests for a new window are always refused: an
// external target is still opened outside, an app page is dropped.
gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Other decisions, such as those about responses, are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  bool app_page = target.starts_with(std::string(kScheme) + ":");
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (app_page && !new_window)
    return FALSE;
  if (!new_window && !clicked)
    return FALSE;
  webkit_policy_decision_ignore(decision);
  if (!app_page && is_external_link(target))
    (void)self->open_target(std::string(target));
  return TRUE;
}

void GtkShell::Impl::queue_delivery(const std::string& label, Delivery delivery) {
  bool schedule = false;
  {
    std::lock_guard lock(pending_mutex);
    pending[label].push_back(std::move(delivery));
    // Only the caller that finds the flag clear schedules a flush. Since flush clears it under the
    // same lock that takes the queue, a delivery is either in that batch or schedules the next
    // one; none is left waiting.
    schedule = !flush_scheduled;
    flush_scheduled = true;
  }
  if (!schedule)
    return;
  // One flush carries everything queued since the last one, so a burst of events costs one script
  // evaluation per window rather than one per event. Flushes are at least kFlushInterval apart: under a
  // steady stream that keeps the evaluations (and the web processes' work) to a few hundred a second.
  // Higher than redraws, so events show in the next frame.
  std::weak_ptr<Impl> weak = weak_from_this();
  auto since = std::chrono::steady_clock::now() - last_flush.load();
  auto run = [weak] {
    if (auto self = weak.lock())
      self->flush();
  };
  if (since >= kFlushInterval) {
    add_idle(G_PRIORITY_HIGH_IDLE, run);
  } else {
    // The cast cuts off the fraction, so one is added to keep the timer from firing early: 2.6 ms
    // left becomes 2 + 1 = 3 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFlushInterval - since).count() + 1;
    g_timeout_add_full(G_PRIORITY_HIGH_IDLE, static_cast<guint>(wait), &Boxed::run, new Boxed{run}, &Boxed::free);
  }
}

// Runs on the main thread, from the source queue_delivery set up, and turns what is queued into
// one script per window.
void GtkShell::Impl::flush() {
  last_flush.store(std::chrono::steady_clock::now());
  std::unordered_map<std::string, std::vector<Delivery>> batch;
  {
    std::lock_guard lock(pending_mutex);
    // Swapping keeps the lock short: the scripts are built outside it, so threads that queue
    // deliveries do not wait for WebKit.
    batch.swap(pending);
    flush_scheduled = false;
  }
  for (auto& [label, deliveries] : batch) {
    Window* window = find(label);
    // Deliveries for a window that has closed in the meantime are dropped.
    if (!window)
      continue;
    // The guard makes the script do nothing on a page without the bridge. An event "tick" with
    // payload 5 gives the list [{"e":"tick","p":5}], which the page's deliver walks in order.
    std::string script = "window.__MORVANE__&&window.__MORVANE__.__deliver([";
    bool first = true;
    for (auto& delivery : deliveries) {
      if (!first)
        script += ',';
      first = false;
      if (delivery.kind == Delivery::Kind::event) {
        script += "{\"e\":";
        script += detail::dump_json(json(delivery.event));
      } else {
        script += "{\"c\":";
        script += std::to_string(delivery.channel);
      }
      script += ",\"p\":";
      // The payload is spliced in unchanged, so it must already be JSON text, whereas the event
      // name is quoted by dump_json above. An absent payload becomes null.
      script += delivery.payload ? *delivery.payload : "null";
      script += '}';
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// Prefers the named window, or "main" when no name is given, and falls back to whichever window
// comes first in the map. Null, when no window is open, gives a dialog without a parent.
GtkWindow* GtkShell::Impl::dialog_parent(const std::optional<std::string>& label) {
  Window* parent = find(label.value_or("main"));
  if (!parent && !windows.empty())
    parent = windows.begin()->second.get();
  return parent ? parent->window : nullptr;
}

// On the main thread the chooser runs in a nested loop, because waiting there would block the loop
// that has to draw it. From other threads it is shown on the main thread while the caller waits,
// without the time limit other calls set, since a person may take long. The result flattens two
// optionals, so no answer and a cancelled dialog look the same.
Chosen GtkShell::Impl::choose(const std::optional<std::string>& parent,
                              std::function<GtkFileChooserNative*(GtkWindow*)> make) {
  if (on_main_thread())
    return run_chooser(make(dialog_parent(parent)));
  std::weak_ptr<Impl> weak = weak_from_this();
  auto show = [weak, parent, make](OneShotSender<Chosen> answer) {
    if (auto self = weak.lock())
      show_chooser(make(self->dialog_parent(parent)), std::move(answer));
  };
  return on_main_and_wait<Chosen>(show, std::nullopt).value_or(std::nullopt);
}

bool GtkShell::Impl::on_main_thread() const {
  // Before start, or once the application is gone, this gives false whatever the thread.
  auto application = app();
  return application && application->on_main_thread();
}

bool display_available() {
  return init_gtk();
}

GtkShell::GtkShell(GtkOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

GtkShell::~GtkShell() {
  // The menu's check items were given the implementation's address as observer, so they must
  // forget it before it goes.
  if (impl_->bar) {
    for (auto& item : Impl::check_items(*impl_->bar))
      item.unobserve(impl_.get());
  }
  // Windows still open hold signal handlers that point at the implementation.
  drop_all_windows();
  if (impl_->session_bus) {
    if (impl_->portal_signal)
      g_dbus_connection_signal_unsubscribe(impl_->session_bus, impl_->portal_signal);
    g_object_unref(impl_->session_bus);
  }
  if (impl_->loop)
    g_main_loop_unref(impl_->loop);
  if (impl_->content)
    g_object_unref(impl_->content);
}

Result<void> GtkShell::start(detail::AppCore& core) {
  impl_->core = core.shared_from_this();
  if (!init_gtk())
    return fail_text("cannot open a display for the window shell");
  impl_->serve_scheme();
  static std::once_flag registered;
  // The default web context belongs to the whole process, so a second shell must not register the
  // scheme on it again.
  std::call_once(registered, [] {
    WebKitWebContext* context = webkit_web_context_get_default();
    // The windows show the program's own pages from memory and nothing is navigated back to: the smallest cache
    // model keeps no page cache and the least memory cache in the web process. Set before any web process starts.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    Impl::register_scheme(context);
    // Every window shows the program's icon from the icon theme. Installed in a folder the desktop does not
    // search, or run from the build folder, the program finds its icons two folders up, in share/icons.
    if (auto folder = paths::program_folder()) {
      // For example, a program folder of /opt/app/usr/bin gives /opt/app/share/icons.
      auto icons = folder->parent_path().parent_path() / "share" / "icons";
      std::error_code error;
      // The error_code overload makes an unreadable or missing folder count as absent instead of
      // throwing.
      if (std::filesystem::is_directory(icons, error))
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
    }
    gtk_window_set_default_icon_name(paths::kIdentifier);
  });
  impl_->content = webkit_user_content_manager_new();
  // Limits the bridge script to pages of the app scheme; the null ends the list.
  const char* allow[] = {"morvane://*/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl_->content, script);
  // The manager holds its own reference to the script.
  webkit_user_script_unref(script);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->follow_portal();
  return {};
}

// A quit asked for before the loop runs would be lost, since g_main_loop_run marks the loop as
// running again. The flag set by quit_loop covers that case.
void GtkShell::run_loop() {
  if (!impl_->quit)
    g_main_loop_run(impl_->loop);
}

void GtkShell::quit_loop() {
  impl_->quit = true;
  if (impl_->loop)
    g_main_loop_quit(impl_->loop);
}

void GtkShell::post_main(std::function<void()> work) {
  impl_->post(std::move(work));
}

void GtkShell::create_window(const WindowConfig& config) {
  impl_->create(config);
}

// Asks as the user's close button would: on_delete reports close_requested, then the window is
// destroyed and on_destroy reports that too.
void GtkShell::close_window(const std::string& label) {
  if (auto* window = impl_->find(label))
    gtk_window_close(window->window);
}

// Skips the close request, so the application hears only that the window was destroyed.
void GtkShell::destroy_window(const std::string& label) {
  if (auto* window = impl_->find(label))
    gtk_widget_destroy(GTK_WIDGET(window->window));
}

void GtkShell::drop_all_windows() {
  // Destroying a widget runs on_destroy, which erases from the window map, so the widgets are
  // collected first rather than destroyed while walking the map.
  std::vector<GtkWidget*> widgets;
  for (auto& [label, window] : impl_->windows)
    widgets.push_back(GTK_WIDGET(window->window));
  for (auto* widget : widgets)
    gtk_widget_destroy(widget);
}

void GtkShell::set_title(const std::string& label, const std::string& title) {
  if (auto* window = impl_->find(label))
    gtk_window_set_title(window->window, title.c_str());
}

void GtkShell::set_background_color(const std::string& label, Rgba color) {
  auto* window = impl_->find(label);
  if (!window)
    return;
  GdkRGBA rgba = to_gdk(color);
  webkit_web_view_set_background_color(window->view, &rgba);
  // The provider is made with the first colour and then kept for the window's life; on_destroy
  // releases it.
  if (!window->css) {
    window->css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window->window)),
                                   GTK_STYLE_PROVIDER(window->css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // No colour at all ("As the system") leaves the window to the toolkit's theme, light or dark as the desktop prefers:
  // a transparent window drew its menu bar black under the light theme's dark text.
  std::string css = color.alpha == 0 ? std::string()
                                     : fmt::format("window {{ background-color: rgba({}, {}, {}, {:.4f}); }}",
                                                   color.red, color.green, color.blue, color.alpha / 255.0);
  // Loading replaces the provider's earlier rule, and empty text clears it. Red with alpha 128 is
  // written as rgba(255, 0, 0, 0.5020).
  gtk_css_provider_load_from_data(window->css, css.c_str(), static_cast<gssize>(css.size()), nullptr);
}

// GTK 3 chooses light or dark for the whole application, not per window: the last choice holds for every window,
// which is what the interface asks for anyway (it sets the same theme on each). `system` goes back to the
// desktop's own preference, the settings portal's when it gives one, and follows it as it changes.
void GtkShell::set_theme(const std::string& label, WindowTheme theme) {
  if (!impl_->find(label))
    return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings)
    return;
  // While this is false, changes from the portal are still stored in portal_scheme but not
  // applied; going back to `system` then uses the latest one.
  impl_->follow_desktop = theme == WindowTheme::system;
  if (impl_->follow_desktop)
    impl_->apply_desktop_scheme();
  else
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme == WindowTheme::dark ? TRUE : FALSE, nullptr);
}

void GtkShell::focus_window(const std::string& label, const std::string& startup_id) {
  auto* window = impl_->find(label);
  if (!window)
    return;
  // The id carries the time of the user's action, and ends the launcher's startup notification.
  if (!startup_id.empty())
    gtk_window_set_startup_id(window->window, startup_id.c_str());
  gtk_window_present(window->window);
}

void GtkShell::deliver(const std::string& label, Delivery delivery) {
  impl_->queue_delivery(label, std::move(delivery));
}

// The lambda holds its own copy of the options, as the chooser may be built on another thread than
// the caller's.
std::optional<std::filesystem::path> GtkShell::save_dialog(const SaveDialogOptions& options) {
  return impl_->choose(options.parent_window,
                       [options](GtkWindow* parent) { return make_save_dialog(parent, options); });
}

Result<std::optional<std::filesystem::path>> GtkShell::folder_dialog(const FolderDialogOptions& options) {
  return impl_->choose(options.parent_window,
                       [options](GtkWindow* parent) { return make_folder_dialog(parent, options); });
}

Result<void> GtkShell::notify(const std::string& title, const std::string& body) {
  auto application = impl_->app();
  // libnotify is started on the first notification, and the outcome is remembered: after a
  // failure, later calls fail at once without trying again.
  std::call_once(impl_->notify_once, [&] {
    impl_->notify_ready = notify_init(application ? application->info().product_name.c_str() : "morvane");
  });
  if (!impl_->notify_ready)
    return fail_text("notifications are not available");
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown)
    return {};
  // The message is copied out before the error that owns it is freed.
  std::string text = error ? error->message : "unknown failure";
  if (error)
    g_error_free(error);
  return fail("cannot show the notification: {}", text);
}

Result<void> GtkShell::open(const std::string& target) {
  return impl_->open_target(target);
}

// Writes the visible part of the page as a PNG. The main thread answers with a string: empty for
// success, otherwise the reason for the failure. No answer within 30 seconds is a third outcome,
// reported separately.
Result<void> GtkShell::save_snapshot(const std::string& label, const std::filesystem::path& png) {
  if (impl_->on_main_thread())
    return fail_text("a snapshot waits for the main thread: ask from another thread");
  std::weak_ptr<Impl> weak = impl_;
  auto done = impl_->on_main_and_wait<std::string>(
      [weak, label, png](OneShotSender<std::string> answer) {
        auto self = weak.lock();
        Impl::Window* window = self ? self->find(label) : nullptr;
        if (!window) {
          answer.send(fmt::format("window `{}` not found", label));
          return;
        }
        struct Pending {
          OneShotSender<std::string> answer;
          std::filesystem::path png;
        };
        webkit_web_view_get_snapshot(
            window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
              // Takes back the Pending allocated for this request, so it is freed on both the
              // failing and the succeeding path.
              std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
              GError* error = nullptr;
              cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
              if (!surface) {
                pending->answer.send(error ? error->message : "snapshot failed");
                if (error)
                  g_error_free(error);
                return;
              }
              cairo_status_t status = cairo_surface_write_to_png(surface, pending->png.c_str());
              cairo_surface_destroy(surface);
              pending->answer.send(status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status));
            },
            new Pending{std::move(answer), png});
      },
      std::chrono::seconds(30));
  if (!done)
    return fail_text("the snapshot did not finish");
  if (!done->empty())
    return fail("snapshot of `{}` failed: {}", label, *done);
  return {};
}

// Gives nullopt on the main thread, where waiting would block the work it waits for, and also when
// no chooser is open or no answer comes in 30 seconds.
std::optional<GtkShell::OpenChooser> GtkShell::answer_chooser(const std::optional<std::filesystem::path>& folder) {
  if (impl_->on_main_thread())
    return std::nullopt;
  auto seen = impl_->on_main_and_wait<std::optional<OpenChooser>>(
      [folder](OneShotSender<std::optional<OpenChooser>> answer) { answer.send(answer_open_chooser(folder)); },
      std::chrono::seconds(30));
  return seen.value_or(std::nullopt);
}

// Runs the text as the body of an async function, so it needs a `return` to give a value, and a
// promise is awaited. The result is JSON text: `return 1 + 1` gives "2". Nullopt means the main
// thread asked, the window is unknown, the script failed or the limit passed.
std::optional<std::string> GtkShell::run_script(const std::string& label, const std::string& body,
                                                std::chrono::seconds limit) {
  if (impl_->on_main_thread())
    return std::nullopt;
  std::weak_ptr<Impl> weak = impl_;
  using Answer = OneShotSender<std::optional<std::string>>;
  auto result = impl_->on_main_and_wait<std::optional<std::string>>(
      [weak, label, body](Answer answer) {
        auto self = weak.lock();
        Impl::Window* window = self ? self->find(label) : nullptr;
        if (!window) {
          answer.send(std::nullopt);
          return;
        }
        auto finished = [](GObject* view, GAsyncResult* outcome, gpointer data) {
          std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), outcome, &error);
          if (!value) {
            logger::warn(kLogTarget, "[window] a script failed: {}", error ? error->message : "no answer");
            g_clear_error(&error);
            answer->send(std::nullopt);
            return;
          }
          char* text = jsc_value_to_json(value, 0);
          // A value JSON cannot express, such as undefined, has no text; it becomes "null" so that
          // it differs from the nullopt of a failed script.
          answer->send(text ? std::optional<std::string>(text) : std::optional<std::string>("null"));
          g_free(text);
          g_object_unref(value);
        };
        // The sender goes to the heap for the C callback, which takes it back into a unique_ptr;
        // -1 tells WebKit the body ends at its null character.
        webkit_web_view_call_async_javascript_function(window->view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, finished, new Answer(std::move(answer)));
      },
      limit);
  return result.value_or(std::nullopt);
}

// The view may only be touched on the main thread, so the value is fetched there while the caller
// waits; an unknown label gives nullopt.
std::optional<double> GtkShell::zoom_level(const std::string& label) {
  if (impl_->on_main_thread())
    return std::nullopt;
  std::weak_ptr<Impl> weak = impl_;
  auto level = impl_->on_main_and_wait<std::optional<double>>(
      [weak, label](OneShotSender<std::optional<double>> answer) {
        auto self = weak.lock();
        Impl::Window* window = self ? self->find(label) : nullptr;
        answer.send(window ? std::optional<double>(webkit_web_view_get_zoom_level(window->view)) : std::nullopt);
      },
      std::chrono::seconds(30));
  return level.value_or(std::nullopt);
}

} // namespace morvane::shell::gtk
