/*
 * Keeps a fixed table of panel windows and opens, closes, themes and toggles them through the
 * application handle. Callers may name a panel by short name, window label or menu id; each lookup
 * resolves to a row of the table, and the rest of the work uses that row's label. Whether a panel
 * is open is asked of the application each time, since no open state is stored here. Opening a
 * panel also sets its menu mark and, given a chat id, emits an event naming the panel and the
 * chat.
 */
#include "system/window_manager.hpp"

#include <array>

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "logging/log.hpp"
#include "shell/event_text.hpp"
#include "json/write.hpp"

namespace morvane::commands::window_manager {

namespace {

// Each label is the short name plus "-window", which `panel_label` relies on when it builds a
// label without looking here. Menu ids follow no such rule ("checkpoint" goes with
// "panel_checkpoints"), so they have to be written out. Change the array's size together with its
// rows: a size larger than the row count compiles and leaves blank rows at the end.
constexpr std::array<Panel, 12> kPanels{{
    {"task", "task-window", "Tasks", {420, 640}, "panel_tasks"},
    {"trash", "trash-window", "Trash", {480, 600}, "panel_trash"},
    {"tools", "tools-window", "Tools", {420, 600}, "panel_tools"},
    {"storage", "storage-window", "Storage", {480, 600}, "panel_storage"},
    {"watcher", "watcher-window", "Watcher", {480, 600}, "panel_watcher"},
    {"checkpoint", "checkpoint-window", "Checkpoints", {520, 640}, "panel_checkpoints"},
    {"flowchart", "flowchart-window", "Flowchart", {960, 800}, "panel_flowchart"},
    {"metadata", "metadata-window", "Message Metadata", {600, 720}, "panel_metadata"},
    {"cost-analytics", "cost-analytics-window", "Cost Analytics", {960, 800}, "panel_cost_analytics"},
    {"api-keys", "api-keys-window", "Manage API Keys", {480, 600}, "panel_api_keys"},
    {"model-comparison", "model-comparison-window", "Model Comparison", {800, 720}, "panel_model_comparison"},
    {"git", "git-window", "Git", {720, 760}, "panel_git"},
}};

constexpr shell::Size kMinimumSize{320, 400};
constexpr shell::Rgba kBackground{15, 23, 42, 255};

// Looks only at the direct entries of each menu; entries that are not check items are skipped.
std::optional<shell::CheckItem> find_in_menu_bar(const shell::AppHandle& app, std::string_view menu_id) {
  auto bar = app.menu_bar();
  if (!bar)
    return std::nullopt;
  for (const auto& menu : bar->menus) {
    for (const auto& entry : menu.items) {
      if (const auto* item = std::get_if<shell::CheckItem>(&entry); item && item->id() == menu_id)
        return *item;
    }
  }
  return std::nullopt;
}

} // namespace

std::span<const Panel> panels() {
  return kPanels;
}

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// for the whole run and must not be freed.
const Panel* panel_by_label(std::string_view label) {
  for (const auto& panel : kPanels) {
    if (panel.label == label)
      return &panel;
  }
  return nullptr;
}

const Panel* panel_by_name(std::string_view panel) {
  for (const auto& row : kPanels) {
    if (row.label == panel || row.name == panel)
      return &row;
  }
  return nullptr;
}

// "git" gives "git-window" and "git-window" comes back unchanged; an unknown name such as "foo"
// still gives "foo-window".
std::string panel_label(std::string_view panel) {
  constexpr std::string_view suffix = "-window";
  return panel.ends_with(suffix) ? std::string(panel) : std::string(panel) + std::string(suffix);
}

const Panel* panel_by_menu_id(std::string_view menu_id) {
  for (const auto& panel : kPanels) {
    if (panel.menu_id == menu_id)
      return &panel;
  }
  return nullptr;
}

void update_menu_check(const shell::AppHandle& app, std::string_view label, bool checked) {
  const Panel* panel = panel_by_label(label);
  if (!panel)
    return;
  std::optional<shell::CheckItem> item;
  if (auto items = app.try_state<PanelMenuItems>())
    item = items->find(panel->menu_id);
  // Reached both when the state object is not registered and when it lacks this id.
  if (!item)
    item = find_in_menu_bar(app, panel->menu_id);
  if (!item) {
    logger::warn("app_lib::commands::window_manager", "[MenuCheck] Failed to update checkmark for {} → {}", label,
                 checked ? "true" : "false");
    return;
  }
  item->set_checked(checked);
}

namespace {

// Time for a new panel's page to load and start listening before it is told its chat.
constexpr auto kChatDelay = std::chrono::milliseconds(500);

void send_chat(const shell::AppHandle& app, std::string_view label, std::string_view chat_id) {
  app.emit(PanelChatChanged{std::string(label), std::string(chat_id)});
}

} // namespace

Result<void> open_panel_window(const shell::AppHandle& app, std::string_view name, std::string_view chat_id) {
  const Panel* panel = panel_by_name(name);
  if (!panel)
    return fail("Unknown panel: {}", name);
  if (app.window_exists(panel->label)) {
    // Asked for again while open: the window comes to the front instead of a second one opening.
    (void)app.focus_window(panel->label);
    update_menu_check(app, panel->label, true);
    // An empty chat id sends no event, so the open panel is not told to change its chat.
    if (!chat_id.empty())
      send_chat(app, panel->label, chat_id);
    return {};
  }
  // The label doubles as the page's route: the git panel loads "index.html#/git-window".
  shell::WindowConfig config{std::string(panel->label), std::string(panel->title),
                             "index.html#/" + std::string(panel->label), panel->size, kMinimumSize};
  // Returning here comes before the chat task and the menu mark, so a window that was not created
  // is never shown as checked.
  if (auto created = app.create_window(std::move(config)); !created)
    return fail("Failed to create {} window: {}", panel->label, created.error().message);
  (void)app.set_background_color(panel->label, kBackground);
  if (!chat_id.empty()) {
    // The task outlives this call, so it owns copies of the label and chat id; the caller's views
    // may be gone when it runs.
    Runtime::global().spawn(
        [app, label = std::string(panel->label), chat = std::string(chat_id)](const CancellationToken& token) {
          token.sleep_for(kChatDelay);
          send_chat(app, label, chat);
        });
  }
  update_menu_check(app, panel->label, true);
  return {};
}

void set_theme(const shell::AppHandle& app, std::string_view label, std::string_view theme) {
  struct Row {
    std::string_view name;
    shell::WindowTheme theme;
    shell::Rgba background;
  };
  static constexpr Row kThemes[] = {
      {"dark", shell::WindowTheme::dark, {15, 23, 42, 255}},
      {"light", shell::WindowTheme::light, {255, 255, 255, 255}},
      {"parchment", shell::WindowTheme::light, {245, 230, 192, 255}},
  };
  // Stays in force when no row below matches the name.
  Row chosen{theme, shell::WindowTheme::system, {0, 0, 0, 0}};
  for (const auto& row : kThemes) {
    if (row.name == theme)
      chosen = row;
  }
  (void)app.set_theme(label, chosen.theme);
  (void)app.set_background_color(label, chosen.background);
}

void close_panel_window(const shell::AppHandle& app, std::string_view label) {
  if (app.window_exists(label))
    (void)app.close_window(label);
}

void toggle_panel(const shell::AppHandle& app, std::string_view menu_id) {
  const Panel* panel = panel_by_menu_id(menu_id);
  if (!panel)
    return;
  // The window's existence decides, not the item's check mark.
  if (app.window_exists(panel->label))
    close_panel_window(app, panel->label);
  else
    (void)open_panel_window(app, panel->label);
}

} // namespace morvane::commands::window_manager
