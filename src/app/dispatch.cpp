#include <algorithm>
#include <unordered_map>

#include "app/command_table.hpp"
#include "app/setup.hpp"
#include "core/runtime.hpp"
#include "rows/command_dsl.hpp"

namespace morvane::app {

namespace {

struct Table {
  std::vector<CommandEntry> rows;
  std::unordered_map<std::string_view, const CommandEntry*> by_name;
};

const Table& built_table() {
  static const Table built = [] {
    Table t;
    t.rows.reserve(200);
    add_folder_commands(t.rows);
    for (const auto& row : t.rows)
      t.by_name.emplace(row.name, &row);
    return t;
  }();
  return built;
}

// The version for the minimal interface page, which shows it; not a row of the table.
Result<std::string> app_version(shell::AppHandle app) {
  return app.info().version;
}

const CommandEntry& app_version_entry() {
  static const CommandEntry entry = rows::command<&app_version>("app_version", rows::AppParam{});
  return entry;
}

} // namespace

std::span<const CommandEntry> command_table() {
  return built_table().rows;
}

const CommandEntry* find_command(std::string_view name) {
  const auto& by_name = built_table().by_name;
  if (auto found = by_name.find(name); found != by_name.end())
    return found->second;
  if (name == "app_version")
    return &app_version_entry();
  return nullptr;
}

void run_entry(const CommandEntry& entry, const shell::Invocation& call) {
  // A fatal error ends the command, not the caller's wait: the call is answered with the error's description.
  auto failure = run_guarded([&](const CancellationToken&) { entry.run(call); }, never_cancelled(), std::nullopt,
                             std::source_location::current());
  if (failure)
    call.reject(std::move(*failure));
}

bool invoke_handler(shell::Invocation call) {
  const CommandEntry* entry = find_command(call.name());
  if (!entry)
    return false;
  // The shell hands every call to a task of its own on the elastic pool already, so a row of either mode runs
  // right here: a second task would cost a thread hand-over per call, and often a thread (and its allocator
  // arena, which keeps what the command freed) of its own.
  run_entry(*entry, call);
  return true;
}

} // namespace morvane::app
