#pragma once

// An HTML document parsed the way browsers parse one (missing html, head and body supplied), with the small part of
// CSS selectors the web tools use and the serializers they need. Included only by the web tools' sources.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "core/error.hpp"

namespace morvane::html {

class Document {
public:
  explicit Document(std::string_view html);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document node; its element child is the html element.
  const GumboNode* document() const;

private:
  std::string source_;
  GumboOutput* output_ = nullptr;
};

// A selector list: compound selectors of a type (or *), #id, .class and [attr], [attr=v], [attr~=v], [attr^=v],
// [attr$=v], [attr*=v] (values bare or quoted), joined by descendant (space) and child (>) combinators, and
// separated by commas. Anything else fails to parse.
class Selector {
public:
  static Result<Selector> parse(std::string_view text);
  bool matches(const GumboNode* element) const;

  struct Compound;
  struct Complex;

private:
  std::shared_ptr<const std::vector<Complex>> alternatives_;
};

// The first element in document order under `root` (root included) that the selector matches.
const GumboNode* select_first(const GumboNode* root, const Selector& selector);

// The value of an attribute of an element; none when the element lacks it.
std::optional<std::string_view> attribute(const GumboNode* element, const char* name);

// The lower-case name of an element, also for elements the parser does not know.
std::string_view tag_name(const GumboNode* element);

// The children of a node serialized back to HTML, without the node's own tags.
std::string inner_html(const GumboNode* node);

// Every text piece under the node joined in order.
std::string text_content(const GumboNode* node);

// The children of a document, element or template node; none for other nodes.
const GumboVector* children_of(const GumboNode* node);

} // namespace morvane::html
