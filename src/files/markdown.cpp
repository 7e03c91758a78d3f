/*
 * Turns HTML text into Markdown by parsing it into a Gumbo tree and walking that tree depth first,
 * appending to an output string. A handler chosen by the element's tag does the writing: inline
 * handlers add to the current line, while block handlers ask for a blank line before and after
 * themselves. The spacing helpers keep no flags; they look at the last characters of the output to
 * decide whether a space or newline is due. Content that must be wrapped, prefixed or flattened is
 * first rendered by a separate writer that starts empty, and the result is then copied in.
 */
#include "files/markdown.hpp"

#include <algorithm>
#include <vector>

#include "files/html_document.hpp"

namespace morvane::html {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The result is a view into the argument, so the string behind it must outlive the result.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// Beyond this depth an element's text is kept and its markup is not (the writer recurses once per level).
constexpr int kMaxWrittenDepth = 1000;

class Writer {
public:
  // Moves the output away, so this is the last call on a writer.
  std::string take() { return std::move(out_); }

  void children(const GumboNode* node, int depth) {
    const GumboVector* list = children_of(node);
    if (list == nullptr)
      return;
    for (unsigned i = 0; i < list->length; ++i)
      this->node(static_cast<const GumboNode*>(list->data[i]), depth + 1);
  }

  void node(const GumboNode* node, int depth) {
    switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      text(node->v.text.text);
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      // The html element is at depth 1, so flattening starts with an element at depth 1001. Nested
      // writers are given the current depth, which keeps the count running across them.
      if (depth > kMaxWrittenDepth)
        text(text_content(node));
      else
        element(node, depth);
      return;
    default:
      return;
    }
  }

private:
  std::string out_;

  // Inline text, white space collapsed; no blank at the start of a line.
  void text(std::string_view raw) {
    for (char c : raw) {
      if (is_blank(c)) {
        // Looking at the output rather than at `raw` collapses blanks across node borders too: "a
        // " followed by " b" in another node gives "a b".
        if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n')
          out_ += ' ';
      } else {
        out_ += c;
      }
    }
  }

  void strip_trailing_spaces() {
    while (!out_.empty() && out_.back() == ' ')
      out_.pop_back();
  }

  // Ends the current line at most once: on empty output or after a newline it adds nothing, so two
  // br elements in a row give one newline.
  void line_break() {
    strip_trailing_spaces();
    if (!out_.empty() && out_.back() != '\n')
      out_ += '\n';
  }

  // Brings the output to end in two newlines, adding just those that are lacking. Repeating the
  // call changes nothing, so neighbouring or nested blocks can each ask for a blank line and still
  // be separated by a single one.
  void blank_line() {
    strip_trailing_spaces();
    if (out_.empty())
      return;
    // The size test comes first because with one character `size() - 2` would wrap around and
    // substr would throw.
    while (out_.size() < 2 || out_.substr(out_.size() - 2) != "\n\n")
      out_ += '\n';
  }

  // The children rendered by a writer of their own, for the elements that wrap or prefix what they hold.
  std::string rendered_children(const GumboNode* node, int depth) {
    // An empty writer drops leading blanks and blank lines, so the result does not depend on the
    // text already written around it.
    Writer inner;
    inner.children(node, depth);
    return inner.take();
  }

  // For headings, link labels and table cells, which have to stay on one line: "a", a br and "b"
  // render as "a\nb" and come back as "a b".
  std::string inline_children(const GumboNode* node, int depth) {
    std::string inner = rendered_children(node, depth);
    std::replace(inner.begin(), inner.end(), '\n', ' ');
    return std::string(trim_blanks(inner));
  }

  // `marker` around the content, the blanks around it kept outside ("a <b> b </b>c" is "a **b** c").
  void wrapped(const GumboNode* node, int depth, std::string_view marker) {
    std::string inner = rendered_children(node, depth);
    std::string_view core = trim_blanks(inner);
    // Avoids a bare pair of markers around nothing, and guarantees that `inner` has a first and
    // last character for the tests below.
    if (core.empty()) {
      text(inner);
      return;
    }
    if (is_blank(inner.front()))
      text(" ");
    out_ += marker;
    out_ += core;
    out_ += marker;
    // A closing marker right after a blank would not end the emphasis in Markdown, so the blank
    // follows it: "b " in bold, then "c", gives "**b** c".
    if (is_blank(inner.back()))
      text(" ");
  }

  // Each line of a block's own rendering, prefixed: the first with `first`, the others with `rest`.
  void prefixed(std::string_view block, std::string_view first, std::string_view rest) {
    bool first_line = true;
    std::size_t start = 0;
    // The `<=` lets an empty block still produce one line, so an empty list item keeps its marker.
    // Callers pass trimmed blocks, since a trailing newline would add another prefixed line.
    while (start <= block.size()) {
      std::size_t end = block.find('\n', start);
      if (end == std::string_view::npos)
        end = block.size();
      std::string_view line = block.substr(start, end - start);
      std::string_view prefix = first_line ? first : rest;
      // Inner empty lines get the prefix without its trailing blanks: "a\n\nb" quoted with "> "
      // becomes "> a", ">", "> b", and in a list item the middle line is left empty.
      if (line.empty() && !first_line)
        out_ += trim_blanks(prefix);
      else
        out_.append(prefix).append(line);
      out_ += '\n';
      first_line = false;
      start = end + 1;
    }
  }

  // One symbol longer than the longest run inside the code, so that the content cannot close the
  // fence: code holding three backticks gets a fence of four.
  static std::string fence_for(std::string_view code, char symbol, std::size_t least) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (char c : code) {
      run = c == symbol ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return std::string(std::max(least, longest + 1), symbol);
  }

  void heading(const GumboNode* node, int depth, int level) {
    std::string inner = inline_children(node, depth);
    blank_line();
    if (!inner.empty())
      out_.append(static_cast<std::size_t>(level), '#').append(" ").append(inner);
    blank_line();
  }

  void list(const GumboNode* node, int depth, bool ordered) {
    blank_line();
    long number = 1;
    if (ordered) {
      // The value is copied into a string because strtol needs a terminated text, which a
      // string_view does not promise.
      if (auto start = attribute(node, "start"))
        number = std::strtol(std::string(*start).c_str(), nullptr, 10);
    }
    const GumboVector* items = children_of(node);
    for (unsigned i = 0; items != nullptr && i < items->length; ++i) {
      auto* item = static_cast<const GumboNode*>(items->data[i]);
      // Loose text between items, mostly white space, is dropped, while a stray element such as a
      // list placed directly in this list is written in its own right and takes no number.
      if (item->type != GUMBO_NODE_ELEMENT || item->v.element.tag != GUMBO_TAG_LI) {
        if (item->type == GUMBO_NODE_ELEMENT)
          this->node(item, depth + 1);
        continue;
      }
      std::string content = rendered_children(item, depth + 1);
      std::string_view body = trim_blanks(content);
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      line_break();
      // Later lines are indented by the marker's width, two for "- " and four for "10. ", which
      // keeps nested lists and paragraphs inside their item.
      prefixed(body, marker, std::string(marker.size(), ' '));
    }
    blank_line();
  }

  void code_block(const GumboNode* node) {
    // Taken from the tree directly and not through text(), which would collapse the indentation
    // and line ends.
    std::string code = text_content(node);
    if (code.starts_with('\n'))
      code.erase(0, 1);
    while (!code.empty() && (code.back() == '\n' || code.back() == ' '))
      code.pop_back();
    std::string language;
    const GumboVector* kids = children_of(node);
    for (unsigned i = 0; kids != nullptr && i < kids->length; ++i) {
      auto* kid = static_cast<const GumboNode*>(kids->data[i]);
      if (auto classes = attribute(kid, "class"); classes && kid->v.element.tag == GUMBO_TAG_CODE) {
        auto at = classes->find("language-");
        if (at != std::string_view::npos) {
          // Skips the 9 characters of "language-" and stops at the next space, so "hljs
          // language-cpp wide" gives "cpp".
          std::string_view rest = classes->substr(at + 9);
          language = std::string(rest.substr(0, rest.find(' ')));
        }
      }
    }
    const std::string fence = fence_for(code, '`', 3);
    blank_line();
    out_.append(fence).append(language).append("\n").append(code).append("\n").append(fence);
    blank_line();
  }

  void inline_code(const GumboNode* node) {
    std::string code = text_content(node);
    std::replace(code.begin(), code.end(), '\n', ' ');
    if (code.empty())
      return;
    const std::string fence = fence_for(code, '`', 1);
    // A backtick at either edge would merge with the fence, so a space is put on both sides, which
    // Markdown readers strip again: a code text of `a` is written as `` `a` ``.
    const bool pad = code.front() == '`' || code.back() == '`';
    out_.append(fence).append(pad ? " " : "").append(code).append(pad ? " " : "").append(fence);
  }

  void link(const GumboNode* node, int depth) {
    std::string inner = inline_children(node, depth);
    auto href = attribute(node, "href");
    if (!href || href->empty()) {
      text(inner);
      return;
    }
    // A link without visible text shows its address as the label.
    if (inner.empty())
      inner = std::string(*href);
    out_.append("[").append(inner).append("](").append(*href);
    if (auto title = attribute(node, "title"); title && !title->empty())
      out_.append(" \"").append(*title).append("\"");
    out_ += ")";
  }

  void image(const GumboNode* node) {
    auto source = attribute(node, "src");
    if (!source || source->empty())
      return;
    out_.append("![").append(attribute(node, "alt").value_or("")).append("](").append(*source).append(")");
  }

  // Rows of the table in order (those of thead, tbody and tfoot included), each a list of cell texts.
  void table(const GumboNode* node, int depth) {
    std::vector<std::vector<std::string>> rows;
    // The rows are at most two levels down (table > section > tr); nested tables are cells' own content.
    auto collect = [&](const GumboNode* parent, auto& self) -> void {
      const GumboVector* kids = children_of(parent);
      for (unsigned i = 0; kids != nullptr && i < kids->length; ++i) {
        auto* kid = static_cast<const GumboNode*>(kids->data[i]);
        if (kid->type != GUMBO_NODE_ELEMENT)
          continue;
        const GumboTag tag = kid->v.element.tag;
        if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
          self(kid, self);
        } else if (tag == GUMBO_TAG_TR) {
          std::vector<std::string> cells;
          const GumboVector* row_kids = children_of(kid);
          for (unsigned j = 0; row_kids != nullptr && j < row_kids->length; ++j) {
            auto* cell = static_cast<const GumboNode*>(row_kids->data[j]);
            if (cell->type == GUMBO_NODE_ELEMENT &&
                (cell->v.element.tag == GUMBO_TAG_TD || cell->v.element.tag == GUMBO_TAG_TH)) {
              std::string content = inline_children(cell, depth + 2);
              std::string escaped;
              for (char c : content) {
                // A bare "|" would end the cell early.
                if (c == '|')
                  escaped += '\\';
                escaped += c;
              }
              cells.push_back(std::move(escaped));
            }
          }
          rows.push_back(std::move(cells));
        }
      }
    };
    collect(node, collect);
    // The widest row sets the column count, so rows are gathered before any is written. Shorter
    // rows are filled with empty cells, and a table without cells writes nothing.
    std::size_t columns = 0;
    for (const auto& row : rows)
      columns = std::max(columns, row.size());
    if (columns == 0)
      return;
    blank_line();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      out_ += "|";
      for (std::size_t c = 0; c < columns; ++c)
        out_.append(" ").append(c < rows[r].size() ? rows[r][c] : "").append(" |");
      out_ += "\n";
      // A Markdown table needs its separator line right after the first row, so that row becomes
      // the header even when it holds td cells.
      if (r == 0) {
        out_ += "|";
        for (std::size_t c = 0; c < columns; ++c)
          out_ += " --- |";
        out_ += "\n";
      }
    }
    blank_line();
  }

  void element(const GumboNode* node, int depth) {
    switch (node->v.element.tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_TEXTAREA:
      // Dropped together with everything inside them, including the text of buttons and of the
      // page title.
      return;
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
      // Gumbo numbers H1 to H6 consecutively, so H3 gives 3.
      heading(node, depth, node->v.element.tag - GUMBO_TAG_H1 + 1);
      return;
    case GUMBO_TAG_BR:
      line_break();
      return;
    case GUMBO_TAG_HR:
      // The blank line is essential: "---" directly below text would turn that text into a
      // heading.
      blank_line();
      out_ += "---";
      blank_line();
      return;
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_B:
      wrapped(node, depth, "**");
      return;
    case GUMBO_TAG_EM:
    case GUMBO_TAG_I:
      wrapped(node, depth, "*");
      return;
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_S:
    case GUMBO_TAG_STRIKE:
      wrapped(node, depth, "~~");
      return;
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_TT:
      inline_code(node);
      return;
    case GUMBO_TAG_PRE:
      code_block(node);
      return;
    case GUMBO_TAG_A:
      link(node, depth);
      return;
    case GUMBO_TAG_IMG:
      image(node);
      return;
    case GUMBO_TAG_UL:
    case GUMBO_TAG_MENU:
      list(node, depth, false);
      return;
    case GUMBO_TAG_OL:
      list(node, depth, true);
      return;
    case GUMBO_TAG_BLOCKQUOTE: {
      std::string inner = rendered_children(node, depth);
      blank_line();
      prefixed(trim_blanks(inner), "> ", "> ");
      blank_line();
      return;
    }
    case GUMBO_TAG_TABLE:
      table(node, depth);
      return;
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_CAPTION:
      // An li gets here only when it stands outside a list, since list() renders its own items.
      blank_line();
      children(node, depth);
      blank_line();
      return;
    default:
      // Unlisted elements, such as html, body and span, leave no mark of their own and pass their
      // content through.
      children(node, depth);
      return;
    }
  }
};

} // namespace

// The nodes belong to `document`, which must live until the walk is over; the returned string
// holds its own copy of the text.
std::string to_markdown(std::string_view html) {
  Document document(html);
  Writer writer;
  writer.children(document.document(), 0);
  std::string out = writer.take();
  // A closing block leaves two newlines behind, which are removed here so the result ends with its
  // last visible text.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

} // namespace morvane::html
