#pragma once

// The small language the command table is written in (for the table's own sources only: it brings in the JSON
// engine). A row names its handler, mode and parameters in the handler's order:
//
//   command<&get_tasks>("get_tasks", Mode::async, AppParam{}, Arg<std::string>{"chatId"})
//   pending("git_log", Mode::async, Arg<std::string>{"path"}, Opt<std::uint32_t>{"limit"})
//
// The row reads the parameters one after another; the first that fails answers the call with its text and the
// handler does not run. `pending` rows belong to subsystems not built yet: they read their parameters like any
// other row and then answer "Command {} is not available yet".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "mcp/client_state.hpp"
#include "providers/app_client.hpp"
#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"
#include "system/connectivity.hpp"
#include "system/live_tier.hpp"
#include "tools/tool_state.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace morvane::app::dsl {

using AppClient = providers::AppClient;
using ToolState = commands::tool_executor::ToolState;

// The window a call came from.
struct CallingWindow {
  shell::AppHandle app;
  std::string label;
};

// --- failure texts shared by every row ---------------------------------------------------------------------------

// "invalid args `{key}` for command `{name}`: {detail}"
Error invalid_args(const shell::Invocation& call, std::string_view key, std::string_view detail);
// "command {name} missing required key {key}"
std::string missing_key(const shell::Invocation& call, std::string_view key);
// "command {name} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload(const shell::Invocation& call, std::string_view key);
// The value under `key` of an object payload; null when the payload is not an object or lacks the key.
const nlohmann::json* find_key(const shell::Invocation& call, std::string_view key);

// --- value kinds ---------------------------------------------------------------------------------------------------

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T> std::string kind_name() {
  if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (std::is_same_v<T, double>)
    return "number";
  else if constexpr (std::is_same_v<T, nlohmann::json>)
    return "any JSON value";
  else if constexpr (std::is_integral_v<T>)
    return fmt::format("{} {}-bit integer", std::is_signed_v<T> ? "signed" : "unsigned", sizeof(T) * 8);
  else if constexpr (is_vector<T>::value) {
    using Item = typename T::value_type;
    if constexpr (std::is_same_v<Item, std::string>)
      return "list of texts";
    else
      return "list of " + kind_name<Item>();
  } else
    return std::string(T::json_name);
}

// The type names of the state objects a row can ask for.
template <class T> struct StateName;
template <> struct StateName<providers::AppClient> { static constexpr std::string_view value = "AppClient"; };
template <> struct StateName<commands::tool_executor::ToolState> {
  static constexpr std::string_view value = "ToolState";
};
template <> struct StateName<commands::live_tier::LiveTierState> {
  static constexpr std::string_view value = "LiveTierState";
};
template <> struct StateName<commands::connectivity::ConnectivityState> {
  static constexpr std::string_view value = "ConnectivityState";
};
template <> struct StateName<commands::mcp_client::McpClientState> {
  static constexpr std::string_view value = "McpClientState";
};
template <> struct StateName<commands::mcp_client::McpConfirmationState> {
  static constexpr std::string_view value = "McpConfirmationState";
};

template <class T> Result<T> read_required(const shell::Invocation& call, std::string_view key) {
  if (call.is_bytes())
    return tl::unexpected(invalid_args(call, key, bytes_payload(call, key)));
  const nlohmann::json* value = find_key(call, key);
  if (!value)
    return tl::unexpected(invalid_args(call, key, missing_key(call, key)));
  auto read = json::read_value<T>(*value);
  if (!read)
    return tl::unexpected(invalid_args(call, key, read.error().message));
  return std::move(*read);
}

template <class T> Result<std::optional<T>> read_optional(const shell::Invocation& call, std::string_view key) {
  if (call.is_bytes())
    return tl::unexpected(invalid_args(call, key, bytes_payload(call, key)));
  const nlohmann::json* value = find_key(call, key);
  if (!value || value->is_null())
    return std::optional<T>{};
  auto read = json::read_value<T>(*value);
  if (!read)
    return tl::unexpected(invalid_args(call, key, read.error().message));
  return std::optional<T>{std::move(*read)};
}

// --- parameters ----------------------------------------------------------------------------------------------------

struct AppParam {
  using value_type = shell::AppHandle;
  ParamInfo info() const { return {ParamKind::app, "", "", false}; }
  Result<value_type> read(const shell::Invocation& call) const { return call.app(); }
};

struct WindowParam {
  using value_type = CallingWindow;
  ParamInfo info() const { return {ParamKind::window, "", "", false}; }
  Result<value_type> read(const shell::Invocation& call) const { return CallingWindow{call.app(), call.window()}; }
};

// An application-wide state object; `key` only names it in the state-not-registered text.
template <class T> struct State {
  std::string_view key;
  using value_type = std::shared_ptr<T>;
  ParamInfo info() const { return {ParamKind::state, key, std::string(StateName<T>::value), false}; }
  Result<value_type> read(const shell::Invocation& call) const { return call.state<T>(key); }
};

// A channel back to the calling interface, named by a text argument.
struct ChannelParam {
  std::string_view key;
  using value_type = shell::Channel;
  ParamInfo info() const { return {ParamKind::channel, key, "text", false}; }
  Result<value_type> read(const shell::Invocation& call) const {
    auto reference = read_required<std::string>(call, key);
    if (!reference)
      return tl::unexpected(reference.error());
    return call.channel(*reference);
  }
};

template <class T> struct Arg {
  std::string_view key;
  using value_type = T;
  ParamInfo info() const { return {ParamKind::arg, key, kind_name<T>(), false}; }
  Result<value_type> read(const shell::Invocation& call) const { return read_required<T>(call, key); }
};

// Absent and null both reach the handler as nullopt.
template <class T> struct Opt {
  std::string_view key;
  using value_type = std::optional<T>;
  ParamInfo info() const { return {ParamKind::arg, key, kind_name<T>(), true}; }
  Result<value_type> read(const shell::Invocation& call) const { return read_optional<T>(call, key); }
};

// --- reading in order, calling, answering ------------------------------------------------------------------------

// Reads one parameter into its slot; a failure answers the call with its text.
template <class P>
bool read_param(const shell::Invocation& call, std::optional<typename P::value_type>& slot, const P& param) {
  auto value = param.read(call);
  if (!value) {
    call.reject(std::move(value.error().message));
    return false;
  }
  slot.emplace(std::move(*value));
  return true;
}

// Reads the parameters in order into one tuple of slots, stopping at the first failure, then hands the values to
// `then`. One flat fold instead of a recursion that grows a tuple per parameter: rows compile in a fraction of
// the time.
template <class F, class... P, std::size_t... I>
void read_params_in_order(const shell::Invocation& call, F& then, std::index_sequence<I...>, const P&... params) {
  std::tuple<std::optional<typename P::value_type>...> slots;
  if (!(read_param(call, std::get<I>(slots), params) && ...))
    return;
  then(std::move(*std::get<I>(slots))...);
}

template <class F, class... P> void read_params(const shell::Invocation& call, F& then, const P&... params) {
  read_params_in_order(call, then, std::index_sequence_for<P...>{}, params...);
}

// A handler's value is written once, when the handler returns, and the call is answered with that text: a record
// keeps its fields in declaration order and a value tree its own key order all the way to the interface.
template <class R> void answer(const shell::Invocation& call, Result<R> result) {
  if (!result) {
    call.reject(std::move(result.error().message));
    return;
  }
  if constexpr (std::is_void_v<R>)
    call.resolve_text("null");
  else
    call.resolve_text(json::write_compact(*result));
}

template <auto Handler, class... P> CommandEntry command(std::string_view name, Mode mode, P... params) {
  return CommandEntry{name, mode, std::vector<ParamInfo>{params.info()...}, [params...](const shell::Invocation& call) {
                        auto then = [&call](auto&&... values) {
                          answer(call, std::invoke(Handler, std::forward<decltype(values)>(values)...));
                        };
                        read_params(call, then, params...);
                      }};
}

struct NotAvailable {
  const shell::Invocation& call;
  template <class... V> void operator()(V&&...) const {
    call.reject(fmt::format("Command {} is not available yet", call.name()));
  }
};

template <class... P> CommandEntry pending(std::string_view name, Mode mode, P... params) {
  return CommandEntry{name, mode, std::vector<ParamInfo>{params.info()...}, [params...](const shell::Invocation& call) {
                        NotAvailable then{call};
                        read_params(call, then, params...);
                      }};
}

} // namespace morvane::app::dsl
