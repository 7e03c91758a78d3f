// HTML to Markdown of a large page: the page tools' chain (main content, Markdown, clean-up) over a generated page of
// about 10 MB, timed whole, with the process's peak memory. bench/compare-markdown runs it beside html2text.
//
// usage: bench_markdown [--write-page FILE] [--page FILE] [--megabytes N]
// Prints "<milliseconds> ms  <peak KB> KB peak  <output bytes> bytes out".

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "files/docs.hpp"

namespace {

// Headings, paragraphs with inline markup and links, lists, a table and code, repeated until the page is big enough.
std::string generated_page(std::size_t bytes) {
  std::string page = "<!DOCTYPE html><html><head><title>Big page</title><style>p{margin:0}</style></head><body>"
                     "<nav><a href=\"/\">Home</a></nav><main>";
  for (std::size_t section = 0; page.size() < bytes; ++section) {
    const std::string n = std::to_string(section);
    page += "<h2>Section " + n + "</h2><p>Some <strong>bold</strong> and <em>slanted</em> text with a <a href=\"/s/" +
            n + "\">link</a> and <code>inline()</code> code, long enough to wrap on a narrow screen.</p>";
    page += "<ul><li>First item</li><li>Second <b>item</b><ul><li>nested</li></ul></li><li>Third</li></ul>";
    page += "<table><tr><th>Key</th><th>Value</th></tr><tr><td>a</td><td>1</td></tr><tr><td>b</td><td>2</td></tr>"
            "</table>";
    page += "<pre><code>fn main() {\n    println!(\"" + n + "\");\n}\n</code></pre>";
    page += "<blockquote><p>A quotation of section " + n + ".</p></blockquote>";
  }
  return page + "</main></body></html>";
}

} // namespace

int main(int argc, char** argv) {
  std::string page_file;
  std::string write_file;
  std::size_t megabytes = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--page")
      page_file = argv[i + 1];
    else if (flag == "--write-page")
      write_file = argv[i + 1];
    else if (flag == "--megabytes")
      megabytes = std::strtoul(argv[i + 1], nullptr, 10);
  }
  std::string page;
  if (!page_file.empty()) {
    std::ifstream in(page_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    page = text.str();
  } else {
    page = generated_page(megabytes * 1024 * 1024);
  }
  if (!write_file.empty()) {
    std::ofstream(write_file, std::ios::binary) << page;
    return 0;
  }
  using namespace morvane::commands::docs;
  const auto start = std::chrono::steady_clock::now();
  const std::string markdown = html_to_markdown(extract_content_html(page, "main"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.1f ms  %ld KB peak  %zu bytes out\n", std::chrono::duration<double, std::milli>(elapsed).count(),
              usage.ru_maxrss, markdown.size());
  return 0;
}
