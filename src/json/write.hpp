#pragma once

// Writing records and other kinds by the tables of "json/record.hpp". Include this only in .cpp files.
//
//   std::string body = morvane::json::write_compact(result_record);    // command results, payloads
//   std::string file = morvane::json::write_pretty(settings_record);   // settings files, two-space indent
//   nlohmann::ordered_json tree = morvane::json::to_json(record);      // keys in declaration order
//
// A record is an object with its fields in declaration order; an absent optional field is null unless its field
// says skip_if_absent(); the remainder follows in ascending key order. A tagged family writes its tag first, then
// the chosen variant's fields. An enumeration is its name; a value tree keeps its own key order.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/thinking.hpp"
#include "json/writer.hpp"

namespace morvane::json {

namespace detail {

template <class X> void write_kind(Writer& w, const X& value);

// A remainder entry whose key a field also writes is left out: the typed field is the record's value, and a
// key written twice would leave the reader to pick one. The keys are gathered once per record type.
template <class T> bool is_field_key(std::string_view key) {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    std::apply(
        [&](const auto&... f) {
          auto add = [&](const auto& entry) {
            using Entry = std::remove_cvref_t<decltype(entry)>;
            if constexpr (!is_remainder<Entry>::value) {
              out.push_back(entry.key);
              if (!entry.alias_key.empty())
                out.push_back(entry.alias_key);
            }
          };
          (add(f), ...);
          (void)add; // a record without fields folds over nothing
        },
        T::json_fields());
    return out;
  }();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

template <class T> void write_fields(Writer& w, const T& record) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& entry) {
          using Entry = std::remove_cvref_t<decltype(entry)>;
          if constexpr (is_remainder<Entry>::value) {
            for (const auto& [key, item] : record.*(entry.member)) {
              if (is_field_key<T>(key))
                continue;
              w.key(key);
              w.value(item);
            }
          } else {
            const auto& member = record.*(entry.member);
            if constexpr (is_optional<typename Entry::member_type>::value) {
              if (entry.skip_absent && !member.has_value())
                return;
            }
            w.key(entry.key);
            write_kind(w, member);
          }
        };
        (one(f), ...);
        (void)one; // a record without fields folds over nothing
      },
      T::json_fields());
}

template <class X> void write_kind(Writer& w, const X& value) {
  if constexpr (std::is_same_v<X, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<X, std::string_view> || std::is_same_v<X, const char*>) {
    w.string(value);
  } else if constexpr (std::is_same_v<X, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<X, nlohmann::json> || std::is_same_v<X, nlohmann::ordered_json>) {
    w.value(value);
  } else if constexpr (std::is_same_v<X, ThinkingLevel> || std::is_same_v<X, ThinkingSummaries>) {
    w.string(name_of(value));
  } else if constexpr (std::is_integral_v<X> && std::is_unsigned_v<X>) {
    w.u64(value);
  } else if constexpr (std::is_integral_v<X>) {
    w.i64(value);
  } else if constexpr (std::is_same_v<X, float>) {
    w.f32(value);
  } else if constexpr (std::is_floating_point_v<X>) {
    w.f64(static_cast<double>(value));
  } else if constexpr (is_written<X>::value) {
    w.raw(value.text);
  } else if constexpr (is_optional<X>::value) {
    if (value)
      write_kind(w, *value);
    else
      w.null();
  } else if constexpr (requires {
                         typename X::mapped_type;
                         requires std::is_same_v<typename X::key_type, std::string>;
                       }) {
    w.begin_object();
    for (const auto& [key, item] : value) {
      w.key(key);
      write_kind(w, item);
    }
    w.end_object();
  } else if constexpr (requires {
                         value.begin();
                         value.end();
                         typename X::value_type;
                       }) {
    w.begin_array();
    for (const auto& item : value) {
      w.element();
      write_kind(w, item);
    }
    w.end_array();
  } else if constexpr (TaggedType<X>) {
    w.begin_object();
    const tagged_variant_t<X>& base = value;
    w.key(X::json_tag);
    w.string(X::json_tags[base.index()]);
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          if constexpr (!UnitVariant<Alt>)
            write_fields(w, alt);
        },
        base);
    w.end_object();
  } else if constexpr (RecordType<X>) {
    w.begin_object();
    write_fields(w, value);
    w.end_object();
  } else if constexpr (EnumType<X>) {
    static constexpr auto table = json_enum(X{});
    w.string(table.name_of(value));
  } else {
    static_assert(sizeof(X) == 0, "no JSON writing for this type");
  }
}

nlohmann::ordered_json ordered_tree(const nlohmann::json& value);

template <class X> nlohmann::ordered_json to_json_kind(const X& value);

template <class T> void fields_to_json(nlohmann::ordered_json& object, const T& record) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& entry) {
          using Entry = std::remove_cvref_t<decltype(entry)>;
          if constexpr (is_remainder<Entry>::value) {
            for (const auto& [key, item] : record.*(entry.member))
              if (!is_field_key<T>(key))
                object[key] = ordered_tree(item);
          } else {
            const auto& member = record.*(entry.member);
            if constexpr (is_optional<typename Entry::member_type>::value) {
              if (entry.skip_absent && !member.has_value())
                return;
            }
            object[std::string(entry.key)] = to_json_kind(member);
          }
        };
        (one(f), ...);
        (void)one; // a record without fields folds over nothing
      },
      T::json_fields());
}

template <class X> nlohmann::ordered_json to_json_kind(const X& value) {
  if constexpr (std::is_same_v<X, nlohmann::json>) {
    return ordered_tree(value);
  } else if constexpr (std::is_same_v<X, nlohmann::ordered_json>) {
    return value;
  } else if constexpr (std::is_same_v<X, std::string> || std::is_same_v<X, bool> || std::is_arithmetic_v<X>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (std::is_same_v<X, ThinkingLevel> || std::is_same_v<X, ThinkingSummaries>) {
    return nlohmann::ordered_json(std::string(name_of(value)));
  } else if constexpr (is_optional<X>::value) {
    return value ? to_json_kind(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (requires {
                         typename X::mapped_type;
                         requires std::is_same_v<typename X::key_type, std::string>;
                       }) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, item] : value)
      object[key] = to_json_kind(item);
    return object;
  } else if constexpr (requires {
                         value.begin();
                         value.end();
                         typename X::value_type;
                       }) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& item : value)
      array.push_back(to_json_kind(item));
    return array;
  } else if constexpr (TaggedType<X>) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    const tagged_variant_t<X>& base = value;
    object[std::string(X::json_tag)] = std::string(X::json_tags[base.index()]);
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          if constexpr (!UnitVariant<Alt>)
            fields_to_json(object, alt);
        },
        base);
    return object;
  } else if constexpr (RecordType<X>) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    fields_to_json(object, value);
    return object;
  } else if constexpr (EnumType<X>) {
    static constexpr auto table = json_enum(X{});
    return nlohmann::ordered_json(std::string(table.name_of(value)));
  } else {
    static_assert(sizeof(X) == 0, "no JSON writing for this type");
  }
}

} // namespace detail

// Compact JSON text of any supported kind (records in declaration order).
template <class T>
requires(!std::is_same_v<T, nlohmann::json> && !std::is_same_v<T, nlohmann::ordered_json>) std::string
    write_compact(const T& value) {
  std::string out;
  detail::Writer writer(out, false);
  detail::write_kind(writer, value);
  return out;
}

// JSON text indented by two spaces, for settings files.
template <class T>
requires(!std::is_same_v<T, nlohmann::json> && !std::is_same_v<T, nlohmann::ordered_json>) std::string
    write_pretty(const T& value) {
  std::string out;
  detail::Writer writer(out, true);
  detail::write_kind(writer, value);
  return out;
}

// A value tree of any supported kind that keeps the declaration order of records.
template <class T> nlohmann::ordered_json to_json(const T& value) {
  return detail::to_json_kind(value);
}

} // namespace morvane::json
