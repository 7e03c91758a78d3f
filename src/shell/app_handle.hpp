#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/fatal.hpp"
#include "shell/event_record.hpp"
#include "shell/menu.hpp"
#include "shell/types.hpp"

namespace morvane::shell {

namespace detail {
class AppCore;
std::string type_name(const std::type_info& type);
} // namespace detail

using ListenerId = std::uint64_t;
using EventCallback = std::function<void(const nlohmann::json& payload)>;

// The running application as any thread sees it. Cheap to copy; every copy reaches the same application.
//
// Threading: every member may be called from any thread. Window and menu changes run on the main thread
// (at once when called there, else queued to it, never waited for); `emit` and `emit_to` only queue work.
class AppHandle {
public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  const AppInfo& info() const;

  // State registry: one object per type, kept until the process ends. `manage` builds the object in place
  // and registers it; false (nothing replaced) when an object of that type is already registered.
  template <class T, class... Args> bool manage(Args&&... args) const {
    return put_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T> bool manage_shared(std::shared_ptr<T> object) const {
    return put_state(typeid(T), std::move(object));
  }
  // Null when no object of type T is registered.
  template <class T> std::shared_ptr<T> try_state() const { return std::static_pointer_cast<T>(get_state(typeid(T))); }
  // The registered object of type T; a fatal error when there is none (a broken start-up order).
  template <class T> T& state() const {
    auto object = try_state<T>();
    if (!object)
      fatal("state not registered: " + detail::type_name(typeid(T)));
    return *object;
  }

  // Windows by label. The list reflects requests at once: a window asked for is listed before it shows,
  // a window asked to close stays listed until it is destroyed.
  std::vector<std::string> windows() const;
  bool window_exists(std::string_view label) const;
  // Fails when the label is taken.
  Result<void> create_window(WindowConfig config) const;
  // The close request: window-event handlers hear close_requested, then destroyed.
  Result<void> close_window(std::string_view label) const;
  // Destroys without a close request: handlers hear destroyed only.
  Result<void> destroy_window(std::string_view label) const;
  Result<void> set_title(std::string_view label, std::string title) const;
  Result<void> set_background_color(std::string_view label, Rgba color) const;
  Result<void> set_theme(std::string_view label, WindowTheme theme) const;
  // Brings the window to the front with the input focus (the desktop may still decline to raise it). `startup_id`:
  // the desktop's startup notification id of the start that asked for it, when one did (see Backend::focus_window).
  Result<void> focus_window(std::string_view label, std::string startup_id = {}) const;
  // Runs `work` on the main thread: at once when called there, else queued to it (before the loop runs, it waits
  // for the loop, after the set-up step).
  void run_on_main(std::function<void()> work) const;

  // The menu bar of every window, present and future. Check items stay shared with any copies kept.
  Result<void> set_menu_bar(MenuBar bar) const;
  std::optional<MenuBar> menu_bar() const;

  // Events to every window's interface, and to the core's listeners of that name.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  // Events to one window's interface (dropped when there is no such window), and to the core's listeners.
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const;
  // As `emit` and `emit_to`, with a payload already written as JSON text (one complete JSON value). The interfaces
  // receive the text byte for byte, so a record keeps its fields in declaration order; core listeners get it read
  // back into a value.
  void emit_text(std::string_view event, std::string json_text) const;
  void emit_to_text(std::string_view label, std::string_view event, std::string json_text) const;
  // As `emit_text` and `emit_to_text` with the text shared instead of handed over: an emitter that sends one kind
  // of event again and again may keep the text and write the next event over it once it is its only owner again.
  void emit_shared_text(std::string_view event, std::shared_ptr<const std::string> json_text) const;
  void emit_to_shared_text(std::string_view label, std::string_view event,
                           std::shared_ptr<const std::string> json_text) const;
  // An event record's event (`E::event_name`), its payload the record as written in declaration order, to every
  // window or to one. The sending source includes "shell/event_text.hpp".
  template <EventRecord E> void emit(const E& event) const {
    emit_text(E::event_name, detail::EventText<E>::write(event));
  }
  template <EventRecord E> void emit_to(std::string_view label, const E& event) const {
    emit_to_text(label, E::event_name, detail::EventText<E>::write(event));
  }
  // Core-side listeners hear `emit`, `emit_to` and the events the interface emits. They run one at a time
  // on the shell's listener thread, in the order the events were emitted; a slow listener delays the
  // others, never the emitter.
  ListenerId listen(std::string event, EventCallback callback) const;
  void unlisten(ListenerId id) const;

  // Blocks the calling thread until the user answers; nullopt when cancelled. Call it from a worker.
  std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) const;
  // Blocks like `save_dialog`; nullopt when cancelled, a failure where the program has no window to show it in.
  Result<std::optional<std::filesystem::path>> folder_dialog(const FolderDialogOptions& options) const;
  // A desktop notification; blocks briefly for the notification service.
  Result<void> notify(std::string_view title, std::string_view body) const;
  // Opens a URL or file with the system's default handler (xdg-open, given an argument vector).
  Result<void> open(std::string_view target) const;

  // Asks the application to end: exit-requested and exit run events, then the loop ends with `code`.
  void exit(int code) const;
  // Sets the restart flag and asks to exit; the process starts itself again once the loop has ended.
  void request_restart() const;
  bool restart_requested() const;

  std::optional<std::filesystem::path> data_folder() const;
  std::optional<std::filesystem::path> log_folder() const;

  explicit operator bool() const { return static_cast<bool>(core_); }
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

private:
  bool put_state(std::type_index type, std::shared_ptr<void> object) const;
  std::shared_ptr<void> get_state(std::type_index type) const;

  std::shared_ptr<detail::AppCore> core_;
};

} // namespace morvane::shell
