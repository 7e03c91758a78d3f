#pragma once

// The small language the command table is written in (for the folders' commands.cpp only: it brings in the JSON
// engine). A row names its handler and parameters in the handler's order:
//
//   command<&get_tasks>("get_tasks", AppParam{}, Arg<std::string>{"chatId"})
//   pending("git_log", Arg<std::string>{"path"}, Opt<std::uint32_t>{"limit"})
//
// The row reads the parameters one after another; the first that fails answers the call with its text and the
// handler does not run. `pending` rows belong to subsystems not built yet: they read their parameters like any
// other row and then answer "Command {} is not available yet".
//
// A parameter kind is a small struct with `value_type`, `read(call)` (the value, or the failure text that answers
// the call) and `describe(out)` (what the table shows of it: one entry per argument key it reads, in order).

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

#include "core/cancellation.hpp"
#include "rows/command_entry.hpp"
#include "rows/typescript.hpp"
#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace morvane::rows {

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

// The unqualified name of a type as the compiler spells it ("AppClient" for morvane::providers::AppClient), so a
// state type needs no table entry of its own to be named in the table's description.
template <class T> constexpr std::string_view type_name() {
  std::string_view signature = __PRETTY_FUNCTION__; // "... [with T = morvane::providers::AppClient; ...]" (g++)
  auto start = signature.find("T = ") + 4;
  auto end = signature.find_first_of(";]", start);
  std::string_view name = signature.substr(start, end - start);
  auto last = name.rfind("::");
  return last == std::string_view::npos ? name : name.substr(last + 2);
}

// `Take`: the value's texts and values are taken out of the payload (json::take_value) instead of copied.
template <class T, bool Take = false> Result<T> read_required(const shell::Invocation& call, std::string_view key) {
  if (call.is_bytes())
    return tl::unexpected(invalid_args(call, key, bytes_payload(call, key)));
  const nlohmann::json* value = find_key(call, key);
  if (!value)
    return tl::unexpected(invalid_args(call, key, missing_key(call, key)));
  auto read = [&] {
    if constexpr (Take)
      return json::take_value<T>(*call.payload_to_take().find(key));
    else
      return json::read_value<T>(*value);
  }();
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
  void describe(std::vector<ParamInfo>& out) const { out.push_back({ParamKind::app, "", "", false}); }
  Result<value_type> read(const shell::Invocation& call) const { return call.app(); }
};

// The application's data folder as the record `T` that holds it (the settings folder's `AppData`); described as
// the application handle it is taken from.
template <class T> struct DataFolder {
  using value_type = T;
  void describe(std::vector<ParamInfo>& out) const { out.push_back({ParamKind::app, "", "", false}); }
  Result<value_type> read(const shell::Invocation& call) const { return T{call.app().data_folder()}; }
};

struct WindowParam {
  using value_type = CallingWindow;
  void describe(std::vector<ParamInfo>& out) const { out.push_back({ParamKind::window, "", "", false}); }
  Result<value_type> read(const shell::Invocation& call) const { return CallingWindow{call.app(), call.window()}; }
};

// An application-wide state object; `key` only names it in the state-not-registered text.
template <class T> struct State {
  std::string_view key;
  using value_type = std::shared_ptr<T>;
  void describe(std::vector<ParamInfo>& out) const {
    out.push_back({ParamKind::state, key, std::string(type_name<T>()), false});
  }
  Result<value_type> read(const shell::Invocation& call) const { return call.state<T>(key); }
};

// What `Project` takes out of the state object `T` (the HTTP client of the shared client state, say): read and
// described as State<T>, handed to the handler as the projection.
template <class T, auto Project> struct FromState {
  std::string_view key;
  using value_type = std::decay_t<decltype(Project(std::declval<const T&>()))>;
  void describe(std::vector<ParamInfo>& out) const { State<T>{key}.describe(out); }
  Result<value_type> read(const shell::Invocation& call) const {
    auto object = MORVANE_TRY(call.state<T>(key));
    return Project(*object);
  }
};

// The token of a handler that takes one: commands run to their end once called (an abort has commands of its
// own), so it is never cancelled. Reads nothing and adds nothing to the row's description.
struct Uncancelled {
  using value_type = CancellationToken;
  void describe(std::vector<ParamInfo>&) const {}
  Result<value_type> read(const shell::Invocation&) const { return never_cancelled(); }
};

// A channel back to the calling interface, named by a text argument.
struct ChannelParam {
  std::string_view key;
  using value_type = shell::Channel;
  void describe(std::vector<ParamInfo>& out) const {
    out.push_back({ParamKind::channel, key, "text", false, &typescript_type<std::string>});
  }
  Result<value_type> read(const shell::Invocation& call) const {
    auto reference = MORVANE_TRY(read_required<std::string>(call, key));
    return call.channel(reference);
  }
};

template <class T> struct Arg {
  std::string_view key;
  using value_type = T;
  void describe(std::vector<ParamInfo>& out) const {
    out.push_back({ParamKind::arg, key, kind_name<T>(), false, &typescript_type<T>});
  }
  Result<value_type> read(const shell::Invocation& call) const { return read_required<T>(call, key); }
};

// An Arg taken out of the payload instead of copied from it, for a call's one large argument (a whole chat), which
// is then never held twice. A later parameter may look at the value's keys and kinds only: its texts and values
// are gone and its lists hold nulls.
template <class T> struct Taken {
  std::string_view key;
  using value_type = T;
  void describe(std::vector<ParamInfo>& out) const { Arg<T>{key}.describe(out); }
  Result<value_type> read(const shell::Invocation& call) const { return read_required<T, true>(call, key); }
};

// Absent and null both reach the handler as nullopt.
template <class T> struct Opt {
  std::string_view key;
  using value_type = std::optional<T>;
  void describe(std::vector<ParamInfo>& out) const {
    out.push_back({ParamKind::arg, key, kind_name<T>(), true, &typescript_type<T>});
  }
  Result<value_type> read(const shell::Invocation& call) const { return read_optional<T>(call, key); }
};

// A record whose fields are arguments of their own, side by side with the command's other arguments: each field
// of the record's table is read from the arguments under its key, in table order, as an Arg of its member's type
// (an Opt for a std::optional member). Aliases and defaults of the table do not apply.
template <class R> struct Flat {
  using value_type = R;

  void describe(std::vector<ParamInfo>& out) const {
    std::apply([&](const auto&... fields) { (describe_field(out, fields), ...); }, R::json_fields());
  }

  Result<value_type> read(const shell::Invocation& call) const {
    R record{};
    std::optional<Error> failure;
    std::apply([&](const auto&... fields) { (read_field(call, record, failure, fields) && ...); }, R::json_fields());
    if (failure)
      return tl::unexpected(std::move(*failure));
    return record;
  }

private:
  template <class F> static void describe_field(std::vector<ParamInfo>& out, const F& field) {
    using M = typename F::member_type;
    if constexpr (json::is_optional<M>::value)
      Opt<typename M::value_type>{field.key}.describe(out);
    else
      Arg<M>{field.key}.describe(out);
  }

  template <class F>
  static bool read_field(const shell::Invocation& call, R& record, std::optional<Error>& failure, const F& field) {
    using M = typename F::member_type;
    Result<M> value = [&] {
      if constexpr (json::is_optional<M>::value)
        return read_optional<typename M::value_type>(call, field.key);
      else
        return read_required<M>(call, field.key);
    }();
    if (!value) {
      failure.emplace(std::move(value.error()));
      return false;
    }
    record.*field.member = std::move(*value);
    return true;
  }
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

template <class... P> std::vector<ParamInfo> describe_params(const P&... params) {
  std::vector<ParamInfo> out;
  (params.describe(out), ...);
  return out;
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
  else if constexpr (json::is_written<R>::value)
    call.resolve_text(std::move(result->text));
  else
    call.resolve_text(json::write_compact(*result));
}

template <auto Handler, class... P> CommandEntry command(std::string_view name, P... params) {
  using Answer = typename std::invoke_result_t<decltype(Handler), typename P::value_type&&...>::value_type;
  return CommandEntry{name, describe_params(params...),
                      [params...](const shell::Invocation& call) {
                        auto then = [&call](auto&&... values) {
                          call.release_payload();
                          answer(call, std::invoke(Handler, std::forward<decltype(values)>(values)...));
                        };
                        read_params(call, then, params...);
                      },
                      &typescript_answer<Answer>};
}

struct NotAvailable {
  const shell::Invocation& call;
  template <class... V> void operator()(V&&...) const {
    call.reject(fmt::format("Command {} is not available yet", call.name()));
  }
};

template <class... P> CommandEntry pending(std::string_view name, P... params) {
  return CommandEntry{name, describe_params(params...), [params...](const shell::Invocation& call) {
                        NotAvailable then{call};
                        read_params(call, then, params...);
                      }};
}

} // namespace morvane::rows
