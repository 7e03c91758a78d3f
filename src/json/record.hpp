#pragma once

// Declaring records, enumerations and tagged families for the JSON engine.
//
// This header is light (no nlohmann/json.hpp): include it in headers that declare records. Reading and writing
// live in "json/read.hpp" and "json/write.hpp", which only .cpp files should include.
//
// RECORD: a plain struct plus one table of its fields, in declaration order (the order of the positional form and
// of writing):
//
//   struct TailFileArgs {
//     std::string path;                       // required: plain member
//     std::optional<uint32_t> lines;          // optional: std::optional member; null reads as absent
//     bool follow = false;                    // defaulted with the member initializer (.defaulted())
//     uint64_t max_bytes = 0;                 // usize: same C++ type as u64, so the table marks it
//     std::vector<std::string> args;
//
//     static constexpr std::string_view json_name = "TailFileArgs";   // "struct TailFileArgs" in failure texts
//     static auto json_fields() {
//       using morvane::json::field;
//       return std::tuple{
//           field("path", &TailFileArgs::path),
//           field("lines", &TailFileArgs::lines).skip_if_absent(),        // written only when present
//           field("follow", &TailFileArgs::follow).defaulted(),           // absent -> member initializer
//           field("maxBytes", &TailFileArgs::max_bytes).alias("max_bytes").usize().defaulted(4096),
//           field("args", &TailFileArgs::args).defaulted(),
//       };
//     }
//     // Optional: in the positional (array) form, fields after a short array take their defaults / absence.
//     static constexpr bool json_short_array_defaults = true;
//   };
//
// Presence: a std::optional<X> member is optional (absent or null -> nullopt; an optional member may also carry
// .defaulted(v), used only when the key is absent); any other member is required unless .defaulted() /
// .defaulted(value) is given (then absent -> default, null -> invalid-type failure).
// Value kinds: std::string, bool, uint8_t/uint16_t/uint32_t/uint64_t (.usize() for "usize"), int32_t/int64_t,
// float/double, std::vector<K>, std::map<std::string, K>, nlohmann::json (any value, keeps null; include
// <nlohmann/json.hpp> where such a record is declared), nested records, enumerations, tagged families,
// ThinkingLevel / ThinkingSummaries ("json/thinking.hpp").
//
// REMAINDER: a last entry `morvane::json::remainder(&Message::rest)` on a member of type
// std::map<std::string, nlohmann::json> receives every key no field takes (value unchanged, null included); it is
// written after the fields in ascending key order. Such a record has no positional form.
//
// ENUMERATION read from a string: a constexpr function found by argument-dependent lookup.
//
//   enum class InteractionStatus { InProgress, Completed };
//   constexpr auto json_enum(InteractionStatus) {
//     using enum InteractionStatus;
//     return morvane::json::enum_table<InteractionStatus>({{"in_progress", InProgress}, {"completed", Completed}});
//   }
//   // With a catch-all (unknown names select it; it is written under its own name):
//   //   return morvane::json::enum_table<MimeType>({{"image/png", ImagePng}, ..., {"Other", Other}}, Other);
//
// TAGGED FAMILY (internally tagged): a struct deriving from std::variant of record structs, one per variant, with
// the tag key and one tag text per alternative (same order). A variant without fields is an empty struct with no
// json_fields; it ignores the object's other keys.
//
//   struct StdioTransport { std::string command; ...; static constexpr std::string_view json_name =
//       "TransportConfig::Stdio"; static auto json_fields() {...} };
//   struct HttpTransport { ... };
//   struct TransportConfig : std::variant<StdioTransport, HttpTransport> {
//     using variant::variant;
//     static constexpr std::string_view json_name = "TransportConfig";   // "internally tagged enum TransportConfig"
//     static constexpr std::string_view json_tag = "type";
//     static constexpr std::array<std::string_view, 2> json_tags{"stdio", "http"};
//     // static constexpr bool json_catch_all = true;   // the LAST alternative takes every unknown tag text
//   };
//
// Rules for declarations: a record is default-constructible and copyable and has at most 64 fields; json_enum is
// declared in the enumeration's namespace (argument-dependent lookup finds it); a record member of type
// nlohmann::json needs <nlohmann/json.hpp> where the record is declared.
//
// READING ("json/read.hpp"): read_value<T>(const nlohmann::json&) -> Result<T> (failure text without position),
// read_text<T>(std::string_view) -> Result<T> ("... at line L column C"); T is any supported kind (a record, a
// tagged family, std::vector<Record>, std::optional<std::string>, ...). Text to value tree: parse() in
// "json/parse.hpp".
// WRITING ("json/write.hpp"): write_compact(x) / write_pretty(x) -> std::string and to_json(x) ->
// nlohmann::ordered_json (declaration order) for any supported kind; write_compact / write_pretty of nlohmann::json
// (ascending keys) and nlohmann::ordered_json (insertion order) in "json/writer.hpp". Writing never throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace morvane::json {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

// One field of a record table. Built with field(...) and refined by the chained calls below.
template <class T, class M> struct Field {
  using record_type = T;
  using member_type = M;

  std::string_view key;
  M T::*member;
  std::string_view alias_key{};
  // Defaulted: the value used when the key is absent. `use_initializer` keeps what T{} holds.
  bool is_defaulted = false;
  bool use_initializer = false;
  std::optional<M> default_value{};
  bool is_usize = false;
  bool skip_absent = false;

  // A second key that sets the same field (failure texts always name `key`).
  Field alias(std::string_view other) && {
    alias_key = other;
    return std::move(*this);
  }
  // Absent key -> the member's initializer in the record's default construction.
  Field defaulted() && {
    is_defaulted = true;
    use_initializer = true;
    return std::move(*this);
  }
  // Absent key -> `value`.
  template <class V> Field defaulted(V&& value) && {
    is_defaulted = true;
    default_value.emplace(std::forward<V>(value));
    return std::move(*this);
  }
  // The member is a count or size: failure texts call it "usize" instead of "u64".
  Field usize() && {
    is_usize = true;
    return std::move(*this);
  }
  // Writers leave the key out when the (std::optional) member is absent, instead of writing null.
  Field skip_if_absent() && {
    static_assert(is_optional<M>::value, "skip_if_absent needs a std::optional member");
    skip_absent = true;
    return std::move(*this);
  }
};

template <class T, class M> Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member};
}

// The flattened remainder of a record: a std::map<std::string, nlohmann::json> member, last in the table. `Known`
// (a record, or void) names the members the remainder is known to hold, with their types, for the interface's
// generated types only: reading and writing keep every member as it is.
template <class T, class M, class Known = void> struct Remainder {
  M T::*member;
  using known_type = Known;
};

template <class T, class M> Remainder<T, M> remainder(M T::*member) {
  return Remainder<T, M>{member};
}

template <class Known, class T, class M> Remainder<T, M, Known> remainder_known_as(M T::*member) {
  return Remainder<T, M, Known>{member};
}

template <class F> struct is_remainder : std::false_type {};
template <class T, class M, class Known> struct is_remainder<Remainder<T, M, Known>> : std::true_type {};

// The name table of an enumeration read from a string; `catch_all` is the index of the catch-all entry or -1.
template <class E, std::size_t N> struct EnumTable {
  std::array<std::pair<std::string_view, E>, N> entries;
  int catch_all = -1;

  constexpr std::optional<E> find(std::string_view name) const {
    for (const auto& [text, value] : entries)
      if (text == name)
        return value;
    if (catch_all >= 0)
      return entries[static_cast<std::size_t>(catch_all)].second;
    return std::nullopt;
  }
  constexpr std::string_view name_of(E value) const {
    for (const auto& [text, v] : entries)
      if (v == value)
        return text;
    return {};
  }
};

template <class E, std::size_t N>
constexpr EnumTable<E, N> enum_table(const std::pair<std::string_view, E> (&entries)[N]) {
  EnumTable<E, N> table{};
  for (std::size_t i = 0; i < N; ++i)
    table.entries[i] = entries[i];
  return table;
}

template <class E, std::size_t N>
constexpr EnumTable<E, N> enum_table(const std::pair<std::string_view, E> (&entries)[N], E catch_all) {
  EnumTable<E, N> table = enum_table<E, N>(entries);
  for (std::size_t i = 0; i < N; ++i)
    if (entries[i].second == catch_all)
      table.catch_all = static_cast<int>(i);
  return table;
}

// Kind detection, shared by the reader and the writer.
template <class T>
concept RecordType = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <class T>
concept EnumType = std::is_enum_v<T> && requires(T value) {
  json_enum(value);
};

template <class... Ts> std::variant<Ts...> variant_base_of(const std::variant<Ts...>&);

template <class T>
concept TaggedType = requires(const T& value) {
  { T::json_tag } -> std::convertible_to<std::string_view>;
  T::json_tags;
  variant_base_of(value);
};

// KEYED FAMILY: a struct deriving from std::variant of records, each told apart by the key of its first field,
// which only it has (no tag member), and marked `static constexpr bool json_keyed = true;` beside its json_name.
// The engine neither reads nor writes one: its owner does, from the alternatives' tables. The interface's types
// describe it as the union of its alternatives.
template <class T>
concept KeyedType = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  requires T::json_keyed;
  typename T::variant;
};

template <TaggedType T> using tagged_variant_t = decltype(variant_base_of(std::declval<const T&>()));

// A variant alternative without fields: an empty struct that declares no table.
template <class T>
concept UnitVariant = std::is_empty_v<T> && !requires {
  T::json_fields();
};

// The JSON text of a T, already written as the writer writes one (a large answer made straight from its rows, with
// no record in between): written as it is, and declared to the interface as T.
template <class T> struct Written {
  using written_type = T;
  std::string text;
};
template <class X> struct is_written : std::false_type {};
template <class T> struct is_written<Written<T>> : std::true_type {};

template <class T> constexpr bool short_array_defaults() {
  if constexpr (requires { T::json_short_array_defaults; })
    return T::json_short_array_defaults;
  else
    return false;
}

template <class T> constexpr bool tagged_catch_all() {
  if constexpr (requires { T::json_catch_all; })
    return T::json_catch_all;
  else
    return false;
}

} // namespace morvane::json
