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

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
};

std::string describe_value(const nlohmann::json& value);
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

template <class T> struct RecordInfo {
  using Fields = decltype(T::json_fields());
  static constexpr std::size_t entries = std::tuple_size_v<Fields>;
  static constexpr bool has_remainder = [] {
    if constexpr (entries == 0)
      return false;
    else
      return is_remainder<std::tuple_element_t<entries - 1, Fields>>::value;
  }();
  static constexpr std::size_t field_count = has_remainder ? entries - 1 : entries;

  static const Fields& fields() {
    static const Fields table = T::json_fields();
    return table;
  }

  struct Key {
    std::string_view text;
    std::size_t index;
  };

  static const std::vector<Key>& keys() {
    static const std::vector<Key> table = [] {
      std::vector<Key> out;
      collect(out, std::make_index_sequence<field_count>{});
      return out;
    }();
    return table;
  }

  template <std::size_t... I> static void collect(std::vector<Key>& out, std::index_sequence<I...>) {
    const Fields& f = fields();
    ((out.push_back(Key{std::get<I>(f).key, I}),
      std::get<I>(f).alias_key.empty() ? void() : out.push_back(Key{std::get<I>(f).alias_key, I})),
     ...);
  }

  // The field whose key or alias is `key`, or -1.
  static int find(std::string_view key) {
    for (const Key& k : keys())
      if (k.text.size() == key.size() && k.text == key)
        return static_cast<int>(k.index);
    return -1;
  }

  static std::string expected() { return "struct " + std::string(T::json_name); }
  static std::string expected_positional() {
    return expected() + " with " + std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
  }
};

// Calls f(field) for the field at run-time index `index`.
template <class Tuple, class F, std::size_t... I>
bool with_field(const Tuple& fields, std::size_t index, F&& f, std::index_sequence<I...>) {
  bool result = false;
  (void)((index == I ? (result = f(std::get<I>(fields)), true) : false) || ...);
  return result;
}

// Applies the outcome of an unset field after the last entry: the default, absence, or the missing-field failure.
template <class T, class FieldT> bool finish_field(T& out, const FieldT& f, std::string& failure) {
  using M = typename FieldT::member_type;
  if (f.is_defaulted) {
    if (!f.use_initializer)
      out.*(f.member) = *f.default_value;
    return true;
  }
  if constexpr (is_optional<M>::value) {
    out.*(f.member) = std::nullopt;
    return true;
  } else {
    failure = "missing field `" + std::string(f.key) + "`";
    return false;
  }
}

template <class T, std::size_t... I>
bool finish_record(T& out, const bool* set, std::string& failure, std::index_sequence<I...>) {
  const auto& fields = RecordInfo<T>::fields();
  bool ok = true;
  (void)((set[I] || (ok = finish_field(out, std::get<I>(fields), failure))) && ...);
  return ok;
}

// For a short positional array: fields from `from` on take their defaults or absence when the record allows it;
// a required one fails.
template <class T, std::size_t... I>
bool finish_short(T& out, std::size_t from, std::string& failure, std::index_sequence<I...>) {
  const auto& fields = RecordInfo<T>::fields();
  bool ok = true;
  (void)(((I < from) || (ok = finish_field(out, std::get<I>(fields), failure))) && ...);
  return ok;
}

// ================================ value tree ================================================================

template <class X> bool read_kind(TreeReader& r, const nlohmann::json& v, X& out);

template <class T>
bool tree_record_entries(TreeReader& r, const nlohmann::json& object, T& out, std::string_view skip_key) {
  using Info = RecordInfo<T>;
  const auto& fields = Info::fields();
  bool set[Info::field_count + 1] = {};
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Not a structured binding: lambdas below capture these.
    const std::string& key = it.key();
    const nlohmann::json& value = it.value();
    if (!skip_key.empty() && key == skip_key)
      continue;
    const int index = Info::find(key);
    if (index >= 0) {
      if (set[index]) {
        std::string_view name;
        with_field(
            fields, static_cast<std::size_t>(index),
            [&](const auto& f) {
              name = f.key;
              return true;
            },
            std::make_index_sequence<Info::field_count>{});
        return r.fail("duplicate field `" + std::string(name) + "`");
      }
      const bool ok = with_field(
          fields, static_cast<std::size_t>(index),
          [&](const auto& f) {
            r.u64_name = f.is_usize ? "usize" : "u64";
            return read_kind(r, value, out.*(f.member));
          },
          std::make_index_sequence<Info::field_count>{});
      if (!ok)
        return false;
      set[index] = true;
    } else if constexpr (Info::has_remainder) {
      (out.*(std::get<Info::entries - 1>(fields).member)).insert_or_assign(key, value);
    }
  }
  std::string failure;
  if (!finish_record(out, set, failure, std::make_index_sequence<Info::field_count>{}))
    return r.fail(std::move(failure));
  return true;
}

template <class T> bool tree_record(TreeReader& r, const nlohmann::json& v, T& out) {
  using Info = RecordInfo<T>;
  if (v.is_object())
    return tree_record_entries(r, v, out, {});
  if (!v.is_array() || Info::has_remainder)
    return tree_invalid_type(r, v, Info::expected());
  const auto& array = v.get_ref<const nlohmann::json::array_t&>();
  const auto& fields = Info::fields();
  std::size_t index = 0;
  bool ok = true;
  std::string failure;
  auto read_one = [&](const auto& f) {
    if (index < array.size()) {
      r.u64_name = f.is_usize ? "usize" : "u64";
      ok = read_kind(r, array[index], out.*(f.member));
    } else if (short_array_defaults<T>()) {
      if (!finish_field(out, f, failure))
        ok = r.fail("invalid length " + std::to_string(array.size()) + ", expected " + Info::expected_positional());
    } else {
      ok = r.fail("invalid length " + std::to_string(array.size()) + ", expected " + Info::expected_positional());
    }
    ++index;
    return ok;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(read_one(std::get<I>(fields)) && ...);
  }
  (std::make_index_sequence<Info::field_count>{});
  if (!ok)
    return false;
  if (array.size() > Info::field_count) {
    if (r.content_mode)
      return r.fail("invalid length " + std::to_string(array.size()) + ", expected " +
                    elements_in_sequence(Info::field_count));
    return r.fail("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
  }
  return true;
}

template <class T, std::size_t... I>
bool tree_variant(TreeReader& r, const nlohmann::json& object, T& out, std::size_t index, std::string_view tag,
                  std::index_sequence<I...>) {
  bool ok = true;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using Alt = std::variant_alternative_t<K, tagged_variant_t<T>>;
    auto& alt = out.template emplace<K>();
    if constexpr (!UnitVariant<Alt>)
      ok = tree_record_entries(r, object, alt, tag);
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
      if (!read_kind(r, element, values.emplace_back()))
        return false;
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
    return tree_record(r, v, out);
  } else if constexpr (EnumType<X>) {
    return tree_enum_kind(r, v, out);
  } else {
    static_assert(sizeof(X) == 0, "no JSON reading for this type");
    return false;
  }
}

// ================================ JSON text ================================================================

template <class X> bool read_kind(TextReader& r, X& out);

template <class T> bool text_record_entries(TextReader& r, T& out, std::string_view skip_key) {
  using Info = RecordInfo<T>;
  const auto& fields = Info::fields();
  bool set[Info::field_count + 1] = {};
  bool first = true;
  for (;;) {
    std::string_view key;
    const int step = r.map_next_key(first, key);
    if (step < 0)
      return false;
    if (step == 0)
      break;
    if (!skip_key.empty() && key == skip_key) {
      if (!r.map_colon() || !r.ignore_value())
        return false;
      continue;
    }
    const int index = Info::find(key);
    if (index >= 0) {
      if (set[index]) {
        std::string_view name;
        with_field(
            fields, static_cast<std::size_t>(index),
            [&](const auto& f) {
              name = f.key;
              return true;
            },
            std::make_index_sequence<Info::field_count>{});
        return r.data_error("duplicate field `" + std::string(name) + "`");
      }
      if (!r.map_colon())
        return false;
      const bool ok = with_field(
          fields, static_cast<std::size_t>(index),
          [&](const auto& f) {
            const std::string_view saved = r.u64_name;
            r.u64_name = f.is_usize ? "usize" : "u64";
            const bool read = read_kind(r, out.*(f.member));
            r.u64_name = saved;
            return read;
          },
          std::make_index_sequence<Info::field_count>{});
      if (!ok)
        return false;
      set[index] = true;
    } else if constexpr (Info::has_remainder) {
      std::string name(key);
      nlohmann::json value;
      if (!r.map_colon() || !r.parse_any(value))
        return false;
      (out.*(std::get<Info::entries - 1>(fields).member)).insert_or_assign(std::move(name), std::move(value));
    } else {
      if (!r.map_colon() || !r.ignore_value())
        return false;
    }
  }
  std::string failure;
  if (!finish_record(out, set, failure, std::make_index_sequence<Info::field_count>{}))
    return r.data_error(std::move(failure));
  return true;
}

template <class T> bool text_record_positional(TextReader& r, T& out) {
  using Info = RecordInfo<T>;
  const auto& fields = Info::fields();
  bool first = true;
  std::size_t found = 0;
  bool ended = false;
  bool ok = true;
  std::string failure;
  auto read_one = [&](const auto& f) {
    if (!ended) {
      const int step = r.seq_next(first);
      if (step < 0)
        return ok = false;
      if (step == 1) {
        const std::string_view saved = r.u64_name;
        r.u64_name = f.is_usize ? "usize" : "u64";
        ok = read_kind(r, out.*(f.member));
        r.u64_name = saved;
        ++found;
        return ok;
      }
      ended = true;
    }
    if (!short_array_defaults<T>() || !finish_field(out, f, failure))
      ok = r.data_error("invalid length " + std::to_string(found) + ", expected " + Info::expected_positional());
    return ok;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(read_one(std::get<I>(fields)) && ...);
  }
  (std::make_index_sequence<Info::field_count>{});
  if (!ok)
    return false;
  if (r.content_mode && !ended) {
    // Buffered entries report the surplus by count, as a value tree does.
    std::size_t surplus = 0;
    while (true) {
      const int step = r.seq_next(first);
      if (step < 0)
        return false;
      if (step == 0)
        break;
      if (!r.ignore_value())
        return false;
      ++surplus;
    }
    if (surplus > 0)
      return r.data_error("invalid length " + std::to_string(found + surplus) + ", expected " +
                          elements_in_sequence(found));
  }
  return true;
}

template <class T> bool text_record(TextReader& r, T& out) {
  using Info = RecordInfo<T>;
  const int form = text_open_record(r, Info::expected(), !Info::has_remainder);
  if (form == 0)
    return false;
  const bool ok = form == 1 ? text_record_positional(r, out) : text_record_entries(r, out, {});
  r.leave();
  if (ok)
    return form == 1 ? r.end_seq() : r.end_map();
  if (!r.has_position()) {
    if (form == 1)
      r.end_seq_after_failure();
    else
      r.end_map_after_failure();
    r.fix_position();
  }
  return false;
}

template <class T, std::size_t... I>
bool text_variant(TextReader& r, T& out, std::size_t index, std::string_view tag, std::index_sequence<I...>) {
  bool ok = true;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using Alt = std::variant_alternative_t<K, tagged_variant_t<T>>;
    auto& alt = out.template emplace<K>();
    if constexpr (!UnitVariant<Alt>)
      ok = text_record_entries(r, alt, tag);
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
        if (!read_kind(r, values.emplace_back())) {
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
    return text_record(r, out);
  } else if constexpr (EnumType<X>) {
    return text_enum_kind(r, out);
  } else {
    static_assert(sizeof(X) == 0, "no JSON reading for this type");
    return false;
  }
}

} // namespace detail

// Reads any supported kind from a value tree (command and tool-call arguments). The failure text has no position.
template <class T> Result<T> read_value(const nlohmann::json& value) {
  detail::TreeReader reader;
  T out{};
  if (!detail::read_kind(reader, value, out))
    return fail_text(std::move(reader.error));
  return out;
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
