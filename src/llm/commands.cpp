/*
 * Adds the context window and chat title commands to the application's command table. The two
 * context window commands pass through small local adapters that drop the application handle and
 * forward the remaining arguments, while the title commands are bound directly to their functions.
 * Each entry pairs a command name with descriptors that say where the function's arguments come
 * from.
 */
#include "llm/command_rows.hpp"
#include "llm/context_window_state.hpp"
#include "llm/title_commands.hpp"
#include "providers/http_param.hpp"
#include "rows/command_dsl.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::llm {

namespace {

using namespace rows;
using AppData = user_settings::AppData;
using Http = providers::HttpParam;
using OptText = std::optional<std::string>;
namespace context_window = commands::agent::context_window;
namespace title_generation = commands::title_generation;

// The handle is accepted only because the table entry supplies one through AppParam; the state is
// looked up by chat id alone.
Result<nlohmann::json> get_cw_state(shell::AppHandle, std::string chat_id) {
  return context_window::get_cw_state(std::move(chat_id));
}

Result<nlohmann::json> recalculate_cw_state(shell::AppHandle, std::string chat_id, OptText model,
                                            std::optional<std::uint64_t> max_context_tokens) {
  return context_window::recalculate_cw_state(std::move(chat_id), std::move(model), max_context_tokens);
}

} // namespace

void add_commands(std::vector<CommandEntry>& table) {
  // Request payloads and context window
  table.push_back(command<&get_cw_state>("get_cw_state", AppParam{}, Arg<std::string>{"chatId"}));
  // The descriptors follow the adapter's parameter order: handle, chat id, model, token limit. Opt
  // pairs with the std::optional parameters, so reordering one side means reordering the other.
  table.push_back(command<&recalculate_cw_state>("recalculate_cw_state", AppParam{}, Arg<std::string>{"chatId"},
                                                 Opt<std::string>{"model"}, Opt<std::uint64_t>{"maxContextTokens"}));
  // Chat titles
  table.push_back(command<&title_generation::generate_chat_title>(
      "generate_chat_title", DataFolder<AppData>{}, Http{"appClient"}, Arg<std::string>{"text"},
      Opt<std::string>{"chatModel"}, Opt<std::string>{"chatProvider"}, Uncancelled{}));
  table.push_back(command<&title_generation::test_title_generation_connection>(
      "test_title_generation_connection", DataFolder<AppData>{}, Http{"appClient"}, Arg<std::string>{"provider"},
      Opt<std::string>{"model"}, Uncancelled{}));
}

} // namespace morvane::llm
