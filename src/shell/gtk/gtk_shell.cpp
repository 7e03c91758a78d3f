#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/channel.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "logging/log.hpp"
#include "shell/app_core.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/opener.hpp"
#include "json/parse.hpp"

namespace morvane::shell::gtk {

namespace {

using nlohmann::json;

constexpr std::string_view kScheme = "morvane";
constexpr std::string_view kOrigin = "morvane://app/";
constexpr std::string_view kInvokePath = "/__morvane__/invoke/";
constexpr std::string_view kEmitPath = "/__morvane__/emit/";
constexpr std::string_view kPaintedEvent = "interface-painted";
constexpr const char* kLogTarget = "shell::gtk";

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
void add_idle(gint priority, std::function<void()> work) {
  g_idle_add_full(priority, &Boxed::run, new Boxed{std::move(work)}, &Boxed::free);
}

// Opens the display. The desktop matches a window to its menu entry by the program's name and class (the Wayland
// app id, the X11 WM_CLASS), which the entry gives as StartupWMClass: both are the identifier. The name is set before
// GTK starts, the class after, since GTK's start sets the class to the name capitalised.
bool init_gtk() {
  g_set_prgname(paths::kIdentifier);
  if (!gtk_init_check(nullptr, nullptr))
    return false;
  gdk_set_program_class(paths::kIdentifier);
  return true;
}

std::string unescape(std::string_view text) {
  char* raw = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
  if (!raw)
    return std::string(text);
  std::string out(raw);
  g_free(raw);
  return out;
}

std::string read_all(GInputStream* stream) {
  std::string body;
  if (!stream)
    return body;
  char buffer[256 * 1024];
  for (;;) {
    gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (got <= 0)
      break;
    body.append(buffer, static_cast<std::size_t>(got));
  }
  return body;
}

// The response body shares the text: an answer is not copied on its way to WebKit.
void finish_with_text(WebKitURISchemeRequest* request, int status, std::shared_ptr<const std::string> text,
                      const char* mime) {
  using Owned = std::shared_ptr<const std::string>;
  auto* owned = new Owned(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func((*owned)->data(), (*owned)->size(),
                                             [](gpointer data) { delete static_cast<Owned*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_with_text(WebKitURISchemeRequest* request, int status, std::string text, const char* mime) {
  finish_with_text(request, status, std::make_shared<const std::string>(std::move(text)), mime);
}

GdkRGBA to_gdk(Rgba color) {
  return GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

struct StandardShortcut {
  guint key;
  GdkModifierType modifiers;
  // Window shortcuts are bound; edit shortcuts are only shown, because the web view handles those keys
  // itself and the page's own key handlers must still see them.
  bool bound;
};

std::optional<StandardShortcut> shortcut_of(StandardItem item) {
  switch (item) {
  case StandardItem::quit:
    return StandardShortcut{GDK_KEY_q, GDK_CONTROL_MASK, true};
  case StandardItem::close_window:
    return StandardShortcut{GDK_KEY_w, GDK_CONTROL_MASK, true};
  case StandardItem::minimize:
    return StandardShortcut{GDK_KEY_m, GDK_CONTROL_MASK, true};
  case StandardItem::undo:
    return StandardShortcut{GDK_KEY_z, GDK_CONTROL_MASK, false};
  case StandardItem::redo:
    return StandardShortcut{GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), false};
  case StandardItem::cut:
    return StandardShortcut{GDK_KEY_x, GDK_CONTROL_MASK, false};
  case StandardItem::copy:
    return StandardShortcut{GDK_KEY_c, GDK_CONTROL_MASK, false};
  case StandardItem::paste:
    return StandardShortcut{GDK_KEY_v, GDK_CONTROL_MASK, false};
  case StandardItem::select_all:
    return StandardShortcut{GDK_KEY_a, GDK_CONTROL_MASK, false};
  case StandardItem::zoom_in:
    return StandardShortcut{GDK_KEY_equal, GDK_CONTROL_MASK, true};
  case StandardItem::zoom_out:
    return StandardShortcut{GDK_KEY_minus, GDK_CONTROL_MASK, true};
  case StandardItem::zoom_reset:
    return StandardShortcut{GDK_KEY_0, GDK_CONTROL_MASK, true};
  case StandardItem::about:
    return std::nullopt;
  }
  return std::nullopt;
}

// The zoom levels Zoom In and Zoom Out step through, as browsers offer them.
constexpr double kZoomLevels[] = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// The next level up (`step` 1) or down (-1) from `level`; the ends stay where they are.
double next_zoom(double level, int step) {
  if (step > 0) {
    for (double candidate : kZoomLevels)
      if (candidate > level + 0.001)
        return candidate;
    return std::max(level, kZoomLevels[std::size(kZoomLevels) - 1]);
  }
  for (auto it = std::rbegin(kZoomLevels); it != std::rend(kZoomLevels); ++it)
    if (*it < level - 0.001)
      return *it;
  return std::min(level, kZoomLevels[0]);
}

const char* editing_command(StandardItem item) {
  switch (item) {
  case StandardItem::undo:
    return WEBKIT_EDITING_COMMAND_UNDO;
  case StandardItem::redo:
    return WEBKIT_EDITING_COMMAND_REDO;
  case StandardItem::cut:
    return WEBKIT_EDITING_COMMAND_CUT;
  case StandardItem::copy:
    return WEBKIT_EDITING_COMMAND_COPY;
  case StandardItem::paste:
    return WEBKIT_EDITING_COMMAND_PASTE;
  case StandardItem::select_all:
    return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  default:
    return nullptr;
  }
}

} // namespace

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

  void apply_desktop_scheme() const {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings || !follow_desktop)
      return;
    if (portal_scheme == 1 || portal_scheme == 2)
      g_object_set(settings, "gtk-application-prefer-dark-theme", portal_scheme == 1 ? TRUE : FALSE, nullptr);
    else
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  }

  // The scheme in a portal answer: a uint32, possibly inside variants.
  static int scheme_of(GVariant* value) {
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

  // Asks the settings portal for the colour scheme and follows its changes. Only on a session bus the desktop
  // already runs (no bus is started for it) and without starting a portal that is not running: a desktop without
  // one keeps GTK's own setting.
  void follow_portal() {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS"))
      return;
    std::weak_ptr<Impl> weak = shared_from_this();
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::weak_ptr<Impl>> owner(static_cast<std::weak_ptr<Impl>*>(data));
          GDBusConnection* bus = g_bus_get_finish(result, nullptr);
          auto self = owner->lock();
          if (!bus || !self) {
            if (bus)
              g_object_unref(bus);
            return;
          }
          self->session_bus = bus;
          self->portal_signal = g_dbus_connection_signal_subscribe(
              bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
              "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
              +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                  gpointer data) {
                auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
                const gchar* key = nullptr;
                GVariant* value = nullptr;
                g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
                if (self && key && std::string_view(key) == "color-scheme") {
                  self->portal_scheme = scheme_of(value);
                  self->apply_desktop_scheme();
                }
                if (value)
                  g_variant_unref(value);
              },
              new std::weak_ptr<Impl>(self), +[](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
          g_dbus_connection_call(
              bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
              "org.freedesktop.portal.Settings", "Read",
              g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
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

  std::shared_ptr<detail::AppCore> app() const { return core.lock(); }

  Window* find(const std::string& label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
  }

  Window* find_by_view(WebKitWebView* view) {
    for (auto& [label, window] : windows) {
      if (window->view == view)
        return window.get();
    }
    return nullptr;
  }

  Window* find_by_widget(GtkWidget* widget) {
    for (auto& [label, window] : windows) {
      if (GTK_WIDGET(window->window) == widget)
        return window.get();
    }
    return nullptr;
  }

  // --- The app scheme: interface files, command calls, interface events. -----------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer);

  void handle_request(WebKitURISchemeRequest* request) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "/";
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (path.starts_with(kInvokePath))
      return handle_invoke(request, path.substr(kInvokePath.size()), uri);
    if (path.starts_with(kEmitPath))
      return handle_emit(request, path.substr(kEmitPath.size()));
    serve_asset(request, path);
  }

  void serve_asset(WebKitURISchemeRequest* request, const std::string& path) {
    std::string_view relative = path;
    while (relative.starts_with('/'))
      relative.remove_prefix(1);
    if (relative.empty())
      relative = "index.html";
    std::string decoded = unescape(relative);
    const UiAsset* asset = options.assets ? options.assets(decoded) : find_ui_asset(decoded);
    if (!asset) {
      finish_with_text(request, 404, "no interface file " + decoded, "text/plain");
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  void handle_invoke(WebKitURISchemeRequest* request, std::string_view encoded_name, const std::string& uri) {
    auto application = app();
    Window* window = find_by_view(webkit_uri_scheme_request_get_web_view(request));
    if (!application || !window) {
      finish_with_text(request, 400, detail::dump_json(json("the calling window is not known")), "application/json");
      return;
    }
    std::string name = unescape(encoded_name);
    bool bytes = uri.find("?payload=bytes") != std::string::npos;
    // The body is in memory already: reading it here is a copy, and the stream belongs to this thread.
    // Parsing it, which takes time for large payloads, happens on the worker.
    std::string body = read_all(webkit_uri_scheme_request_get_http_body(request));

    g_object_ref(request);
    std::weak_ptr<Impl> weak = weak_from_this();
    AnswerSlot slot(name, [weak, request](Answer answer) {
      // The answer arrives written as text; only the hand-over to WebKit happens on the main thread.
      add_idle(G_PRIORITY_DEFAULT, [weak, request, ok = answer.ok, text = std::move(answer.text)] {
        // Events and channel messages queued before the answer go out first, so a page never sees the
        // answer of a streaming call before the stream's last message.
        if (auto self = weak.lock())
          self->flush();
        finish_with_text(request, ok ? 200 : 400, text ? text : std::make_shared<const std::string>("null"),
                         "application/json");
        g_object_unref(request);
      });
    });
    AppHandle handle = application->handle();
    application->dispatch_prepared(
        name,
        [handle, name, label = window->label, bytes, body = std::make_shared<std::string>(std::move(body)),
         slot]() -> std::optional<Invocation> {
          if (bytes) {
            Bytes payload(body->begin(), body->end());
            body->clear();
            return Invocation::make_bytes(handle, name, label, std::move(payload), slot);
          }
          if (body->empty())
            return Invocation::make(handle, name, label, json::object(), slot);
          // The project's reader stops at its nesting limit, so no payload builds a tree deep enough to overflow a
          // later recursive walk, and it fails with a text where the value tree's parser would throw. The body is
          // only checked here: the command reads it when it looks at it, a whole chat's a message at a time.
          if (auto checked = morvane::json::validate(*body); !checked) {
            slot.reject(
                fmt::format("the arguments of command {} are not valid JSON: {}", name, checked.error().message));
            return std::nullopt;
          }
          const std::size_t size = body->size();
          return Invocation::make_text(handle, name, label, PayloadText{std::move(*body), 0, size}, slot);
        });
  }

  void handle_emit(WebKitURISchemeRequest* request, std::string_view encoded_name) {
    auto application = app();
    Window* window = find_by_view(webkit_uri_scheme_request_get_web_view(request));
    std::string body = read_all(webkit_uri_scheme_request_get_http_body(request));
    finish_with_text(request, 200, "null", "application/json");
    if (!application || !window)
      return;
    std::string name = unescape(encoded_name);
    if (name == kPaintedEvent)
      log_painted(window->label, body);
    Runtime::global().spawn(
        [application, label = window->label, name = std::move(name), body = std::move(body)](const CancellationToken&) {
          auto payload = body.empty() ? Result<json>(json(nullptr)) : morvane::json::parse(body);
          if (!payload)
            return;
          application->interface_emit(label, name, *payload);
        });
  }

  // The page says when its first screen has been drawn; the line is what start-up is timed to.
  static void log_painted(const std::string& label, const std::string& body) {
    std::string page_ms = "?";
    if (auto payload = morvane::json::parse(body); payload && payload->is_object()) {
      auto found = payload->find("pageMs");
      if (found != payload->end() && found->is_number())
        page_ms = found->dump();
    }
    logger::info(kLogTarget, "[window] {}: interface painted, {} ms after its page began loading", label, page_ms);
  }

  // --- Windows. ------------------------------------------------------------------------------------

  void create(const WindowConfig& config) {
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
    window->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window->window, window->accel);
    window->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->box));

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    gtk_box_pack_end(window->box, GTK_WIDGET(window->view), TRUE, TRUE, 0);

    g_signal_connect(window->window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(window->window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);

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

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Window* window = self->find_by_widget(widget);
    auto application = self->app();
    if (window && application)
      application->report_window_event(window->label, WindowEventKind::close_requested);
    return FALSE; // the close goes on
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Window* window = self->find_by_widget(widget);
    if (!window)
      return;
    std::string label = window->label;
    if (window->css)
      g_object_unref(window->css);
    g_object_unref(window->accel);
    self->windows.erase(label);
    if (auto application = self->app())
      application->report_window_event(label, WindowEventKind::destroyed);
  }

  // Links the user clicks and pages the interface tries to open in a new window go to the system's
  // handler; the app's own pages and everything else (frames, blank pages) load as usual.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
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

  Result<void> open_target(const std::string& target) { return spawn_opener(target); }

  // --- Menus. --------------------------------------------------------------------------------------

  static void free_action(gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }

  void install_bar(Window& window) {
    if (window.menubar) {
      gtk_widget_destroy(window.menubar);
      window.menubar = nullptr;
    }
    window.checks.clear();
    if (!bar)
      return;
    auto application = app();
    std::string product = application ? application->info().product_name : std::string();
    GtkWidget* menubar = gtk_menu_bar_new();
    const auto& menus = window.label != "main" && !bar->panel_menus.empty() ? bar->panel_menus : bar->menus;
    for (const auto& menu : menus) {
      GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
      GtkWidget* submenu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(submenu), window.accel);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
      gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
      for (auto& entry : menu.items) {
        GtkWidget* widget = nullptr;
        if (std::holds_alternative<Separator>(entry)) {
          widget = gtk_separator_menu_item_new();
        } else if (auto* standard = std::get_if<StandardItem>(&entry)) {
          widget = gtk_menu_item_new_with_label(standard_item_title(*standard, product).c_str());
          if (auto shortcut = shortcut_of(*standard)) {
            if (shortcut->bound) {
              gtk_widget_add_accelerator(widget, "activate", window.accel, shortcut->key, shortcut->modifiers,
                                         GTK_ACCEL_VISIBLE);
            } else {
              gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), shortcut->key,
                                        shortcut->modifiers);
            }
          }
          auto* action = new ItemAction{weak_from_this(), window.label, *standard, std::nullopt, {}};
          g_signal_connect_data(widget, "activate", G_CALLBACK(&Impl::on_standard), action, &Impl::free_action,
                                GConnectFlags(0));
        } else if (auto* own = std::get_if<ActionItem>(&entry)) {
          widget = gtk_menu_item_new_with_label(own->title.c_str());
          guint key = 0;
          GdkModifierType modifiers{};
          if (!own->accelerator.empty())
            gtk_accelerator_parse(own->accelerator.c_str(), &key, &modifiers);
          if (key != 0)
            gtk_widget_add_accelerator(widget, "activate", window.accel, key, modifiers, GTK_ACCEL_VISIBLE);
          auto* action = new ItemAction{weak_from_this(), window.label, StandardItem::about, std::nullopt, own->id};
          g_signal_connect_data(widget, "activate", G_CALLBACK(&Impl::on_action), action, &Impl::free_action,
                                GConnectFlags(0));
        } else {
          const auto& item = std::get<CheckItem>(entry);
          widget = gtk_check_menu_item_new_with_label(item.title().c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked());
          gtk_widget_set_sensitive(widget, item.enabled());
          auto* action = new ItemAction{weak_from_this(), window.label, StandardItem::about, item, {}};
          gulong handler = g_signal_connect_data(widget, "toggled", G_CALLBACK(&Impl::on_check_toggled), action,
                                                 &Impl::free_action, GConnectFlags(0));
          window.checks.push_back(CheckWidget{item, GTK_CHECK_MENU_ITEM(widget), handler});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), widget);
      }
    }
    window.menubar = menubar;
    gtk_box_pack_start(window.box, menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar);
  }

  void set_bar(const MenuBar& next) {
    if (bar) {
      for (auto& item : check_items(*bar))
        item.unobserve(this);
    }
    bar = next;
    std::weak_ptr<Impl> weak = weak_from_this();
    for (auto& item : check_items(*bar)) {
      // A mark set from any thread reaches every window's widget on the main thread.
      item.observe(this, [weak, item] {
        if (auto self = weak.lock())
          self->post([weak, item] {
            if (auto self = weak.lock())
              self->sync_check(item);
          });
      });
    }
    for (auto& [label, window] : windows)
      install_bar(*window);
  }

  static std::vector<CheckItem> check_items(const MenuBar& menus) {
    std::vector<CheckItem> items;
    for (const auto* list : {&menus.menus, &menus.panel_menus})
      for (const auto& menu : *list)
        for (const auto& entry : menu.items)
          if (const auto* item = std::get_if<CheckItem>(&entry))
            items.push_back(*item);
    return items;
  }

  void sync_check(const CheckItem& item) {
    bool checked = item.checked();
    bool enabled = item.enabled();
    for (auto& [label, window] : windows) {
      for (auto& check : window->checks) {
        if (!(check.item == item))
          continue;
        g_signal_handler_block(check.widget, check.handler);
        gtk_check_menu_item_set_active(check.widget, checked);
        gtk_widget_set_sensitive(GTK_WIDGET(check.widget), enabled);
        g_signal_handler_unblock(check.widget, check.handler);
      }
    }
  }

  static void on_check_toggled(GtkCheckMenuItem* widget, gpointer data) {
    auto* action = static_cast<ItemAction*>(data);
    auto self = action->impl.lock();
    if (!self || !action->check)
      return;
    action->check->set_checked(gtk_check_menu_item_get_active(widget));
    if (auto application = self->app())
      application->report_menu_event(action->check->id());
  }

  static void on_action(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<ItemAction*>(data);
    auto self = action->impl.lock();
    if (!self)
      return;
    if (auto application = self->app())
      application->report_menu_event(action->action_id);
  }

  static void on_standard(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<ItemAction*>(data);
    auto self = action->impl.lock();
    if (!self)
      return;
    auto application = self->app();
    Window* window = self->find(action->label);
    if (!application || !window)
      return;
    switch (action->standard) {
    case StandardItem::about:
      show_about(window->window, application->info().product_name, application->info().version,
                 self->options.assets ? self->options.assets("icon.svg") : find_ui_asset("icon.svg"));
      return;
    case StandardItem::zoom_in:
    case StandardItem::zoom_out:
      webkit_web_view_set_zoom_level(window->view, next_zoom(webkit_web_view_get_zoom_level(window->view),
                                                             action->standard == StandardItem::zoom_in ? 1 : -1));
      return;
    case StandardItem::zoom_reset:
      webkit_web_view_set_zoom_level(window->view, 1.0);
      return;
    case StandardItem::quit:
      application->exit(0);
      return;
    case StandardItem::minimize:
      gtk_window_iconify(window->window);
      return;
    case StandardItem::close_window:
      gtk_window_close(window->window);
      return;
    default:
      if (const char* command = editing_command(action->standard)) {
        webkit_web_view_execute_editing_command(window->view, command);
      }
      return;
    }
  }

  // --- Events to interfaces. -----------------------------------------------------------------------

  void post(std::function<void()> work) { add_idle(G_PRIORITY_DEFAULT, std::move(work)); }

  void queue_delivery(const std::string& label, Delivery delivery) {
    bool schedule = false;
    {
      std::lock_guard lock(pending_mutex);
      pending[label].push_back(std::move(delivery));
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
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFlushInterval - since).count() + 1;
      g_timeout_add_full(G_PRIORITY_HIGH_IDLE, static_cast<guint>(wait), &Boxed::run, new Boxed{run}, &Boxed::free);
    }
  }

  static constexpr std::chrono::milliseconds kFlushInterval{4};
  std::atomic<std::chrono::steady_clock::time_point> last_flush{};

  void flush() {
    last_flush.store(std::chrono::steady_clock::now());
    std::unordered_map<std::string, std::vector<Delivery>> batch;
    {
      std::lock_guard lock(pending_mutex);
      batch.swap(pending);
      flush_scheduled = false;
    }
    for (auto& [label, deliveries] : batch) {
      Window* window = find(label);
      if (!window)
        continue;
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
        script += delivery.payload ? *delivery.payload : "null";
        script += '}';
      }
      script += "]);";
      webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  // --- Dialogs over the windows. -------------------------------------------------------------------

  // The named window, else the main window, else any: a dialog over no window would sit behind them.
  GtkWindow* dialog_parent(const std::optional<std::string>& label) {
    Window* parent = find(label.value_or("main"));
    if (!parent && !windows.empty())
      parent = windows.begin()->second.get();
    return parent ? parent->window : nullptr;
  }

  // Shows the chooser `make` builds and waits for the user's answer, with no time limit: the user answers when they
  // answer. On the main thread a modal run with its own nested loop; from another thread the dialog is shown by the
  // loop and this thread waits.
  Chosen choose(const std::optional<std::string>& parent, std::function<GtkFileChooserNative*(GtkWindow*)> make) {
    if (on_main_thread())
      return run_chooser(make(dialog_parent(parent)));
    std::weak_ptr<Impl> weak = weak_from_this();
    auto show = [weak, parent, make](OneShotSender<Chosen> answer) {
      if (auto self = weak.lock())
        show_chooser(make(self->dialog_parent(parent)), std::move(answer));
    };
    return on_main_and_wait<Chosen>(show, std::nullopt).value_or(std::nullopt);
  }

  // --- Waiting on the main thread from another thread. ---------------------------------------------

  bool on_main_thread() const {
    auto application = app();
    return application && application->on_main_thread();
  }

  // Nullopt when the work never answered: the time ran out, or the loop ended before running it.
  template <class T>
  std::optional<T> on_main_and_wait(std::function<void(OneShotSender<T>)> work,
                                    std::optional<std::chrono::steady_clock::duration> timeout) {
    auto [sender, receiver] = make_oneshot<T>();
    post([work = std::move(work), sender]() mutable { work(std::move(sender)); });
    return timeout ? receiver.wait_for(*timeout) : receiver.wait();
  }
};

namespace {

// The default web context is one per process, and so is the scheme registered on it; it serves the shell
// that runs now.
std::mutex g_current_mutex;
std::weak_ptr<GtkShell::Impl> g_current;

} // namespace

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::shared_ptr<Impl> self;
  {
    std::lock_guard lock(g_current_mutex);
    self = g_current.lock();
  }
  if (!self) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  self->handle_request(request);
}

bool display_available() {
  return init_gtk();
}

GtkShell::GtkShell(GtkOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

GtkShell::~GtkShell() {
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
  {
    std::lock_guard lock(g_current_mutex);
    g_current = impl_;
  }
  static std::once_flag registered;
  std::call_once(registered, [] {
    WebKitWebContext* context = webkit_web_context_get_default();
    // The windows show the program's own pages from memory and nothing is navigated back to: the smallest cache
    // model keeps no page cache and the least memory cache in the web process. Set before any web process starts.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), &Impl::on_scheme_request, nullptr,
                                           nullptr);
    // Secure, so the page may use fetch and the other APIs browsers keep for secure origins.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          std::string(kScheme).c_str());
    // Every window shows the program's icon from the icon theme. Installed in a folder the desktop does not
    // search, or run from the build folder, the program finds its icons two folders up, in share/icons.
    if (auto folder = paths::program_folder()) {
      auto icons = folder->parent_path().parent_path() / "share" / "icons";
      std::error_code error;
      if (std::filesystem::is_directory(icons, error))
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
    }
    gtk_window_set_default_icon_name(paths::kIdentifier);
  });
  impl_->content = webkit_user_content_manager_new();
  const char* allow[] = {"morvane://*/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl_->content, script);
  webkit_user_script_unref(script);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->follow_portal();
  return {};
}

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

void GtkShell::close_window(const std::string& label) {
  if (auto* window = impl_->find(label))
    gtk_window_close(window->window);
}

void GtkShell::destroy_window(const std::string& label) {
  if (auto* window = impl_->find(label))
    gtk_widget_destroy(GTK_WIDGET(window->window));
}

void GtkShell::drop_all_windows() {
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
  impl_->follow_desktop = theme == WindowTheme::system;
  if (impl_->follow_desktop)
    impl_->apply_desktop_scheme();
  else
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme == WindowTheme::dark ? TRUE : FALSE, nullptr);
}

void GtkShell::focus_window(const std::string& label) {
  if (auto* window = impl_->find(label))
    gtk_window_present(window->window);
}

void GtkShell::set_menu_bar(const MenuBar& bar) {
  impl_->set_bar(bar);
}

void GtkShell::deliver(const std::string& label, Delivery delivery) {
  impl_->queue_delivery(label, std::move(delivery));
}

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
  std::string text = error ? error->message : "unknown failure";
  if (error)
    g_error_free(error);
  return fail("cannot show the notification: {}", text);
}

Result<void> GtkShell::open(const std::string& target) {
  return impl_->open_target(target);
}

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

std::optional<std::vector<MenuView>> GtkShell::menu_view(const std::string& label) {
  if (impl_->on_main_thread())
    return std::nullopt;
  std::weak_ptr<Impl> weak = impl_;
  auto view = impl_->on_main_and_wait<std::optional<std::vector<MenuView>>>(
      [weak, label](OneShotSender<std::optional<std::vector<MenuView>>> answer) {
        auto self = weak.lock();
        Impl::Window* window = self ? self->find(label) : nullptr;
        if (!window || !window->menubar) {
          answer.send(std::nullopt);
          return;
        }
        std::vector<MenuView> menus;
        GList* tops = gtk_container_get_children(GTK_CONTAINER(window->menubar));
        for (GList* top = tops; top; top = top->next) {
          MenuView menu;
          menu.title = gtk_menu_item_get_label(GTK_MENU_ITEM(top->data));
          GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
          GList* items = submenu ? gtk_container_get_children(GTK_CONTAINER(submenu)) : nullptr;
          for (GList* entry = items; entry; entry = entry->next) {
            MenuItemView item;
            auto* widget = GTK_WIDGET(entry->data);
            if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
              item.kind = MenuItemView::Kind::separator;
            } else {
              item.kind = GTK_IS_CHECK_MENU_ITEM(widget) ? MenuItemView::Kind::check : MenuItemView::Kind::standard;
              item.title = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
              if (item.kind == MenuItemView::Kind::check) {
                item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
              }
              // A shortcut shown only (the web view handles the keys) is the label's; a bound one is the group's.
              guint key = 0;
              GdkModifierType modifiers{};
              if (auto* label = gtk_bin_get_child(GTK_BIN(widget)); label && GTK_IS_ACCEL_LABEL(label))
                gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &modifiers);
              GList* closures = gtk_widget_list_accel_closures(widget);
              for (GList* entry = closures; entry && key == 0; entry = entry->next) {
                auto* closure = static_cast<GClosure*>(entry->data);
                GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
                auto same = [](GtkAccelKey*, GClosure* candidate, gpointer wanted) -> gboolean {
                  return candidate == wanted;
                };
                if (GtkAccelKey* bound = group ? gtk_accel_group_find(group, same, closure) : nullptr) {
                  key = bound->accel_key;
                  modifiers = bound->accel_mods;
                }
              }
              g_list_free(closures);
              if (key != 0) {
                gchar* name = gtk_accelerator_name(key, modifiers);
                item.accelerator = name;
                g_free(name);
              }
              item.enabled = gtk_widget_get_sensitive(widget);
            }
            menu.items.push_back(std::move(item));
          }
          g_list_free(items);
          menus.push_back(std::move(menu));
        }
        g_list_free(tops);
        answer.send(std::move(menus));
      },
      std::chrono::seconds(30));
  return view.value_or(std::nullopt);
}

bool GtkShell::press_accelerator(const std::string& label, const std::string& accelerator) {
  if (impl_->on_main_thread())
    return false;
  std::weak_ptr<Impl> weak = impl_;
  auto pressed = impl_->on_main_and_wait<bool>(
      [weak, label, accelerator](OneShotSender<bool> answer) {
        auto self = weak.lock();
        Impl::Window* window = self ? self->find(label) : nullptr;
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
        answer.send(window && key != 0 && gtk_accel_groups_activate(G_OBJECT(window->window), key, modifiers));
      },
      std::chrono::seconds(30));
  return pressed.value_or(false);
}

std::optional<GtkShell::OpenChooser> GtkShell::answer_chooser(const std::optional<std::filesystem::path>& folder) {
  if (impl_->on_main_thread())
    return std::nullopt;
  auto seen = impl_->on_main_and_wait<std::optional<OpenChooser>>(
      [folder](OneShotSender<std::optional<OpenChooser>> answer) { answer.send(answer_open_chooser(folder)); },
      std::chrono::seconds(30));
  return seen.value_or(std::nullopt);
}

std::optional<GtkShell::AboutBox> GtkShell::open_about(const std::string& label) {
  if (impl_->on_main_thread())
    return std::nullopt;
  std::weak_ptr<Impl> weak = impl_;
  auto seen = impl_->on_main_and_wait<std::optional<AboutBox>>(
      [weak, label](OneShotSender<std::optional<AboutBox>> answer) {
        auto self = weak.lock();
        Impl::Window* window = self ? self->find(label) : nullptr;
        GtkMenuItem* about = nullptr;
        GList* tops = window && window->menubar ? gtk_container_get_children(GTK_CONTAINER(window->menubar)) : nullptr;
        for (GList* top = tops; top && !about; top = top->next) {
          GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
          GList* items = submenu ? gtk_container_get_children(GTK_CONTAINER(submenu)) : nullptr;
          for (GList* entry = items; entry && !about; entry = entry->next) {
            const char* title =
                GTK_IS_SEPARATOR_MENU_ITEM(entry->data) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data));
            if (title && std::string_view(title).starts_with("About"))
              about = GTK_MENU_ITEM(entry->data);
          }
          g_list_free(items);
        }
        g_list_free(tops);
        if (!about) {
          answer.send(std::nullopt);
          return;
        }
        gtk_menu_item_activate(about);
        answer.send(close_about_box());
      },
      std::chrono::seconds(30));
  return seen.value_or(std::nullopt);
}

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
          answer->send(text ? std::optional<std::string>(text) : std::optional<std::string>("null"));
          g_free(text);
          g_object_unref(value);
        };
        webkit_web_view_call_async_javascript_function(window->view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, finished, new Answer(std::move(answer)));
      },
      limit);
  return result.value_or(std::nullopt);
}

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
