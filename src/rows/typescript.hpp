#pragma once

// TypeScript declarations of the values a row reads and answers with, for the interface's generated argument and
// answer types (for the folders' commands.cpp only, through command_dsl.hpp: it walks the record tables).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rows/command_entry.hpp"
#include "json/record.hpp"
#include "json/thinking.hpp"

namespace morvane::rows {

// The named declarations the types of one description refer to, by name, written once each.
struct TypeScriptTypes {
  std::map<std::string, std::string> declarations;
};

// A record's or family's name as a TypeScript identifier ("TransportConfig::Stdio" -> "TransportConfig_Stdio").
std::string typescript_name(std::string_view json_name);

// The TypeScript module of the table: `CommandArgs`, one entry per command with the arguments a call carries
// (application, window and state parameters are not sent), `CommandAnswers`, one entry per command with the value
// a successful call answers with, `EventPayloads`, one entry per event with the payload it carries, and the
// declarations of the records they use.
std::string describe_typescript(std::span<const CommandEntry> table, std::span<const EventEntry> events = {});

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

// What the JSON writer writes as an object with text keys, and as an array: any map keyed by text, any other range.
template <class T>
concept TextKeyedMap = requires {
  typename T::mapped_type;
  requires std::is_same_v<typename T::key_type, std::string>;
};
template <class T>
concept ValueRange = !TextKeyedMap<T> && requires(const T& value) {
  value.begin();
  value.end();
  typename T::value_type;
};

template <class T> std::string typescript_type(TypeScriptTypes& types);

template <class R> std::string typescript_fields(TypeScriptTypes& types) {
  std::string body;
  std::apply(
      [&](const auto&... fields) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          using F = std::decay_t<decltype(field)>;
          if constexpr (json::is_remainder<F>::value) {
            // The members the remainder is known to hold, each optional, then any other.
            if constexpr (!std::is_void_v<typename F::known_type>) {
              std::string known = typescript_fields<typename F::known_type>(types);
              for (std::size_t at = 0; (at = known.find("\": ", at)) != std::string::npos;)
                known.replace(at, 3, "\"?: ");
              body += known;
            }
            body += "  [key: string]: unknown;\n";
          } else {
            using M = typename F::member_type;
            const bool may_be_absent = json::is_optional<M>::value || field.is_defaulted;
            std::string type;
            if constexpr (json::is_optional<M>::value)
              type = typescript_type<typename M::value_type>(types) + " | null";
            else
              type = typescript_type<M>(types);
            body += "  \"" + std::string(field.key) + "\"" + (may_be_absent ? "?: " : ": ") + type + ";\n";
          }
        };
        (one(fields), ...);
      },
      R::json_fields());
  return body;
}

template <class T> std::string typescript_type(TypeScriptTypes& types) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                std::is_same_v<T, json::ThinkingLevel> || std::is_same_v<T, json::ThinkingSummaries>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (std::is_arithmetic_v<T>)
    return "number";
  else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>)
    return "unknown";
  else if constexpr (json::is_optional<T>::value)
    return typescript_type<typename T::value_type>(types) + " | null";
  else if constexpr (json::is_written<T>::value)
    return typescript_type<typename T::written_type>(types);
  else if constexpr (TextKeyedMap<T>)
    return "Record<string, " + typescript_type<typename T::mapped_type>(types) + ">";
  else if constexpr (ValueRange<T>)
    return "Array<" + typescript_type<typename T::value_type>(types) + ">";
  else if constexpr (json::EnumType<T>) {
    constexpr auto table = json_enum(T{});
    if (table.catch_all >= 0)
      return "string";
    std::string names;
    for (const auto& entry : table.entries)
      names += (names.empty() ? "\"" : " | \"") + std::string(entry.first) + "\"";
    return names;
  } else if constexpr (json::RecordType<T>) {
    std::string name = typescript_name(T::json_name);
    if (types.declarations.try_emplace(name).second) // a record that holds itself is declared once
      types.declarations[name] = "export interface " + name + " {\n" + typescript_fields<T>(types) + "}\n";
    return name;
  } else if constexpr (json::KeyedType<T>) {
    std::string name = typescript_name(T::json_name);
    if (types.declarations.try_emplace(name).second) {
      std::string alternatives;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((alternatives += "\n  | " + typescript_type<std::variant_alternative_t<I, typename T::variant>>(types)), ...);
      }
      (std::make_index_sequence<std::variant_size_v<typename T::variant>>{});
      types.declarations[name] = "export type " + name + " =" + alternatives + ";\n";
    }
    return name;
  } else if constexpr (json::TaggedType<T>) {
    std::string name = typescript_name(T::json_name);
    if (types.declarations.try_emplace(name).second) {
      using Variant = json::tagged_variant_t<T>;
      std::string alternatives;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](auto index) {
          using Alternative = std::variant_alternative_t<decltype(index)::value, Variant>;
          std::string tag =
              "{ \"" + std::string(T::json_tag) + "\": \"" + std::string(T::json_tags[decltype(index)::value]) + "\" }";
          if constexpr (!json::UnitVariant<Alternative>)
            tag += " & " + typescript_type<Alternative>(types);
          alternatives += (alternatives.empty() ? "\n  | " : "\n  | ") + tag;
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
      }
      (std::make_index_sequence<std::variant_size_v<Variant>>{});
      types.declarations[name] = "export type " + name + " =" + alternatives + ";\n";
    }
    return name;
  } else
    return "unknown";
}

// The row of an event whose payload is written from a `Payload`.
template <class Payload> EventEntry event_row(std::string_view name) {
  return EventEntry{name, &typescript_type<Payload>};
}

// The type of a handler's answer: `R` of its Result<R>.
template <class R> std::string typescript_answer(TypeScriptTypes& types) {
  if constexpr (std::is_void_v<R>)
    return "null";
  else
    return typescript_type<R>(types);
}

} // namespace morvane::rows
