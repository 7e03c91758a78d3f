#pragma once

// One call's value as its arm built it: a record (`GitStatus`, a list of `Task`s, a text, …), or a JSON value where
// the value really is JSON (MCP servers' results, rows whose bodies answer JSON).
//
// The value stays typed on its way to the model: the row's rendering reads the record itself. Its JSON is written
// only where JSON is shown (the plain executor entry, a result the model reads as JSON, the interface's events),
// and `get<Out>()` hands the record to whoever knows its type (the loop reads the changed task this way).

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace morvane::commands::tool_executor {

template <class T> struct is_plain_variant : std::false_type {};
template <class... Ts> struct is_plain_variant<std::variant<Ts...>> : std::true_type {};

// A record (or a list of records, a text, a list of texts, a JSON value, one of several records) as JSON. Records
// keep the field names of their own JSON form; the value tree holds object keys in ascending order.
template <class T> nlohmann::json to_result(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>)
    return value;
  else if constexpr (is_plain_variant<T>::value)
    return std::visit([](const auto& held) { return to_result(held); }, value);
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return nlohmann::json(std::string(std::string_view(value)));
  else
    return nlohmann::json(json::to_json(value));
}

class ToolValue {
public:
  // JSON null: what a body that answers nothing leaves.
  ToolValue() : ToolValue(nlohmann::json()) {}
  template <class Out>
  requires(!std::is_same_v<std::remove_cvref_t<Out>, ToolValue>) explicit ToolValue(Out value)
      : held_(std::make_shared<const Held<std::remove_cvref_t<Out>>>(std::move(value))) {}

  // The value as JSON, written anew on each call.
  nlohmann::json to_json() const { return held_->to_json(); }
  // The record when the value is an `Out`; null for a value of any other type.
  template <class Out> const Out* get() const {
    if (held_->type() != &type_tag<Out>)
      return nullptr;
    return &static_cast<const Held<Out>&>(*held_).value;
  }

private:
  template <class Out> static constexpr char type_tag = 0;

  struct Base {
    virtual ~Base() = default;
    virtual nlohmann::json to_json() const = 0;
    virtual const void* type() const = 0;
  };
  template <class Out> struct Held final : Base {
    explicit Held(Out held) : value(std::move(held)) {}
    nlohmann::json to_json() const override { return to_result(value); }
    const void* type() const override { return &type_tag<Out>; }
    Out value;
  };

  std::shared_ptr<const Base> held_;
};

} // namespace morvane::commands::tool_executor
