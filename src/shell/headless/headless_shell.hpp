#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/backend.hpp"
#include "shell/invocation.hpp"

namespace morvane::shell::headless {

struct WindowRecord {
  WindowConfig config;
  std::optional<Rgba> background;
  std::optional<WindowTheme> theme; // none until set
};

// A message that reached a window's interface, with its payload as JSON text.
struct RecordedDelivery {
  std::string window;
  Delivery::Kind kind = Delivery::Kind::event;
  std::string event;
  std::uint32_t channel = 0;
  std::string payload;
};

struct Notification {
  std::string title;
  std::string body;
};

// A shell without a display: windows are records, messages to interfaces are recorded (or handed to a sink),
// dialogs answer from a script, notifications and opened targets are recorded. The main thread is the one
// that runs `App::run`; its loop runs posted work in order.
class HeadlessShell : public Backend {
public:
  HeadlessShell() = default;

  // Makes a command call as the interface of `window` would. `on_answer` receives the one answer on the
  // thread that gives it. Fails at once, without a call, when there is no such window.
  Result<void> call(const std::string& window, std::string name, nlohmann::json payload,
                    std::function<void(Answer)> on_answer);
  // The same with a payload still as its text (Invocation::make_text).
  Result<void> call_text(const std::string& window, std::string name, PayloadText payload,
                         std::function<void(Answer)> on_answer);
  Result<void> call_bytes(const std::string& window, std::string name, Bytes payload,
                          std::function<void(Answer)> on_answer);
  // An event emitted by the interface of `window`: it reaches the core's listeners.
  void emit_from_interface(const std::string& window, const std::string& event, const nlohmann::json& payload);
  // The user clicking a check item of the menu bar: the mark flips and the menu event is raised.
  Result<void> click_check_item(const std::string& id);

  std::optional<WindowRecord> window(const std::string& label) const;
  // Everything recorded so far, oldest first; recording starts again empty.
  std::vector<RecordedDelivery> take_deliveries();
  std::vector<Notification> notifications() const;
  std::vector<std::string> opened() const;
  // The labels of the windows brought to the front, oldest request first.
  std::vector<std::string> focused() const;
  // The next save dialog answers with `answer` (nullopt: cancelled). Unscripted dialogs are cancelled.
  void script_save_dialog(std::optional<std::filesystem::path> answer);

  // Hands messages to `sink` instead of recording them; an empty function records again.
  using Sink = std::function<void(const std::string& window, const Delivery& delivery)>;
  void set_delivery_sink(Sink sink);

  // Backend.
  Result<void> start(detail::AppCore& core) override;
  void run_loop() override;
  void quit_loop() override;
  void post_main(std::function<void()> work) override;
  void create_window(const WindowConfig& config) override;
  void close_window(const std::string& label) override;
  void destroy_window(const std::string& label) override;
  void drop_all_windows() override;
  void set_title(const std::string& label, const std::string& title) override;
  void set_background_color(const std::string& label, Rgba color) override;
  void set_theme(const std::string& label, WindowTheme theme) override;
  void focus_window(const std::string& label, const std::string& startup_id) override;
  void set_menu_bar(const MenuBar& bar) override;
  void deliver(const std::string& label, Delivery delivery) override;
  std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) override;
  // Always fails: without a window there is nothing to choose a folder in.
  Result<std::optional<std::filesystem::path>> folder_dialog(const FolderDialogOptions& options) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  Result<void> open(const std::string& target) override;

private:
  std::shared_ptr<detail::AppCore> core() const;

  std::weak_ptr<detail::AppCore> core_;

  std::mutex loop_mutex_;
  std::condition_variable loop_wake_;
  std::deque<std::function<void()>> work_;
  bool quit_ = false;

  mutable std::mutex mutex_;
  std::map<std::string, WindowRecord> windows_;
  std::vector<RecordedDelivery> deliveries_;
  std::shared_ptr<const Sink> sink_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_;
  std::vector<std::string> focused_;
  std::deque<std::optional<std::filesystem::path>> dialog_script_;
};

} // namespace morvane::shell::headless
