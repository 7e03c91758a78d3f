// Pages to Markdown: small hand-made pages against their golden Markdown, the choice of the main content, the
// clean-up and the character limit, and a page nested far deeper than any real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/docs.hpp"
#include "support/build_paths.hpp"

namespace morvane::commands::docs {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each tests/fixtures/markdown/<name>.html against <name>.md, through the chain the page tools use. With
// MORVANE_UPDATE_GOLDEN set, the goldens are written instead (then read them before committing).
TEST(Markdown, PagesMatchTheirGoldenMarkdown) {
  const std::filesystem::path folder = std::filesystem::path(morvane::test_support::kTestFixtures) / "markdown";
  int pages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".html")
      continue;
    ++pages;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string markdown =
        truncate_markdown(html_to_markdown(extract_content_html(read(entry.path()), "main")), kMarkdownLimit);
    std::filesystem::path golden = entry.path();
    golden.replace_extension(".md");
    if (std::getenv("MORVANE_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(golden, std::ios::binary) << markdown << "\n";
      continue;
    }
    EXPECT_EQ(markdown + "\n", read(golden));
  }
  EXPECT_GE(pages, 5);
}

TEST(Markdown, MainContentIsTheFirstMatchElseTheBody) {
  struct Case {
    const char* name;
    const char* html;
    const char* selector;
    const char* content;
  };
  const Case cases[] = {
      {"first main only", "<body><p>x</p><main><b>one</b></main><main>two</main></body>", "main", "<b>one</b>"},
      {"body without main", "<html><head><title>t</title></head><body><p>a &amp; b</p></body></html>", "main",
       "<p>a &amp; b</p>"},
      {"fragment gets the body the parser supplies", "just <i>text</i>", "main", "just <i>text</i>"},
      {"invalid selector is no match", "<main>m</main><p>rest</p>", "main[", "<main>m</main><p>rest</p>"},
      {"empty first match stays empty", "<main></main><p>rest</p>", "main", ""},
      {"attribute selector", R"(<div class="a doc">x</div><div class="doc">y</div>)", "div.doc", "x"},
      {"child combinator", "<section><div><p>deep</p></div><p>direct</p></section>", "section > p", "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_content_html(c.html, c.selector), c.content);
  }
}

TEST(Markdown, BlankRunsCollapseAndEndsAreTrimmed) {
  EXPECT_EQ(html_to_markdown("<pre>a\n\n\n\nb</pre>"), "```\na\n\nb\n```");
  EXPECT_EQ(html_to_markdown("<pre>a\n\nb</pre>"), "```\na\n\nb\n```");
  EXPECT_EQ(html_to_markdown("<p>\xE3\x80\x80 \xC2\xA0</p>"), ""); // ideographic and no-break spaces
  EXPECT_EQ(html_to_markdown(" \n\t "), "");
}

TEST(Markdown, TruncationCountsCharactersNeverBytes) {
  const std::string ascii(kMarkdownLimit, 'a');
  EXPECT_EQ(truncate_markdown(ascii, kMarkdownLimit), ascii);
  EXPECT_EQ(truncate_markdown(ascii + "b", kMarkdownLimit),
            ascii + "\n\n... [Content truncated at 50000 chars. Full page was 50001 chars]");

  std::string cjk;
  for (std::size_t i = 0; i <= kMarkdownLimit; ++i)
    cjk += "\xE6\xBC\xA2"; // 漢, three bytes
  const std::string cut = truncate_markdown(cjk, kMarkdownLimit);
  EXPECT_EQ(cut, cjk.substr(0, 3 * kMarkdownLimit) +
                     "\n\n... [Content truncated at 50000 chars. Full page was 50001 chars]");
}

// Nesting this deep made the parser take minutes and then overflow the stack; deeper start tags now open nothing
// and their text stays.
TEST(Markdown, ExtremeNestingKeepsTheText) {
  std::string page = "<main>";
  for (int i = 0; i < 200'000; ++i)
    page += "<div>";
  page += "bottom";
  for (int i = 0; i < 200'000; ++i)
    page += "</div>";
  page += "<p>after</p></main>";
  EXPECT_EQ(html_to_markdown(extract_content_html(page, "main")), "bottom\n\nafter");
}

} // namespace
} // namespace morvane::commands::docs
