// The loops that read a record's entries and elements, shared by every record table.

#include <cstdint>

#include "json/read.hpp"

namespace morvane::json::detail {

namespace {

// Sets the u64 name for one field's value and restores it afterwards.
class FieldScope {
public:
  // The scope keeps a reference to the reader's u64_name rather than to the reader, so one class
  // serves both the tree and the text reader. The reader must outlive the scope.
  template <class Reader>
  FieldScope(Reader& reader, const FieldInfo& field) : name_(reader.u64_name), saved_(reader.u64_name) {
    // The plain name is set as well, not just "usize": a u64 field of a nested record would
    // otherwise be reported under the name its enclosing field had chosen.
    reader.u64_name = field.usize ? "usize" : "u64";
  }
  // Runs on the early failure returns too. Nested scopes end in reverse order, so each one puts
  // back the name its enclosing field was using.
  ~FieldScope() { name_ = saved_; }
  FieldScope(const FieldScope&) = delete;
  FieldScope& operator=(const FieldScope&) = delete;

private:
  std::string_view& name_;
  std::string_view saved_;
};

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// After the last entry: every unset field in declaration order takes its default or absence, or fails.
bool finish_fields(void* record, const RecordTable& table, std::uint64_t set, std::string& failure) {
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    // Bit i of `set` stands for table.fields[i], which is why a record may have at most 64 fields.
    if (set & (std::uint64_t{1} << i))
      continue;
    // finish returns false for a field that has neither a default nor an absent state; the first
    // such field in declaration order is the one named.
    if (!table.fields[i].finish(record)) {
      failure = missing_field(table.fields[i].key);
      return false;
    }
  }
  return true;
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

} // namespace

// --- value tree ----------------------------------------------------------------------------------------------------

bool tree_record_entries(TreeReader& r, const nlohmann::json& object, void* record, const RecordTable& table,
                         const TreeFieldReader* readers, std::string_view skip_key) {
  // One bit per field already read; finish_fields uses the gaps to fill in defaults.
  std::uint64_t set = 0;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    // Lets a caller pass over a key it handles itself, such as a family's tag. An empty skip_key
    // turns the test off.
    if (!skip_key.empty() && key == skip_key)
      continue;
    const int index = table.find(key);
    // A key that matches no field goes to the remainder if the table has one and is otherwise
    // ignored.
    if (index >= 0) {
      const std::uint64_t bit = std::uint64_t{1} << index;
      // The keys of a tree object are unique, so this catches a field given under both its key and
      // its alias, such as "maxBytes" together with "max_bytes".
      if (set & bit)
        return r.fail(duplicate_field(table.fields[static_cast<std::size_t>(index)].key));
      FieldScope scope(r, table.fields[static_cast<std::size_t>(index)]);
      if (!readers[index](r, it.value(), record))
        return false;
      set |= bit;
    } else if (table.remainder) {
      // With take set the value is moved out of the tree instead of copied, so the caller must not
      // use that entry again.
      if (r.take)
        table.remainder(record).insert_or_assign(key, std::move(taken(it.value())));
      else
        table.remainder(record).insert_or_assign(key, it.value());
    }
  }
  std::string failure;
  if (!finish_fields(record, table, set, failure))
    return r.fail(std::move(failure));
  return true;
}

// An object is read by key and an array by position. A record with a remainder refuses the array,
// because its extra members would have no keys.
bool tree_record(TreeReader& r, const nlohmann::json& v, void* record, const RecordTable& table,
                 const TreeFieldReader* readers) {
  if (v.is_object())
    return tree_record_entries(r, v, record, table, readers, {});
  if (!v.is_array() || table.remainder)
    return tree_invalid_type(r, v, table.expected);
  const auto& array = v.get_ref<const nlohmann::json::array_t&>();
  const std::size_t count = table.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Elements pair with fields by index. Once the array runs out, the remaining fields are
    // finished as if absent, but only if the table allows short arrays.
    if (i < array.size()) {
      FieldScope scope(r, table.fields[i]);
      if (!readers[i](r, array[i], record))
        return false;
    } else if (!table.short_array_defaults || !table.fields[i].finish(record)) {
      return r.fail(invalid_length(array.size(), table.expected_positional));
    }
  }
  // Surplus is checked last, so a bad element among the known fields is reported before the wrong
  // length.
  if (array.size() > count) {
    if (r.content_mode)
      return r.fail(invalid_length(array.size(), elements_in_sequence(count)));
    return r.fail(invalid_length(array.size(), "fewer elements in array"));
  }
  return true;
}

// --- text ----------------------------------------------------------------------------------------------------------

bool text_record_entries(TextReader& r, void* record, const RecordTable& table, const TextFieldReader* readers,
                         std::string_view skip_key) {
  std::uint64_t set = 0;
  bool first = true;
  for (;;) {
    // The view may point into the reader's scratch buffer, so it is valid only until the next
    // string is decoded.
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
    const int index = table.find(key);
    if (index >= 0) {
      const std::uint64_t bit = std::uint64_t{1} << index;
      // Text can repeat a key literally, so this also catches plain duplicates. The failure comes
      // before the second value is read.
      if (set & bit)
        return r.data_error(duplicate_field(table.fields[static_cast<std::size_t>(index)].key));
      if (!r.map_colon())
        return false;
      FieldScope scope(r, table.fields[static_cast<std::size_t>(index)]);
      if (!readers[index](r, record))
        return false;
      set |= bit;
    } else if (table.remainder) {
      // The key is copied before parse_any, which may decode strings into the buffer behind the
      // view.
      std::string name(key);
      nlohmann::json value;
      if (!r.map_colon() || !r.parse_any(value))
        return false;
      table.remainder(record).insert_or_assign(std::move(name), std::move(value));
    } else if (!r.map_colon() || !r.ignore_value()) {
      return false;
    }
  }
  std::string failure;
  if (!finish_fields(record, table, set, failure))
    return r.data_error(std::move(failure));
  return true;
}

namespace {

// Reads elements in field order and leaves the closing bracket for text_record to take through
// end_seq.
bool text_record_positional(TextReader& r, void* record, const RecordTable& table, const TextFieldReader* readers) {
  bool first = true;
  std::size_t found = 0;
  bool ended = false;
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (!ended) {
      const int step = r.seq_next(first);
      if (step < 0)
        return false;
      if (step == 1) {
        FieldScope scope(r, table.fields[i]);
        if (!readers[i](r, record))
          return false;
        ++found;
        continue;
      }
      // From here on seq_next is not called again; the remaining fields take their defaults or
      // fail with the number of elements found.
      ended = true;
    }
    if (!table.short_array_defaults || !table.fields[i].finish(record))
      return r.data_error(invalid_length(found, table.expected_positional));
  }
  // Outside content mode surplus elements are left unread, and end_seq then reports them as
  // trailing characters.
  if (r.content_mode && !ended) {
    // Buffered entries report the surplus by count, as a value tree does.
    std::size_t surplus = 0;
    for (;;) {
      const int step = r.seq_next(first);
      if (step < 0)
        return false;
      if (step == 0)
        break;
      if (!r.ignore_value())
        return false;
      ++surplus;
    }
    // With two fields and four elements, found is 2 and surplus is 2, so the text says length 4.
    if (surplus > 0)
      return r.data_error(invalid_length(found + surplus, elements_in_sequence(found)));
  }
  return true;
}

} // namespace

bool text_record(TextReader& r, void* record, const RecordTable& table, const TextFieldReader* readers) {
  // The last argument permits the array form, which a record with a remainder does not have. The
  // result is 0 for failure, 1 for an array and otherwise an object.
  const int form = text_open_record(r, table.expected, table.remainder == nullptr);
  if (form == 0)
    return false;
  const bool ok = form == 1 ? text_record_positional(r, record, table, readers)
                            : text_record_entries(r, record, table, readers, {});
  // Called on success and failure alike, so the nesting taken when the record was opened is given
  // back.
  r.leave();
  if (ok)
    return form == 1 ? r.end_seq() : r.end_map();
  // A failure about the data has no position yet. The cursor first moves past a directly following
  // closing bracket, and the position is then fixed there; syntax failures keep the place they
  // already recorded.
  if (!r.has_position()) {
    if (form == 1)
      r.end_seq_after_failure();
    else
      r.end_map_after_failure();
    r.fix_position();
  }
  return false;
}

} // namespace morvane::json::detail
