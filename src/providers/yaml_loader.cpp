/*
 * Turns the built-in YAML documents into the provider list, the override table and the model
 * registry. Text goes through the yaml-cpp event parser into a flat node array; the read overloads
 * walk that array as Node views and fill plain YAML records, which the *_from_yaml functions turn
 * into the catalog's types. A Reader carries the failure text, and the readers return false as
 * soon as something fails. A document that fails is logged and left out while the others load.
 * load_providers and load_registry each do their work once, on the first call, and keep the
 * result.
 */
#include "providers/yaml_loader.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <istream>
#include <streambuf>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "core/text.hpp"
#include "logging/log.hpp"

namespace morvane::providers::yaml_loader {

namespace {

constexpr std::string_view kLogTarget = "app_lib::commands::providers::yaml_loader";

// --- the document tree -----------------------------------------------------------------------------------------

// A document read through the parser's events into one flat array: far fewer allocations than the library's own
// node graph, which matters because the catalog is read on the first lookup of a running program.
struct TreeNode {
  enum class Kind : std::uint8_t { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  // A plain (unquoted, untagged) scalar: only these are numbers, booleans or null.
  bool plain = false;
  YAML::Mark mark;
  std::string text;
  // A map's children alternate key, value.
  std::vector<std::uint32_t> children;
};

// Children are indexes, not pointers, because the array moves as it grows. "a: [1, 2]" gives node
// 0 the map, 1 the key, 2 the sequence, 3 and 4 its items; node 0 then has children {1, 2} and
// node 2 has {3, 4}. The first node added is the root, which read_document relies on.
class TreeBuilder : public YAML::EventHandler {
public:
  explicit TreeBuilder(std::vector<TreeNode>& nodes) : nodes_(nodes) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(TreeNode::Kind::Null, mark, anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An alias adds the index of the anchored node as one more child, without a copy, so a node
    // can have several parents.
    if (anchor < anchors_.size())
      attach(anchors_[anchor]);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    const std::uint32_t index = add(TreeNode::Kind::Scalar, mark, anchor);
    // The parser gives the tag "?" to a plain scalar and "!" to a quoted one; the event carries no
    // other sign of the quotes.
    nodes_[index].plain = tag == "?";
    nodes_[index].text = value;
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // add() runs before the push, so the new sequence is attached to its parent and not to itself.
    open_.push_back(add(TreeNode::Kind::Sequence, mark, anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back(add(TreeNode::Kind::Map, mark, anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

private:
  std::uint32_t add(TreeNode::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(TreeNode{kind, false, mark, {}, {}});
    attach(index);
    if (anchor != YAML::NullAnchor) {
      // Anchor ids serve as positions: id 2 in an empty table makes it three slots long, and slot
      // 0 stays unused since 0 means no anchor.
      if (anchors_.size() <= anchor)
        anchors_.resize(anchor + 1);
      anchors_[anchor] = index;
    }
    return index;
  }
  void attach(std::uint32_t index) {
    // With no open container the node is the root and has no parent.
    if (!open_.empty())
      nodes_[open_.back()].children.push_back(index);
  }

  std::vector<TreeNode>& nodes_;
  std::vector<std::uint32_t> open_;
  std::vector<std::uint32_t> anchors_;
};

// A view of one node of a document tree.
class Node {
public:
  // Keeps pointers into the array, so no node may be added once a view exists; read_document
  // finishes the tree first.
  Node(const std::vector<TreeNode>& nodes, std::uint32_t index) : nodes_(&nodes), node_(&nodes[index]) {}

  bool IsNull() const { return node_->kind == TreeNode::Kind::Null; }
  bool IsScalar() const { return node_->kind == TreeNode::Kind::Scalar; }
  bool IsSequence() const { return node_->kind == TreeNode::Kind::Sequence; }
  bool IsMap() const { return node_->kind == TreeNode::Kind::Map; }
  bool plain() const { return node_->plain; }
  const std::string& Scalar() const { return node_->text; }
  const YAML::Mark& Mark() const { return node_->mark; }
  // A map counts keys and values separately: two entries give 4.
  std::size_t size() const { return node_->children.size(); }
  // The i-th element of a sequence, or the i-th entry of a map (keys and values alternating).
  Node child(std::size_t i) const { return Node(*nodes_, node_->children[i]); }

private:
  const std::vector<TreeNode>* nodes_;
  const TreeNode* node_;
};

// Reads one YAML document straight from the text, without copying it into a stream.
class TextBuffer : public std::streambuf {
public:
  explicit TextBuffer(std::string_view text) {
    // setg wants a non-const pointer, but only the read area is set and nothing writes through it.
    // The text is borrowed and must outlive the buffer; past its last byte the base class reports
    // end of file.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// --- reading YAML values --------------------------------------------------------------------------------------

// Where a value sits in its document, rendered only when a failure needs it.
struct Path {
  // Each level points at the one above it, so a Path must not outlive its parent, nor the text
  // that its key views.
  const Path* parent = nullptr;
  std::string_view key{};
  std::size_t index = 0;
  bool is_index = false;

  Path child(std::string_view name) const { return Path{this, name, 0, false}; }
  Path item(std::size_t i) const { return Path{this, {}, i, true}; }

  // Parents come first: key "models", item 2, key "pricing" gives "models[2].pricing". The root
  // has neither key nor index and renders empty.
  std::string render() const {
    std::string out = parent ? parent->render() : std::string();
    if (is_index)
      out += fmt::format("[{}]", index);
    else if (!key.empty())
      out += out.empty() ? std::string(key) : "." + std::string(key);
    return out;
  }
};

struct Reader {
  std::string error;

  bool fail(const Path& path, const YAML::Mark& mark, std::string message) {
    const std::string where = path.render();
    error = where.empty() ? std::move(message) : where + ": " + message;
    // A negative line means that there is no position to show.
    if (mark.line >= 0)
      error += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
    return false;
  }
};

bool is_plain(const Node& node) {
  return node.plain();
}

// These six spellings are the whole set: "yes", "on" and "tRUE" stay text.
std::optional<bool> plain_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE")
    return true;
  if (text == "false" || text == "False" || text == "FALSE")
    return false;
  return std::nullopt;
}

// Decimal digits with an optional sign: "007" and "-0" pass, while "", "-", "0x10" and "1_000" do
// not. The size of the number is left to the caller.
bool is_integer_text(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+'))
    text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<double> plain_float(std::string_view text) {
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" || text == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF")
    return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN")
    return std::numeric_limits<double>::quiet_NaN();
  // Digits with at most one '.', an optional sign and an optional exponent; no hex, no words.
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+'))
    rest.remove_prefix(1);
  std::size_t digits = 0;
  std::size_t i = 0;
  bool dot = false;
  // Stops at the first character that cannot belong to the mantissa, such as an 'e' or a second
  // '.': "1.2.3" stops at its second '.' and is then refused.
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.' && !dot)
      dot = true;
    else
      break;
  }
  // Refuses ".", "-" and "e5", while ".5" and "5." have a digit and go on.
  if (digits == 0)
    return std::nullopt;
  if (i < rest.size()) {
    if (rest[i] != 'e' && rest[i] != 'E')
      return std::nullopt;
    std::string_view exponent = rest.substr(i + 1);
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+'))
      exponent.remove_prefix(1);
    if (exponent.empty() || !std::all_of(exponent.begin(), exponent.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  // from_chars takes a leading '-' but no '+'.
  std::string_view parse = text;
  if (!parse.empty() && parse[0] == '+')
    parse.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  if (end != parse.data() + parse.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::nullopt;
  return value;
}

// What a failure says was found.
std::string describe(const Node& node) {
  if (node.IsNull())
    return "unit value";
  if (node.IsSequence())
    return "a sequence";
  if (node.IsMap())
    return "a map";
  const std::string& text = node.Scalar();
  if (is_plain(node)) {
    if (plain_bool(text))
      return fmt::format("boolean `{}`", text);
    // Asked before plain_float, which accepts integer text too.
    if (is_integer_text(text))
      return fmt::format("integer `{}`", text);
    if (plain_float(text))
      return fmt::format("floating point `{}`", text);
  }
  return fmt::format("string \"{}\"", text);
}

// A plain yes where a boolean is read gives: invalid type: string "yes", expected a boolean. The
// path stands before it and the position after.
bool invalid_type(Reader& r, const Path& path, const Node& node, std::string_view expected) {
  return r.fail(path, node.Mark(), fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// Text: any scalar, plain or quoted.
bool read(Reader& r, const Path& path, const Node& node, std::string& out) {
  // Null is no scalar, so a key with nothing after it fails here instead of giving an empty text.
  // An unquoted 4 is kept as "4".
  if (!node.IsScalar())
    return invalid_type(r, path, node, "a string");
  out = node.Scalar();
  return true;
}

bool read(Reader& r, const Path& path, const Node& node, bool& out) {
  std::optional<bool> value;
  if (node.IsScalar() && is_plain(node))
    value = plain_bool(node.Scalar());
  if (!value)
    return invalid_type(r, path, node, "a boolean");
  out = *value;
  return true;
}

bool read(Reader& r, const Path& path, const Node& node, std::uint64_t& out) {
  if (!node.IsScalar() || !is_plain(node))
    return invalid_type(r, path, node, "u64");
  std::string_view text = node.Scalar();
  // Fractions and exponents are refused even for whole numbers: 8192 passes, 8192.0 and 8e3 do
  // not. Passing also proves that text[0] below exists.
  if (!is_integer_text(text))
    return invalid_type(r, path, node, "u64");
  if (text[0] == '-') {
    // "-0" is zero; any other negative number is out of range.
    if (text.find_first_not_of('0', 1) != std::string_view::npos)
      return r.fail(path, node.Mark(), fmt::format("invalid value: integer `{}`, expected u64", text));
    out = 0;
    return true;
  }
  if (text[0] == '+')
    text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Digits that exceed 64 bits end here: 18446744073709551615 is the last number that fits. The
  // message uses node.Scalar() because text may have lost its '+'.
  if (ec != std::errc() || end != text.data() + text.size())
    return r.fail(path, node.Mark(), fmt::format("invalid value: integer `{}`, expected u64", node.Scalar()));
  return true;
}

bool read(Reader& r, const Path& path, const Node& node, double& out) {
  std::optional<double> value;
  // Integer text passes too: 3 is read as 3.0.
  if (node.IsScalar() && is_plain(node))
    value = plain_float(node.Scalar());
  if (!value)
    return invalid_type(r, path, node, "f64");
  out = *value;
  return true;
}

// Optional values: null (and an absent key, which never reaches here) mean "not given".
template <class T> bool read(Reader& r, const Path& path, const Node& node, std::optional<T>& out) {
  if (node.IsNull()) {
    out.reset();
    return true;
  }
  // emplace() makes the value and the read fills it in place. The overload for T may stand further
  // down: Reader and Path belong to this namespace, so argument-dependent lookup finds it when the
  // template is instantiated.
  return read(r, path, node, out.emplace());
}

template <class T> bool read(Reader& r, const Path& path, const Node& node, std::vector<T>& out) {
  // Null is not an empty list and fails here; [] is one.
  if (!node.IsSequence())
    return invalid_type(r, path, node, "a sequence");
  out.clear();
  out.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    if (!read(r, path.item(i), node.child(i), out.emplace_back()))
      return false;
  }
  return true;
}

// A mapping from text to text; a name given twice keeps the later value (this is no record, so no duplicate error).
bool read(Reader& r, const Path& path, const Node& node, std::vector<std::pair<std::string, std::string>>& out) {
  // Being no template, this overload is preferred to the vector<T> one, which would ask for a
  // sequence.
  if (!node.IsMap())
    return invalid_type(r, path, node, "a map");
  out.clear();
  for (std::size_t i = 0; i + 1 < node.size(); i += 2) {
    std::string name;
    std::string value;
    if (!read(r, path, node.child(i), name))
      return false;
    // The path only views the name, so the name is moved out after this read.
    if (!read(r, path.child(name), node.child(i + 1), value))
      return false;
    // A linear search that keeps the first position with the last value: a: 1, b: 2, a: 3 gives a
    // = 3, then b = 2.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& pair) { return pair.first == name; });
    if (same != out.end())
      same->second = std::move(value);
    else
      out.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

// --- records ----------------------------------------------------------------------------------------------------

// The keys of one record, in declaration order, and which of them are required.
template <std::size_t N> struct RecordKeys {
  std::string_view name;
  std::array<std::string_view, N> keys;
  // Bit i belongs to keys[i].
  std::bitset<N> required;
};

// Visits each defined key of a record's mapping once, in document order; undefined keys are skipped with their
// values, a defined key met twice fails, and a required key never met fails after the visit.
template <std::size_t N, class Visit>
bool read_record(Reader& r, const Path& path, const Node& node, const RecordKeys<N>& record, Visit&& visit) {
  if (!node.IsMap())
    return invalid_type(r, path, node, fmt::format("struct {}", record.name));
  std::bitset<N> seen;
  for (std::size_t i = 0; i + 1 < node.size(); i += 2) {
    const Node key = node.child(i);
    if (!key.IsScalar())
      continue;
    const std::string& text = key.Scalar();
    const auto found = std::find(record.keys.begin(), record.keys.end(), text);
    // Unknown keys pass silently, a misspelt optional one included. The merge key "<<" is just
    // another unknown key, so its fields are not merged in.
    if (found == record.keys.end())
      continue;
    const auto index = static_cast<std::size_t>(found - record.keys.begin());
    if (seen[index])
      return r.fail(path, key.Mark(), fmt::format("duplicate field `{}`", text));
    // Set before the visit and whatever the value is: a required key with a null value counts as
    // met, so a non-optional field reports a wrong type and not a missing field.
    seen[index] = true;
    if (!visit(index, path.child(*found), node.child(i + 1)))
      return false;
  }
  // Reports the first gap in declaration order, at the position of the record as a whole.
  for (std::size_t i = 0; i < N; ++i) {
    if (record.required[i] && !seen[i])
      return r.fail(path, node.Mark(), fmt::format("missing field `{}`", record.keys[i]));
  }
  return true;
}

// A bitset text is read from the right: the two ones are bits 0 and 1, so input_per_million and
// output_per_million are required. The positions are also the case numbers of the read below; a
// key inserted in the middle shifts both.
const RecordKeys<9> kPricingKeys{"PricingYaml",
                                 {"input_per_million", "output_per_million", "cached_input_per_million",
                                  "cached_output_per_million", "currency", "long_context_input_per_million",
                                  "long_context_output_per_million", "long_context_cached_input_per_million",
                                  "long_context_threshold"},
                                 std::bitset<9>("000000011")};

bool read(Reader& r, const Path& path, const Node& node, PricingYaml& out) {
  // Set before the read, so a document without the key keeps it and one with the key replaces it.
  out.currency = default_currency();
  return read_record(r, path, node, kPricingKeys, [&](std::size_t key, const Path& at, const Node& value) {
    switch (key) {
    case 0:
      return read(r, at, value, out.input_per_million);
    case 1:
      return read(r, at, value, out.output_per_million);
    case 2:
      return read(r, at, value, out.cached_input_per_million);
    case 3:
      return read(r, at, value, out.cached_output_per_million);
    case 4:
      return read(r, at, value, out.currency);
    case 5:
      return read(r, at, value, out.long_context_input_per_million);
    case 6:
      return read(r, at, value, out.long_context_output_per_million);
    case 7:
      return read(r, at, value, out.long_context_cached_input_per_million);
    default:
      return read(r, at, value, out.long_context_threshold);
    }
  });
}

// The keys of a model override: its own, then the capability flags.
constexpr std::array<std::string_view, 11> kOverrideOwnKeys{
    "id",       "display_name",    "description",        "pricing",           "pricing_source", "is_chat",
    "thinking", "thinking_levels", "max_context_length", "max_output_tokens", "max_images"};
// Counted from the flag list itself, so a flag added there extends the key table and the reader
// without a change here.
constexpr std::size_t kOverrideFlagCount = std::tuple_size_v<decltype(OverrideFlags::flags())>;
constexpr std::size_t kOverrideKeyCount = kOverrideOwnKeys.size() + kOverrideFlagCount;

// The own keys fill positions 0 to 10 and the flag names follow from 11. Only bit 0, the id, is
// required.
const RecordKeys<kOverrideKeyCount> kOverrideKeys{
    "ProviderModelOverrideYaml",
    [] {
      std::array<std::string_view, kOverrideKeyCount> keys{};
      std::copy(kOverrideOwnKeys.begin(), kOverrideOwnKeys.end(), keys.begin());
      std::apply([&, i = kOverrideOwnKeys.size()](const auto&... flag) mutable { ((keys[i++] = flag.first), ...); },
                 OverrideFlags::flags());
      return keys;
    }(),
    std::bitset<kOverrideKeyCount>(1)};

// Reads the flag at `index` of the flag list.
bool read_flag(Reader& r, const Path& at, const Node& value, OverrideFlags& out, std::size_t index) {
  bool read_ok = false;
  std::size_t i = 0;
  // A tuple cannot be indexed at run time, so the fold counts: for index 2 it passes two flags,
  // reads the third and stops. The comma's true ends the fold even after a failed read; read_ok
  // carries the outcome and stays false when no flag has this index.
  std::apply(
      [&](const auto&... flag) {
        (void)((i++ == index && (read_ok = read(r, at, value, out.*(flag.second)), true)) || ...);
      },
      OverrideFlags::flags());
  return read_ok;
}

bool read(Reader& r, const Path& path, const Node& node, ProviderModelOverrideYaml& out) {
  return read_record(r, path, node, kOverrideKeys, [&](std::size_t key, const Path& at, const Node& value) {
    switch (key) {
    case 0:
      return read(r, at, value, out.id);
    case 1:
      return read(r, at, value, out.display_name);
    case 2:
      return read(r, at, value, out.description);
    case 3:
      return read(r, at, value, out.pricing);
    case 4:
      return read(r, at, value, out.pricing_source);
    case 5:
      return read(r, at, value, out.is_chat);
    case 6:
      return read(r, at, value, out.thinking);
    case 7:
      return read(r, at, value, out.thinking_levels);
    case 8:
      return read(r, at, value, out.max_context_length);
    case 9:
      return read(r, at, value, out.max_output_tokens);
    case 10:
      return read(r, at, value, out.max_images);
    default:
      // Position 11 is flag 0, position 13 is flag 2.
      return read_flag(r, at, value, out, key - kOverrideOwnKeys.size());
    }
  });
}

// The five ones on the right are bits 0 to 4: id, display_name, description, icon and kind are
// required, base_url is not.
const RecordKeys<16> kProviderKeys{"ProviderYaml",
                                   {"id", "display_name", "description", "icon", "kind", "base_url", "api_key_db_field",
                                    "models_endpoint", "default_model", "supported_service_tiers", "cost_format",
                                    "cost_billing", "custom_headers", "key_url", "popular", "models"},
                                   std::bitset<16>("0000000000011111")};

bool read(Reader& r, const Path& path, const Node& node, ProviderYaml& out) {
  return read_record(r, path, node, kProviderKeys, [&](std::size_t key, const Path& at, const Node& value) {
    switch (key) {
    case 0:
      return read(r, at, value, out.id);
    case 1:
      return read(r, at, value, out.display_name);
    case 2:
      return read(r, at, value, out.description);
    case 3:
      return read(r, at, value, out.icon);
    case 4:
      return read(r, at, value, out.kind);
    case 5:
      return read(r, at, value, out.base_url);
    case 6:
      return read(r, at, value, out.api_key_db_field);
    case 7:
      return read(r, at, value, out.models_endpoint);
    case 8:
      return read(r, at, value, out.default_model);
    case 9:
      return read(r, at, value, out.supported_service_tiers);
    case 10:
      return read(r, at, value, out.cost_format);
    case 11:
      return read(r, at, value, out.cost_billing);
    case 12:
      return read(r, at, value, out.custom_headers);
    case 13:
      return read(r, at, value, out.key_url);
    case 14:
      return read(r, at, value, out.popular);
    default:
      // One faulty model entry fails the whole provider document.
      return read(r, at, value, out.models);
    }
  });
}

// The ones are bits 0, 1, 2 and 4: id, display_name, context_length and thinking are required, and
// the gap at bit 3 leaves max_output_tokens optional.
const RecordKeys<16> kEntryKeys{"ModelEntryYaml",
                                {"id", "display_name", "context_length", "max_output_tokens", "thinking",
                                 "thinking_levels", "tools", "streaming", "system_role", "reasoning",
                                 "reasoning_effort", "vision", "json_mode", "temperature_min", "temperature_max",
                                 "description"},
                                std::bitset<16>("0000000000010111")};

bool read(Reader& r, const Path& path, const Node& node, ModelEntryYaml& out) {
  return read_record(r, path, node, kEntryKeys, [&](std::size_t key, const Path& at, const Node& value) {
    switch (key) {
    case 0:
      return read(r, at, value, out.id);
    case 1:
      return read(r, at, value, out.display_name);
    case 2:
      return read(r, at, value, out.context_length);
    case 3:
      return read(r, at, value, out.max_output_tokens);
    case 4:
      return read(r, at, value, out.thinking);
    case 5:
      return read(r, at, value, out.thinking_levels);
    case 6:
      return read(r, at, value, out.tools);
    case 7:
      return read(r, at, value, out.streaming);
    case 8:
      return read(r, at, value, out.system_role);
    case 9:
      return read(r, at, value, out.reasoning);
    case 10:
      return read(r, at, value, out.reasoning_effort);
    case 11:
      return read(r, at, value, out.vision);
    case 12:
      return read(r, at, value, out.json_mode);
    case 13:
      return read(r, at, value, out.temperature_min);
    case 14:
      return read(r, at, value, out.temperature_max);
    default:
      return read(r, at, value, out.description);
    }
  });
}

const RecordKeys<1> kRegistryKeys{"ModelRegistryYaml", {"models"}, std::bitset<1>(1)};

bool read(Reader& r, const Path& path, const Node& node, ModelRegistryYaml& out) {
  // With a single key the position tells nothing and is ignored.
  return read_record(r, path, node, kRegistryKeys,
                     [&](std::size_t, const Path& at, const Node& value) { return read(r, at, value, out.models); });
}

// Works in two phases: the parser fills the whole tree, then read walks it. Syntax errors arrive
// as exceptions and type errors through the Reader; both leave as a failed Result.
template <class T> Result<T> read_document(std::string_view text) {
  std::vector<TreeNode> nodes;
  try {
    TextBuffer buffer(text);
    std::istream in(&buffer);
    YAML::Parser parser(in);
    TreeBuilder builder(nodes);
    // Takes only the first document of the text; when there is none, no event comes and the node
    // array stays empty.
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    // msg is the bare text; what() would already hold the position in the library's own wording.
    std::string message = e.msg;
    if (e.mark.line >= 0)
      message += fmt::format(" at line {} column {}", e.mark.line + 1, e.mark.column + 1);
    return fail_text(std::move(message));
  }
  Reader reader;
  T out{};
  if (nodes.empty())
    nodes.emplace_back(); // an empty document is null
  if (!read(reader, Path{}, Node(nodes, 0), out))
    return fail_text(std::move(reader.error));
  return out;
}

// Unknown names are dropped without a failure, so the result can be shorter than the input or
// empty; order and repeats are kept.
std::vector<ThinkingLevel> parse_levels(const std::vector<std::string>& texts) {
  std::vector<ThinkingLevel> levels;
  levels.reserve(texts.size());
  for (const std::string& text : texts) {
    if (auto level = parse_thinking_level(text))
      levels.push_back(*level);
  }
  return levels;
}

// Copies field by field: a price added to PricingYaml has to be added here too, beside its key and
// its case in the reader.
ModelPricing pricing_from_yaml(const PricingYaml& p) {
  ModelPricing out;
  out.input_per_million = p.input_per_million;
  out.output_per_million = p.output_per_million;
  out.cached_input_per_million = p.cached_input_per_million;
  out.cached_output_per_million = p.cached_output_per_million;
  out.currency = p.currency;
  out.long_context_input_per_million = p.long_context_input_per_million;
  out.long_context_output_per_million = p.long_context_output_per_million;
  out.long_context_cached_input_per_million = p.long_context_cached_input_per_million;
  out.long_context_threshold = p.long_context_threshold;
  return out;
}

} // namespace

std::string default_currency() {
  return "USD";
}

// Never fails: "FULL" gives Full, and a misspelt or empty text gives None.
ThinkingMode parse_thinking_mode(std::string_view text) {
  const std::string mode = ascii_lowercase(text);
  if (mode == "basic")
    return ThinkingMode::Basic;
  if (mode == "full")
    return ThinkingMode::Full;
  return ThinkingMode::None;
}

std::optional<ThinkingLevel> parse_thinking_level(std::string_view text) {
  static constexpr auto table = json_enum(ThinkingLevel{});
  for (const auto& [name, level] : table.entries) {
    // The size test saves the lower-cased copy for names that cannot match. Only the text is
    // lower-cased, so a name in the table must be lower-case to be found.
    if (text.size() == name.size() && ascii_lowercase(text) == name)
      return level;
  }
  return std::nullopt;
}

Result<ProviderYaml> read_provider_document(std::string_view text) {
  return read_document<ProviderYaml>(text);
}

Result<ModelRegistryYaml> read_registry_document(std::string_view text) {
  return read_document<ModelRegistryYaml>(text);
}

// Cannot fail on an unknown word: it falls back to a default. The document's models are left to
// build_overrides.
ProviderDef provider_from_yaml(const ProviderYaml& document) {
  ProviderDef out;
  out.id = document.id;
  out.display_name = document.display_name;
  out.description = document.description;
  out.icon = document.icon;
  const std::string kind = ascii_lowercase(document.kind);
  // Any kind other than the two named, a misspelt one included, becomes OpenaiCompat.
  out.kind = kind == "gemini"             ? ProviderKind::Gemini
             : kind == "openai_responses" ? ProviderKind::OpenaiResponses
                                          : ProviderKind::OpenaiCompat;
  out.base_url = document.base_url;
  out.api_key_db_field = document.api_key_db_field;
  out.models_endpoint = document.models_endpoint;
  out.default_model = document.default_model;
  out.supported_service_tiers = document.supported_service_tiers;
  out.cost_format = document.cost_format;
  // Compared exactly: "Energy" bills by token, unlike the lower-cased vocabularies.
  out.energy_billing = document.cost_billing == "energy";
  out.custom_headers = document.custom_headers;
  out.key_url = document.key_url.value_or("");
  out.popular = document.popular;
  return out;
}

// The entry's id is not copied; build_overrides puts it into the table key.
ModelOverride override_from_yaml(const ProviderModelOverrideYaml& entry) {
  ModelOverride out;
  out.display_name = entry.display_name;
  out.description = entry.description;
  if (entry.pricing)
    out.pricing = pricing_from_yaml(*entry.pricing);
  // A given source wins, even without pricing, and an unknown word counts as Static. Without one
  // the prices decide: present means Static, absent means Estimated.
  if (entry.pricing_source) {
    const std::string source = ascii_lowercase(*entry.pricing_source);
    out.pricing_source = source == "estimated" ? PricingSource::Estimated
                         : source == "free"    ? PricingSource::Free
                                               : PricingSource::Static;
  } else {
    out.pricing_source = entry.pricing ? PricingSource::Static : PricingSource::Estimated;
  }
  // An absent mode leaves the field as constructed, while a given but unknown word sets None.
  if (entry.thinking)
    out.thinking = parse_thinking_mode(*entry.thinking);
  // An absent or empty list changes nothing; a list of unknown words only still assigns an empty
  // one.
  if (!entry.thinking_levels.empty())
    out.thinking_levels = parse_levels(entry.thinking_levels);
  // Copies the flags as one base part, so a new flag needs no line here.
  static_cast<OverrideFlags&>(out) = entry;
  out.is_chat = entry.is_chat;
  out.max_context_length = entry.max_context_length;
  out.max_output_tokens = entry.max_output_tokens;
  out.max_images = entry.max_images;
  return out;
}

// Unlike an override, this sets the mode and the levels in every case; unknown words give None and
// no level. The id becomes the key in build_registry.
RegistryModel registry_model_from_yaml(const ModelEntryYaml& entry) {
  RegistryModel out;
  out.display_name = entry.display_name;
  out.description = entry.description;
  out.context_length = entry.context_length;
  out.max_output_tokens = entry.max_output_tokens;
  out.thinking = parse_thinking_mode(entry.thinking);
  out.thinking_levels = parse_levels(entry.thinking_levels);
  out.tools = entry.tools;
  out.streaming = entry.streaming;
  out.system_role = entry.system_role;
  out.reasoning = entry.reasoning;
  out.reasoning_effort = entry.reasoning_effort;
  out.vision = entry.vision;
  out.json_mode = entry.json_mode;
  out.temperature_min = entry.temperature_min;
  out.temperature_max = entry.temperature_max;
  return out;
}

// Keeps the order of the documents; a failed one leaves no gap, so positions in the result can
// differ from those in the input.
std::vector<ProviderYaml> parse_provider_documents(std::span<const CatalogDocument> documents) {
  std::vector<ProviderYaml> out;
  out.reserve(documents.size());
  for (const CatalogDocument& document : documents) {
    auto parsed = read_provider_document(document.text);
    if (!parsed) {
      logger::error(kLogTarget, "[YAML] Failed to parse provider '{}': {}", document.name, parsed.error().message);
      continue;
    }
    out.push_back(std::move(*parsed));
  }
  return out;
}

RegistryMap build_registry(std::span<const CatalogDocument> documents) {
  RegistryMap out;
  for (const CatalogDocument& document : documents) {
    auto parsed = read_registry_document(document.text);
    if (!parsed) {
      logger::error(kLogTarget, "[YAML] Failed to parse model file '{}': {}", document.name, parsed.error().message);
      // One faulty entry costs all the models of its file, since the reader stops at the first
      // fault.
      continue;
    }
    for (const ModelEntryYaml& entry : parsed->models) {
      logger::debug(kLogTarget, "[YAML] Parsed model '{}' (ctx={}, thinking={})", entry.id, entry.context_length,
                    entry.thinking);
      // An id met again replaces the earlier entry, also across files, so the order of the
      // documents decides.
      out.insert_or_assign(entry.id, registry_model_from_yaml(entry));
    }
  }
  return out;
}

std::vector<ProviderDef> build_provider_list(const std::vector<ProviderYaml>& documents) {
  std::vector<ProviderDef> out;
  out.reserve(documents.size());
  for (const ProviderYaml& document : documents)
    out.push_back(provider_from_yaml(document));
  return out;
}

OverrideTable build_overrides(const std::vector<ProviderYaml>& documents) {
  // Counts first, so that the table is given its room in one step.
  std::size_t count = 0;
  for (const ProviderYaml& document : documents)
    count += document.models.size();
  OverrideTable out;
  out.reserve(count);
  for (const ProviderYaml& document : documents) {
    // Keys join both ids: model "m1" of provider "p" is stored as "p/m1", so two providers can
    // list the same model id.
    for (const ProviderModelOverrideYaml& entry : document.models)
      out.insert(fmt::format("{}/{}", document.id, entry.id), override_from_yaml(entry));
  }
  return out;
}

// The static is initialised once, on the first call, even with several threads calling; a failed
// document is thus logged once here and stays out until the program ends.
const std::vector<ProviderYaml>& load_providers() {
  static const std::vector<ProviderYaml> documents = parse_provider_documents(builtin_provider_documents());
  return documents;
}

// Independent of load_providers: each reads its own documents on its own first call.
const RegistryMap& load_registry() {
  static const RegistryMap registry = build_registry(builtin_registry_documents());
  return registry;
}

} // namespace morvane::providers::yaml_loader
