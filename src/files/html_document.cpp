#include "files/html_document.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace morvane::html {

namespace {

bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Walks the subtree of `root` in document order without recursion (pages nest as deep as they like): `enter` for
// every node, `leave` for every element after its children. `enter` answering false skips the node's children.
template <class Enter, class Leave> void walk(const GumboNode* root, Enter&& enter, Leave&& leave) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack;
  if (!enter(root))
    return;
  stack.push_back({root, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* children = children_of(top.node);
    if (children == nullptr || top.next >= children->length) {
      const GumboNode* done = top.node;
      stack.pop_back();
      leave(done);
      continue;
    }
    auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
    if (enter(child))
      stack.push_back({child, 0});
  }
}

// The parser's work grows with the square of the nesting depth, and freeing its tree recurses once per level: a
// page of a few hundred thousand nested elements would take minutes, then overflow the stack. Like browsers, which
// stop nesting at a fixed depth, start tags beyond kMaxDepth open nothing: they and their end tags are left out and
// their content stays where it is. The count is the source's: start tags of elements that may omit their end tag,
// void elements and self-closing tags open nothing here.
constexpr std::size_t kMaxDepth = 512;

bool closes_itself(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "area", "base",  "br",       "col",    "colgroup", "dd",    "dt",  "embed", "hr",   "img", "input",  "li",
      "link", "meta",  "optgroup", "option", "p",        "param", "rb",  "rp",    "rt",   "rtc", "source", "tbody",
      "td",   "tfoot", "th",       "thead",  "tr",       "track", "wbr", "html",  "head", "body"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool is_raw_text_name(std::string_view name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
         name == "iframe" || name == "noembed" || name == "noframes" || name == "plaintext";
}

std::optional<std::string> flatten_deep_nesting(std::string_view html) {
  struct Open {
    std::string name;
    bool dropped;
  };
  std::vector<Open> open;
  std::string kept;
  std::size_t copied = 0; // html[copied, ...) is not yet in `kept`
  bool dropped_any = false;
  auto drop = [&](std::size_t from, std::size_t to) {
    kept.append(html.substr(copied, from - copied));
    copied = to;
    dropped_any = true;
  };
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    const bool end_tag = at + 1 < html.size() && html[at + 1] == '/';
    std::size_t name_start = at + (end_tag ? 2 : 1);
    std::size_t name_end = name_start;
    while (name_end < html.size() &&
           (std::isalnum(static_cast<unsigned char>(html[name_end])) || html[name_end] == '-'))
      ++name_end;
    if (name_end == name_start || !std::isalpha(static_cast<unsigned char>(html[name_start]))) {
      ++at;
      continue;
    }
    std::size_t close = html.find('>', name_end);
    if (close == std::string_view::npos)
      break;
    std::string name(html.substr(name_start, name_end - name_start));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    const std::size_t after = close + 1;
    if (end_tag) {
      // Closes the nearest open element of that name, when one is near the top.
      for (std::size_t back = 0; back < open.size() && back < 16; ++back) {
        if (open[open.size() - 1 - back].name == name) {
          const bool dropped = open[open.size() - 1 - back].dropped;
          open.resize(open.size() - 1 - back);
          if (dropped)
            drop(at, after);
          break;
        }
      }
    } else if (is_raw_text_name(name)) {
      // Its text is not markup: skip to its end tag.
      std::size_t finish = after;
      for (std::string needle = "</" + name; (finish = html.find("</", finish)) != std::string_view::npos; ++finish) {
        std::string candidate(html.substr(finish, needle.size()));
        std::transform(candidate.begin(), candidate.end(), candidate.begin(), lower);
        if (candidate == needle)
          break;
      }
      at = finish == std::string_view::npos ? html.size() : finish;
      continue;
    } else if (!closes_itself(name) && html[close - 1] != '/') {
      const bool too_deep = open.size() >= kMaxDepth;
      if (too_deep)
        drop(at, after);
      open.push_back({std::move(name), too_deep});
    }
    at = after;
  }
  if (!dropped_any)
    return std::nullopt;
  kept.append(html.substr(copied));
  return kept;
}

GumboOutput* parse(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  // Each recorded parse error holds a copy of the open elements: quadratic memory on a deeply nested page, and
  // nothing here reads the errors.
  options.max_errors = 0;
  return gumbo_parse_with_options(&options, html.data(), html.size());
}

} // namespace

Document::Document(std::string_view html) {
  // The tree points into its source (the text of unknown tags), so the document keeps the source.
  if (auto flattened = flatten_deep_nesting(html))
    source_ = std::move(*flattened);
  else
    source_ = std::string(html);
  output_ = parse(source_);
}

Document::~Document() {
  if (output_)
    gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

const GumboNode* Document::document() const {
  return output_->document;
}

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT)
    return &node->v.document.children;
  if (is_element(node))
    return &node->v.element.children;
  return nullptr;
}

std::optional<std::string_view> attribute(const GumboNode* element, const char* name) {
  if (!is_element(element))
    return std::nullopt;
  const GumboAttribute* found = gumbo_get_attribute(&element->v.element.attributes, name);
  if (found == nullptr)
    return std::nullopt;
  return std::string_view(found->value);
}

std::string_view tag_name(const GumboNode* element) {
  if (!is_element(element))
    return {};
  const GumboElement& el = element->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN)
    return gumbo_normalized_tagname(el.tag);
  // Unknown tags keep their source text ("<my-tag attr>"); the name is what follows "<" up to a blank, "/" or ">".
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string_view name(piece.data, piece.length);
  auto end = name.find_first_of(" \t\n\r\f/>");
  return name.substr(0, end);
}

// ---- selectors ----

struct Selector::Compound {
  struct Condition {
    enum class Kind { exists, equals, word, prefix, suffix, contains } kind = Kind::exists;
    std::string name;
    std::string value;
  };
  std::string type; // empty: any element
  std::vector<Condition> conditions;
  bool matches(const GumboNode* element) const;
};

struct Selector::Complex {
  // compounds[0] is the rightmost (the subject); child_of[i] tells whether compounds[i] must be the parent
  // (rather than any ancestor) of the element matched by compounds[i-1].
  std::vector<Compound> compounds;
  std::vector<bool> child_of;
  bool matches(const GumboNode* element) const;
};

bool Selector::Compound::matches(const GumboNode* element) const {
  if (!is_element(element))
    return false;
  if (!type.empty() && !equals_ignoring_case(type, tag_name(element)))
    return false;
  for (const auto& condition : conditions) {
    auto value = attribute(element, condition.name.c_str());
    if (!value)
      return false;
    const std::string_view v = *value;
    const std::string_view want = condition.value;
    switch (condition.kind) {
    case Condition::Kind::exists:
      break;
    case Condition::Kind::equals:
      if (v != want)
        return false;
      break;
    case Condition::Kind::word: {
      bool found = false;
      std::size_t at = 0;
      while (!found && at < v.size()) {
        while (at < v.size() && is_space(v[at]))
          ++at;
        std::size_t end = at;
        while (end < v.size() && !is_space(v[end]))
          ++end;
        found = end > at && v.substr(at, end - at) == want;
        at = end;
      }
      if (!found)
        return false;
      break;
    }
    case Condition::Kind::prefix:
      if (want.empty() || !v.starts_with(want))
        return false;
      break;
    case Condition::Kind::suffix:
      if (want.empty() || !v.ends_with(want))
        return false;
      break;
    case Condition::Kind::contains:
      if (want.empty() || v.find(want) == std::string_view::npos)
        return false;
      break;
    }
  }
  return true;
}

bool Selector::Complex::matches(const GumboNode* element) const {
  if (!compounds[0].matches(element))
    return false;
  // Matches right to left; a descendant step tries every ancestor, backtracking when a later step fails.
  struct Step {
    std::size_t index;
    const GumboNode* node;
  };
  std::vector<Step> pending{{1, element}};
  while (!pending.empty()) {
    Step step = pending.back();
    pending.pop_back();
    if (step.index == compounds.size())
      return true;
    const GumboNode* ancestor = step.node->parent;
    for (; ancestor != nullptr && is_element(ancestor); ancestor = ancestor->parent) {
      if (compounds[step.index].matches(ancestor))
        pending.push_back({step.index + 1, ancestor});
      if (child_of[step.index])
        break;
    }
  }
  return false;
}

bool Selector::matches(const GumboNode* element) const {
  return std::any_of(alternatives_->begin(), alternatives_->end(),
                     [&](const Complex& complex) { return complex.matches(element); });
}

namespace {

class SelectorParser {
public:
  explicit SelectorParser(std::string_view text) : text_(text) {}

  Result<std::vector<Selector::Complex>> parse() {
    std::vector<Selector::Complex> list;
    for (;;) {
      skip_spaces();
      Selector::Complex complex;
      std::vector<Selector::Compound> left_to_right;
      std::vector<bool> combinators; // true: child
      for (;;) {
        auto compound = MORVANE_TRY(parse_compound());
        left_to_right.push_back(std::move(compound));
        bool spaced = skip_spaces();
        if (at_end() || peek() == ',')
          break;
        if (peek() == '>') {
          ++pos_;
          skip_spaces();
          combinators.push_back(true);
        } else if (spaced) {
          combinators.push_back(false);
        } else {
          return error();
        }
      }
      std::reverse(left_to_right.begin(), left_to_right.end());
      complex.compounds = std::move(left_to_right);
      complex.child_of.push_back(false);
      for (auto it = combinators.rbegin(); it != combinators.rend(); ++it)
        complex.child_of.push_back(*it);
      list.push_back(std::move(complex));
      if (at_end())
        return list;
      ++pos_; // ','
    }
  }

private:
  std::string_view text_;
  std::size_t pos_ = 0;

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  tl::unexpected<Error> error() const {
    return fail("unexpected `{}` at {} in selector `{}`", at_end() ? std::string("end") : std::string(1, peek()), pos_,
                text_);
  }
  bool skip_spaces() {
    std::size_t start = pos_;
    while (!at_end() && is_space(peek()))
      ++pos_;
    return pos_ > start;
  }
  static bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  std::string name() {
    std::size_t start = pos_;
    while (!at_end() && is_name_char(peek()))
      ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  Result<Selector::Compound> parse_compound() {
    Selector::Compound compound;
    bool any = false;
    if (!at_end() && peek() == '*') {
      ++pos_;
      any = true;
    } else if (!at_end() && is_name_char(peek())) {
      compound.type = name();
      any = true;
    }
    while (!at_end()) {
      const char c = peek();
      if (c == '#' || c == '.') {
        ++pos_;
        std::string value = name();
        if (value.empty())
          return error();
        using Kind = Selector::Compound::Condition::Kind;
        compound.conditions.push_back(
            {c == '#' ? Kind::equals : Kind::word, c == '#' ? "id" : "class", std::move(value)});
      } else if (c == '[') {
        ++pos_;
        auto condition = MORVANE_TRY(parse_attribute());
        compound.conditions.push_back(std::move(condition));
      } else {
        break;
      }
      any = true;
    }
    if (!any)
      return error();
    return compound;
  }

  Result<Selector::Compound::Condition> parse_attribute() {
    using Kind = Selector::Compound::Condition::Kind;
    Selector::Compound::Condition condition;
    skip_spaces();
    condition.name = name();
    if (condition.name.empty())
      return error();
    std::transform(condition.name.begin(), condition.name.end(), condition.name.begin(), lower);
    skip_spaces();
    if (at_end())
      return error();
    if (peek() == ']') {
      ++pos_;
      return condition;
    }
    static constexpr std::pair<char, Kind> kOperators[] = {
        {'~', Kind::word}, {'^', Kind::prefix}, {'$', Kind::suffix}, {'*', Kind::contains}};
    condition.kind = Kind::equals;
    for (auto [symbol, kind] : kOperators) {
      if (peek() == symbol) {
        condition.kind = kind;
        ++pos_;
        break;
      }
    }
    if (at_end() || peek() != '=')
      return error();
    ++pos_;
    skip_spaces();
    if (at_end())
      return error();
    if (peek() == '\'' || peek() == '"') {
      const char quote = peek();
      auto close = text_.find(quote, pos_ + 1);
      if (close == std::string_view::npos)
        return error();
      condition.value = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else {
      condition.value = name();
      if (condition.value.empty())
        return error();
    }
    skip_spaces();
    if (at_end() || peek() != ']')
      return error();
    ++pos_;
    return condition;
  }
};

} // namespace

Result<Selector> Selector::parse(std::string_view text) {
  auto list = MORVANE_TRY(SelectorParser(text).parse());
  Selector selector;
  selector.alternatives_ = std::make_shared<const std::vector<Complex>>(std::move(list));
  return selector;
}

const GumboNode* select_first(const GumboNode* root, const Selector& selector) {
  const GumboNode* found = nullptr;
  walk(
      root,
      [&](const GumboNode* node) {
        if (found != nullptr)
          return false;
        if (is_element(node) && selector.matches(node)) {
          found = node;
          return false;
        }
        return children_of(node) != nullptr;
      },
      [](const GumboNode*) {});
  return found;
}

// ---- serializers ----

namespace {

bool is_void(GumboTag tag) {
  switch (tag) {
  case GUMBO_TAG_AREA:
  case GUMBO_TAG_BASE:
  case GUMBO_TAG_BASEFONT:
  case GUMBO_TAG_BGSOUND:
  case GUMBO_TAG_BR:
  case GUMBO_TAG_COL:
  case GUMBO_TAG_EMBED:
  case GUMBO_TAG_FRAME:
  case GUMBO_TAG_HR:
  case GUMBO_TAG_IMG:
  case GUMBO_TAG_INPUT:
  case GUMBO_TAG_KEYGEN:
  case GUMBO_TAG_LINK:
  case GUMBO_TAG_META:
  case GUMBO_TAG_PARAM:
  case GUMBO_TAG_SOURCE:
  case GUMBO_TAG_TRACK:
  case GUMBO_TAG_WBR:
    return true;
  default:
    return false;
  }
}

// Text inside these elements is written as it is.
bool is_raw_text(GumboTag tag) {
  switch (tag) {
  case GUMBO_TAG_STYLE:
  case GUMBO_TAG_SCRIPT:
  case GUMBO_TAG_XMP:
  case GUMBO_TAG_IFRAME:
  case GUMBO_TAG_NOEMBED:
  case GUMBO_TAG_NOFRAMES:
  case GUMBO_TAG_PLAINTEXT:
    return true;
  default:
    return false;
  }
}

void escape(std::string& out, std::string_view text, bool in_attribute) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else if (in_attribute && c == '"') {
      out += "&quot;";
    } else if (!in_attribute && c == '<') {
      out += "&lt;";
    } else if (!in_attribute && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

} // namespace

std::string inner_html(const GumboNode* node) {
  std::string out;
  walk(
      node,
      [&](const GumboNode* current) {
        if (current == node)
          return true;
        switch (current->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& el = current->v.element;
          out += '<';
          out += tag_name(current);
          for (unsigned i = 0; i < el.attributes.length; ++i) {
            auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
            out += ' ';
            out += attr->name;
            out += "=\"";
            escape(out, attr->value, true);
            out += '"';
          }
          out += '>';
          return !is_void(el.tag);
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE: {
          const GumboNode* parent = current->parent;
          if (parent != nullptr && is_element(parent) && is_raw_text(parent->v.element.tag))
            out += current->v.text.text;
          else
            escape(out, current->v.text.text, false);
          return false;
        }
        case GUMBO_NODE_CDATA:
          out += "<![CDATA[";
          out += current->v.text.text;
          out += "]]>";
          return false;
        case GUMBO_NODE_COMMENT:
          out += "<!--";
          out += current->v.text.text;
          out += "-->";
          return false;
        default:
          return false;
        }
      },
      [&](const GumboNode* done) {
        if (done == node || !is_element(done) || is_void(done->v.element.tag))
          return;
        out += "</";
        out += tag_name(done);
        out += '>';
      });
  return out;
}

std::string text_content(const GumboNode* node) {
  std::string out;
  walk(
      node,
      [&](const GumboNode* current) {
        if (current->type == GUMBO_NODE_TEXT || current->type == GUMBO_NODE_WHITESPACE ||
            current->type == GUMBO_NODE_CDATA) {
          out += current->v.text.text;
          return false;
        }
        return children_of(current) != nullptr;
      },
      [](const GumboNode*) {});
  return out;
}

} // namespace morvane::html
