#pragma once

// Lenient reading of a record: for the records that have always been taken as far as they could be read, refusing
// nothing (the arguments of many tools, the stored parts of an answer).
//
// A record says it is read this way with `static constexpr bool json_lenient = true;`. Reading never fails:
// - a value that is not an object counts as no members;
// - a key is looked up under its name, and under its alias only when the name is absent;
// - a value of another kind counts as absent: the field keeps the member's initializer, or its `.defaulted(value)`;
// - texts, flags and JSON values are taken as they are; a whole number must be written without a fraction and fit
//   the member (a negative one is of another kind for an unsigned member); any number fits a floating member;
// - a list keeps the elements of its kind and drops the others; so does a map (an object) with its members;
// - a member that is itself a lenient record is read the same way from an object (any other value is absent);
// - a remainder takes every member no field takes, as it is.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace morvane::json {

template <class T>
concept LenientRecord = RecordType<T> && requires {
  requires T::json_lenient;
};

template <LenientRecord T> T read_lenient(const nlohmann::json& value);

namespace lenient {

template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_text_map : std::false_type {};
template <class T> struct is_text_map<std::map<std::string, T>> : std::true_type {};

template <class M> std::optional<M> value_of(const nlohmann::json& value) {
  if constexpr (std::is_same_v<M, nlohmann::json>) {
    return value;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return value.is_string() ? std::optional<M>(value.get<std::string>()) : std::nullopt;
  } else if constexpr (std::is_same_v<M, bool>) {
    return value.is_boolean() ? std::optional<M>(value.get<bool>()) : std::nullopt;
  } else if constexpr (std::is_floating_point_v<M>) {
    return value.is_number() ? std::optional<M>(value.get<M>()) : std::nullopt;
  } else if constexpr (std::is_integral_v<M>) {
    if (!value.is_number_integer())
      return std::nullopt;
    // A value built in this process holds a whole number as signed even when it is not negative.
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<M>::max()))
        return std::nullopt;
      return static_cast<M>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (!std::in_range<M>(number))
      return std::nullopt;
    return static_cast<M>(number);
  } else if constexpr (is_vector<M>::value) {
    if (!value.is_array())
      return std::nullopt;
    M items;
    for (const auto& element : value)
      if (auto item = value_of<typename M::value_type>(element))
        items.push_back(std::move(*item));
    return items;
  } else if constexpr (is_text_map<M>::value) {
    if (!value.is_object())
      return std::nullopt;
    M entries;
    for (const auto& [key, element] : value.items())
      if (auto item = value_of<typename M::mapped_type>(element))
        entries.emplace(key, std::move(*item));
    return entries;
  } else if constexpr (LenientRecord<M>) {
    if (!value.is_object())
      return std::nullopt;
    return read_lenient<M>(value);
  } else {
    static_assert(
        sizeof(M) == 0,
        "a lenient record holds texts, flags, numbers, lists and maps of them, JSON values or lenient records");
  }
}

template <class Record, class F> void read_field(const nlohmann::json& args, const F& field, Record& record) {
  using M = typename F::member_type;
  auto found = args.find(field.key);
  if (found == args.end() && !field.alias_key.empty())
    found = args.find(field.alias_key);
  if (found != args.end()) {
    if constexpr (is_optional<M>::value) {
      if (auto value = value_of<typename M::value_type>(*found)) {
        record.*field.member = std::move(*value);
        return;
      }
    } else {
      if (auto value = value_of<M>(*found)) {
        record.*field.member = std::move(*value);
        return;
      }
    }
  }
  if (field.default_value)
    record.*field.member = *field.default_value;
}

// Whether `key` is one a field of the table takes (under its name or its alias).
template <class Entry> bool takes(const Entry& entry, std::string_view key) {
  if constexpr (is_remainder<Entry>::value)
    return false;
  else
    return entry.key == key || (!entry.alias_key.empty() && entry.alias_key == key);
}

// A field, or the remainder: every member of the object that no field takes, kept as it is.
template <class Record, class Entry> void read_entry(const nlohmann::json& object, const Entry& entry, Record& record) {
  if constexpr (is_remainder<Entry>::value) {
    for (const auto& [key, item] : object.items()) {
      const bool taken =
          std::apply([&](const auto&... entries) { return (takes(entries, key) || ...); }, Record::json_fields());
      if (!taken)
        (record.*entry.member).emplace(key, item);
    }
  } else {
    read_field(object, entry, record);
  }
}

} // namespace lenient

template <LenientRecord T> T read_lenient(const nlohmann::json& value) {
  static const nlohmann::json no_members = nlohmann::json::object();
  const nlohmann::json& object = value.is_object() ? value : no_members;
  T record{};
  std::apply([&](const auto&... entries) { (lenient::read_entry(object, entries, record), ...); }, T::json_fields());
  return record;
}

} // namespace morvane::json
