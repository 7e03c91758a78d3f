#pragma once

// Reading records and other kinds, from a value tree (read_value) or straight from JSON text (read_text), by the
// tables of "json/record.hpp". Include this only in .cpp files: it brings in nlohmann/json.hpp.
//
//   Result<TailFileArgs> args = morvane::json::read_value<TailFileArgs>(call_arguments);   // no position
//   Result<std::vector<McpServerEntry>> entries = morvane::json::read_text<std::vector<McpServerEntry>>(file_text);
//
// Both paths apply the same rules; they differ where the sources differ: a value tree is visited in ascending key
// order and holds each key once, text is visited in its own order and a repeated key fails for a record; an
// enumeration given a non-string fails with expected "string or map" from a tree and with "expected value" from
// text; a positional array that is too long fails with "fewer elements in array" from a tree and with "trailing
// characters" from text.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/thinking.hpp"

namespace morvane::json {

namespace detail {

// State of one read from a value tree.
struct TreeReader {
  std::string error;
  // Inside the entries of a tagged variant: a nested tagged record also takes a variant index as its tag, and a
  // positional array that is too long names the count the record took.
  bool content_mode = false;
  std::string_view u64_name = "u64";
  // The tree is the reader's to take from (take_value): texts and values are moved out of it, and a list's element
  // is let go of once read, so a large argument is never held twice.
  bool take = false;

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
};

std::string describe_value(const nlohmann::json& value);
// A value of the tree a taking read was given (TreeReader::take): the tree is the caller's own and not const.
inline nlohmann::json& taken(const nlohmann::json& value) {
  return const_cast<nlohmann::json&>(value); // NOLINT(cppcoreguidelines-pro-type-const-cast)
}
bool tree_invalid_type(TreeReader& r, const nlohmann::json& value, std::string_view expected);
std::string variant_list(const std::string_view* names, std::size_t count);
std::string elements_in_sequence(std::size_t count);

// Scalar kinds, one function per source.
bool tree_string(TreeReader& r, const nlohmann::json& v, std::string& out);
bool tree_bool(TreeReader& r, const nlohmann::json& v, bool& out);
bool tree_unsigned(TreeReader& r, const nlohmann::json& v, std::uint64_t& out, std::uint64_t max,
                   std::string_view name);
bool tree_signed(TreeReader& r, const nlohmann::json& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                 std::string_view name);
bool tree_double(TreeReader& r, const nlohmann::json& v, double& out, std::string_view name);
bool tree_thinking_level(TreeReader& r, const nlohmann::json& v, ThinkingLevel& out);
bool tree_thinking_summaries(TreeReader& r, const nlohmann::json& v, ThinkingSummaries& out);
// The variant chosen by a tagged record's tag value; -1 after a failure.
int tree_tag(TreeReader& r, const nlohmann::json& tag, const std::string_view* names, std::size_t count,
             bool catch_all);
// The entry index an enumeration names; -1 after a failure. `find` maps a name to an index or -1.
int tree_enum(TreeReader& r, const nlohmann::json& v, const std::string_view* names, std::size_t count, int catch_all);

bool text_string(TextReader& r, std::string& out);
bool text_bool(TextReader& r, bool& out);
bool text_unsigned(TextReader& r, std::uint64_t& out, std::uint64_t max, std::string_view name);
bool text_signed(TextReader& r, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name);
bool text_double(TextReader& r, double& out, std::string_view name);
bool text_thinking_level(TextReader& r, ThinkingLevel& out);
bool text_thinking_summaries(TextReader& r, ThinkingSummaries& out);
int text_enum(TextReader& r, const std::string_view* names, std::size_t count, int catch_all);
int text_tag_value(TextReader& r, const std::string_view* names, std::size_t count, bool catch_all);
// Opens a positional array or an object for a record: 1 array ('[' taken), 2 object ('{' taken), 0 failed.
int text_open_record(TextReader& r, std::string_view expected, bool allow_array);

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T> struct is_string_map : std::false_type {};
template <class V, class C, class A> struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class T> constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "i8";
    else if constexpr (sizeof(T) == 2)
      return "i16";
    else if constexpr (sizeof(T) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  }
}

// --- the table of a record ------------------------------------------------------------------------------------
//
// Each record type gets one run-time table (keys, presence, defaults) and, per source, one array of small reader
// functions, one per field. The loops that visit entries and elements are ordinary functions in read.cpp, compiled
// once, so a record costs only its field readers where it is read.

template <class X> bool read_kind(TreeReader& r, const nlohmann::json& v, X& out);
template <class X> bool read_kind(TextReader& r, X& out);

struct FieldInfo {
  std::string_view key;
  bool usize = false;
  // Gives an unset field its default or absence after the last entry; false (nothing done) for a required field.
  bool (*finish)(void* record) = nullptr;
};

using TreeFieldReader = bool (*)(TreeReader&, const nlohmann::json&, void* record);
using TextFieldReader = bool (*)(TextReader&, void* record);
using Rest = std::map<std::string, nlohmann::json>;

struct RecordTable {
  std::string expected;            // "struct Name"
  std::string expected_positional; // "struct Name with N elements"
  std::vector<FieldInfo> fields;
  std::vector<std::pair<std::string_view, std::size_t>> keys; // keys and aliases
  Rest& (*remainder)(void* record) = nullptr;
  bool short_array_defaults = false;

  // The field whose key or alias is `key`, or -1.
  int find(std::string_view key) const {
    for (const auto& [text, index] : keys)
      if (text.size() == key.size() && text == key)
        return static_cast<int>(index);
    return -1;
  }
};

template <class T> struct Table {
  using Fields = decltype(T::json_fields());
  static constexpr std::size_t entries = std::tuple_size_v<Fields>;
  static constexpr bool has_remainder = [] {
    if constexpr (entries == 0)
      return false;
    else
      return is_remainder<std::tuple_element_t<entries - 1, Fields>>::value;
  }();
  static constexpr std::size_t field_count = has_remainder ? entries - 1 : entries;
  static_assert(field_count <= 64, "a record has at most 64 fields");

  static const Fields& fields() {
    static const Fields table = T::json_fields();
    return table;
  }

  template <std::size_t I> static bool finish(void* record) {
    const auto& f = std::get<I>(fields());
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    T& out = *static_cast<T*>(record);
    if (f.is_defaulted) {
      if (!f.use_initializer)
        out.*(f.member) = *f.default_value;
      return true;
    }
    if constexpr (is_optional<M>::value) {
      out.*(f.member) = std::nullopt;
      return true;
    } else {
      return false;
    }
  }

  static Rest& remainder(void* record) { return static_cast<T*>(record)->*(std::get<entries - 1>(fields()).member); }

  static const RecordTable& table() {
    static const RecordTable built = [] {
      RecordTable t;
      t.expected = "struct " + std::string(T::json_name);
      t.expected_positional =
          t.expected + " with " + std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (t.fields.push_back(FieldInfo{std::get<I>(fields()).key, std::get<I>(fields()).is_usize, &finish<I>}), ...);
        (add_keys(t, std::get<I>(fields()), I), ...);
      }
      (std::make_index_sequence<field_count>{});
      if constexpr (has_remainder)
        t.remainder = &remainder;
      t.short_array_defaults = short_array_defaults<T>();
      return t;
    }();
    return built;
  }

  template <class F> static void add_keys(RecordTable& t, const F& f, std::size_t index) {
    t.keys.emplace_back(f.key, index);
    if (!f.alias_key.empty())
      t.keys.emplace_back(f.alias_key, index);
  }

  template <std::size_t I> static bool tree_field(TreeReader& r, const nlohmann::json& v, void* record) {
    return read_kind(r, v, static_cast<T*>(record)->*(std::get<I>(fields()).member));
  }
  template <std::size_t I> static bool text_field(TextReader& r, void* record) {
    return read_kind(r, static_cast<T*>(record)->*(std::get<I>(fields()).member));
  }

  static const TreeFieldReader* tree_readers() {
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<TreeFieldReader, sizeof...(I)>{&tree_field<I>...};
    }
    (std::make_index_sequence<field_count>{});
    return readers.data();
  }
  static const TextFieldReader* text_readers() {
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<TextFieldReader, sizeof...(I)>{&text_field<I>...};
    }
    (std::make_index_sequence<field_count>{});
    return readers.data();
  }
};

// The visiting loops (read.cpp). `skip_key` is the tag key of a tagged family, which no variant field takes.
bool tree_record_entries(TreeReader& r, const nlohmann::json& object, void* record, const RecordTable& table,
                         const TreeFieldReader* readers, std::string_view skip_key);
bool tree_record(TreeReader& r, const nlohmann::json& v, void* record, const RecordTable& table,
                 const TreeFieldReader* readers);
bool text_record_entries(TextReader& r, void* record, const RecordTable& table, const TextFieldReader* readers,
                         std::string_view skip_key);
bool text_record(TextReader& r, void* record, const RecordTable& table, const TextFieldReader* readers);

// ================================ value tree ================================================================

template <class T, std::size_t... I>
bool tree_variant(TreeReader& r, const nlohmann::json& object, T& out, std::size_t index, std::string_view tag,
                  std::index_sequence<I...>) {
  bool ok = true;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using Alt = std::variant_alternative_t<K, tagged_variant_t<T>>;
    auto& alt = out.template emplace<K>();
    if constexpr (!UnitVariant<Alt>)
      ok = tree_record_entries(r, object, &alt, Table<Alt>::table(), Table<Alt>::tree_readers(), tag);
  };
  (void)((index == I ? (one(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  return ok;
}

template <class T> bool tree_tagged(TreeReader& r, const nlohmann::json& v, T& out) {
  if (!v.is_object())
    return tree_invalid_type(r, v, "internally tagged enum " + std::string(T::json_name));
  const auto it = v.find(T::json_tag);
  if (it == v.end())
    return r.fail("missing field `" + std::string(T::json_tag) + "`");
  constexpr std::size_t count = std::variant_size_v<tagged_variant_t<T>>;
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(T::json_tags)>> == count,
                "one tag text per alternative");
  const int index = tree_tag(r, *it, T::json_tags.data(), count, tagged_catch_all<T>());
  if (index < 0)
    return false;
  const bool saved = r.content_mode;
  r.content_mode = true;
  const bool ok =
      tree_variant(r, v, out, static_cast<std::size_t>(index), T::json_tag, std::make_index_sequence<count>{});
  r.content_mode = saved;
  return ok;
}

template <class E> bool tree_enum_kind(TreeReader& r, const nlohmann::json& v, E& out) {
  static constexpr auto table = json_enum(E{});
  static constexpr auto names = [] {
    std::array<std::string_view, table.entries.size()> n{};
    for (std::size_t i = 0; i < n.size(); ++i)
      n[i] = table.entries[i].first;
    return n;
  }();
  const int index = tree_enum(r, v, names.data(), names.size(), table.catch_all);
  if (index < 0)
    return false;
  out = table.entries[static_cast<std::size_t>(index)].second;
  return true;
}

template <class X> bool read_kind(TreeReader& r, const nlohmann::json& v, X& out) {
  if constexpr (std::is_same_v<X, std::string>) {
    return tree_string(r, v, out);
  } else if constexpr (std::is_same_v<X, bool>) {
    return tree_bool(r, v, out);
  } else if constexpr (std::is_same_v<X, nlohmann::json>) {
    if (r.take)
      out = std::move(taken(v));
    else
      out = v;
    return true;
  } else if constexpr (std::is_same_v<X, ThinkingLevel>) {
    return tree_thinking_level(r, v, out);
  } else if constexpr (std::is_same_v<X, ThinkingSummaries>) {
    return tree_thinking_summaries(r, v, out);
  } else if constexpr (std::is_integral_v<X> && std::is_unsigned_v<X>) {
    std::uint64_t value = 0;
    const std::string_view name = sizeof(X) == 8 ? r.u64_name : integer_name<X>();
    if (!tree_unsigned(r, v, value, std::numeric_limits<X>::max(), name))
      return false;
    out = static_cast<X>(value);
    return true;
  } else if constexpr (std::is_integral_v<X>) {
    std::int64_t value = 0;
    if (!tree_signed(r, v, value, std::numeric_limits<X>::min(), std::numeric_limits<X>::max(), integer_name<X>()))
      return false;
    out = static_cast<X>(value);
    return true;
  } else if constexpr (std::is_floating_point_v<X>) {
    double value = 0;
    if (!tree_double(r, v, value, sizeof(X) == 4 ? "f32" : "f64"))
      return false;
    out = static_cast<X>(value);
    return true;
  } else if constexpr (is_optional<X>::value) {
    if (v.is_null()) {
      out = std::nullopt;
      return true;
    }
    return read_kind(r, v, out.emplace());
  } else if constexpr (is_vector<X>::value) {
    if (!v.is_array())
      return tree_invalid_type(r, v, "a sequence");
    X values;
    values.reserve(v.size());
    for (const auto& element : v) {
      if constexpr (std::is_same_v<typename X::value_type, bool>) {
        bool item = false;
        if (!read_kind(r, element, item))
          return false;
        values.push_back(item);
      } else if (!read_kind(r, element, values.emplace_back())) {
        return false;
      }
      if (r.take)
        taken(element) = nullptr;
    }
    out = std::move(values);
    return true;
  } else if constexpr (is_string_map<X>::value) {
    if (!v.is_object())
      return tree_invalid_type(r, v, "a map");
    X values;
    for (const auto& [key, element] : v.items()) {
      if (!read_kind(r, element, values[key]))
        return false;
    }
    out = std::move(values);
    return true;
  } else if constexpr (TaggedType<X>) {
    return tree_tagged(r, v, out);
  } else if constexpr (RecordType<X>) {
    return tree_record(r, v, &out, Table<X>::table(), Table<X>::tree_readers());
  } else if constexpr (EnumType<X>) {
    return tree_enum_kind(r, v, out);
  } else {
    static_assert(sizeof(X) == 0, "no JSON reading for this type");
    return false;
  }
}

// ================================ JSON text ================================================================

template <class T, std::size_t... I>
bool text_variant(TextReader& r, T& out, std::size_t index, std::string_view tag, std::index_sequence<I...>) {
  bool ok = true;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using Alt = std::variant_alternative_t<K, tagged_variant_t<T>>;
    auto& alt = out.template emplace<K>();
    if constexpr (!UnitVariant<Alt>)
      ok = text_record_entries(r, &alt, Table<Alt>::table(), Table<Alt>::text_readers(), tag);
  };
  (void)((index == I ? (one(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  return ok;
}

// A tagged record from text is read twice: first the whole object is checked and its tag found, then its entries
// are read again as the chosen variant. Failures of the second pass carry no place of their own: they take the
// place where the enclosing value ends, as failures of buffered entries do.
template <class T> bool text_tagged(TextReader& r, T& out) {
  const std::string expected = "internally tagged enum " + std::string(T::json_name);
  const int p = r.skip_ws();
  if (p < 0)
    return r.peek_error("EOF while parsing a value");
  if (p != '{')
    return r.invalid_type(expected);
  if (!r.enter())
    return false;
  r.eat();
  const std::size_t start = r.offset();
  constexpr std::size_t count = std::variant_size_v<tagged_variant_t<T>>;
  int index = -1;
  bool ok = true;
  bool first = true;
  for (;;) {
    std::string_view key;
    const int step = r.map_next_key(first, key);
    if (step < 0) {
      ok = false;
      break;
    }
    if (step == 0)
      break;
    if (key == T::json_tag) {
      if (index >= 0) {
        ok = r.data_error("duplicate field `" + std::string(T::json_tag) + "`");
        break;
      }
      if (!r.map_colon()) {
        ok = false;
        break;
      }
      index = text_tag_value(r, T::json_tags.data(), count, tagged_catch_all<T>());
      if (index < 0) {
        ok = false;
        break;
      }
    } else if (!r.map_colon() || !r.validate_value()) {
      ok = false;
      break;
    }
  }
  r.leave();
  if (ok)
    ok = r.end_map();
  else if (!r.has_position())
    r.end_map_after_failure();
  if (ok && index < 0)
    ok = r.data_error("missing field `" + std::string(T::json_tag) + "`");
  if (!ok) {
    r.fix_position();
    return false;
  }
  const std::size_t end = r.offset();
  r.seek(start);
  const bool saved = r.content_mode;
  r.content_mode = true;
  ok = text_variant(r, out, static_cast<std::size_t>(index), T::json_tag, std::make_index_sequence<count>{});
  r.content_mode = saved;
  if (!ok) {
    r.drop_position();
    r.seek(end);
    return false;
  }
  r.seek(end);
  return true;
}

template <class E> bool text_enum_kind(TextReader& r, E& out) {
  static constexpr auto table = json_enum(E{});
  if (r.content_mode) {
    // Buffered entries read an enumeration as a value tree does.
    nlohmann::json value;
    if (!r.parse_any(value))
      return false;
    TreeReader tree;
    tree.content_mode = true;
    if (!tree_enum_kind(tree, value, out))
      return r.data_error(std::move(tree.error));
    return true;
  }
  static constexpr auto names = [] {
    std::array<std::string_view, table.entries.size()> n{};
    for (std::size_t i = 0; i < n.size(); ++i)
      n[i] = table.entries[i].first;
    return n;
  }();
  const int index = text_enum(r, names.data(), names.size(), table.catch_all);
  if (index < 0)
    return false;
  out = table.entries[static_cast<std::size_t>(index)].second;
  return true;
}

template <class X> bool read_kind(TextReader& r, X& out) {
  if constexpr (std::is_same_v<X, std::string>) {
    return text_string(r, out);
  } else if constexpr (std::is_same_v<X, bool>) {
    return text_bool(r, out);
  } else if constexpr (std::is_same_v<X, nlohmann::json>) {
    return r.parse_any(out);
  } else if constexpr (std::is_same_v<X, ThinkingLevel>) {
    return text_thinking_level(r, out);
  } else if constexpr (std::is_same_v<X, ThinkingSummaries>) {
    return text_thinking_summaries(r, out);
  } else if constexpr (std::is_integral_v<X> && std::is_unsigned_v<X>) {
    std::uint64_t value = 0;
    const std::string_view name = sizeof(X) == 8 ? r.u64_name : integer_name<X>();
    if (!text_unsigned(r, value, std::numeric_limits<X>::max(), name))
      return false;
    out = static_cast<X>(value);
    return true;
  } else if constexpr (std::is_integral_v<X>) {
    std::int64_t value = 0;
    if (!text_signed(r, value, std::numeric_limits<X>::min(), std::numeric_limits<X>::max(), integer_name<X>()))
      return false;
    out = static_cast<X>(value);
    return true;
  } else if constexpr (std::is_floating_point_v<X>) {
    double value = 0;
    if (!text_double(r, value, sizeof(X) == 4 ? "f32" : "f64"))
      return false;
    out = static_cast<X>(value);
    return true;
  } else if constexpr (is_optional<X>::value) {
    if (r.skip_ws() == 'n') {
      r.eat();
      if (!r.parse_ident("ull"))
        return false;
      out = std::nullopt;
      return true;
    }
    return read_kind(r, out.emplace());
  } else if constexpr (is_vector<X>::value || is_string_map<X>::value) {
    constexpr bool sequence = is_vector<X>::value;
    const int p = r.skip_ws();
    if (p < 0)
      return r.peek_error("EOF while parsing a value");
    if (p != (sequence ? '[' : '{'))
      return r.invalid_type(sequence ? "a sequence" : "a map");
    if (!r.enter())
      return false;
    r.eat();
    X values;
    bool ok = true;
    bool first = true;
    for (;;) {
      if constexpr (sequence) {
        const int step = r.seq_next(first);
        if (step <= 0) {
          ok = step == 0;
          break;
        }
        bool read = false;
        if constexpr (std::is_same_v<typename X::value_type, bool>) {
          bool item = false;
          read = read_kind(r, item);
          values.push_back(item);
        } else {
          read = read_kind(r, values.emplace_back());
        }
        if (!read) {
          ok = false;
          break;
        }
      } else {
        std::string_view key_view;
        const int step = r.map_next_key(first, key_view);
        if (step <= 0) {
          ok = step == 0;
          break;
        }
        std::string key(key_view);
        typename X::mapped_type value{};
        if (!r.map_colon() || !read_kind(r, value)) {
          ok = false;
          break;
        }
        values.insert_or_assign(std::move(key), std::move(value));
      }
    }
    r.leave();
    if (ok) {
      if (!(sequence ? r.end_seq() : r.end_map()))
        return false;
      out = std::move(values);
      return true;
    }
    if (!r.has_position()) {
      if (sequence)
        r.end_seq_after_failure();
      else
        r.end_map_after_failure();
      r.fix_position();
    }
    return false;
  } else if constexpr (TaggedType<X>) {
    return text_tagged(r, out);
  } else if constexpr (RecordType<X>) {
    return text_record(r, &out, Table<X>::table(), Table<X>::text_readers());
  } else if constexpr (EnumType<X>) {
    return text_enum_kind(r, out);
  } else {
    static_assert(sizeof(X) == 0, "no JSON reading for this type");
    return false;
  }
}

} // namespace detail

namespace detail {

template <class T> Result<T> read_tree(const nlohmann::json& value, bool take) {
  TreeReader reader;
  reader.take = take;
  T out{};
  if (!read_kind(reader, value, out))
    return fail_text(std::move(reader.error));
  return out;
}

} // namespace detail

// Reads any supported kind from a value tree (command and tool-call arguments). The failure text has no position.
template <class T> Result<T> read_value(const nlohmann::json& value) {
  return detail::read_tree<T>(value, false);
}

// Reads as read_value does, with the same failures, but takes the tree's texts and values instead of copying them:
// `value` is left hollow (its lists hold nulls in place of the elements read) whether the read succeeds or not.
template <class T> Result<T> take_value(nlohmann::json& value) {
  return detail::read_tree<T>(value, true);
}

// Reads any supported kind from a complete JSON text (files, service replies); only whitespace may follow the
// value. Failure texts end with " at line {line} column {column}".
template <class T> Result<T> read_text(std::string_view text) {
  detail::TextReader reader(text);
  T out{};
  if (!detail::read_kind(reader, out))
    return fail_text(reader.error_text());
  if (reader.skip_ws() >= 0) {
    reader.peek_error("trailing characters");
    return fail_text(reader.error_text());
  }
  return out;
}

} // namespace morvane::json
