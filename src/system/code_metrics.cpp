/*
 * Counts the files and lines of source text under a path and sorts each line into blank, comment
 * or code, with totals per language. The walk hands each entry that is not a folder to a filter,
 * which needs a regular file, a known extension and a size within the limit before the text is
 * read and counted. One metrics object is passed down by reference and added to along the way. An
 * entry that cannot be examined or read as UTF-8 is passed over, so the call fails only when the
 * starting path is not found.
 */
#include "system/code_metrics.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "system/dev_program.hpp"

namespace morvane::commands::system {

namespace fs = std::filesystem;

namespace {

// Dependency, build, cache and tool folders: never entered, the starting folder included.
constexpr std::array<std::string_view, 35> kSkippedFolders{
    "node_modules", "target",        "dist",        ".git",        "build",    "__pycache__", ".next",
    ".nuxt",        "vendor",        ".cargo",      "coverage",    ".angular", "out-tsc",     ".svelte-kit",
    ".turbo",       ".gradle",       ".vscode",     ".idea",       "venv",     ".venv",       "env",
    ".env",         ".pytest_cache", ".mypy_cache", ".ruff_cache", "bin",      "obj",         ".bun",
    ".deno",        ".pnp",          ".yarn",       "logs",        "tmp",      "temp",        "cache"};

// The extension is held without its dot. The comment field is the prefix a trimmed line must begin
// with to count as a comment.
struct Language {
  std::string_view extension;
  std::string_view name;
  std::string_view comment;
};

// Extensions compared exactly, letter case included.
constexpr std::array<Language, 32> kLanguages{{
    {"rs", "Rust", "//"},
    {"ts", "TypeScript", "//"},
    {"tsx", "TypeScript", "//"},
    {"js", "JavaScript", "//"},
    {"jsx", "JavaScript", "//"},
    {"py", "Python", "#"},
    {"java", "Java", "//"},
    {"go", "Go", "//"},
    {"c", "C", "//"},
    {"h", "C", "//"},
    {"cpp", "C++", "//"},
    {"hpp", "C++", "//"},
    {"cs", "C#", "//"},
    {"rb", "Ruby", "//"},
    {"php", "PHP", "//"},
    {"swift", "Swift", "//"},
    {"kt", "Kotlin", "//"},
    {"scala", "Scala", "//"},
    {"sh", "Shell", "#"},
    {"bash", "Shell", "#"},
    {"html", "HTML", "<!--"},
    {"css", "CSS", "//"},
    {"scss", "SCSS", "//"},
    {"vue", "Vue", "<!--"},
    {"svelte", "Svelte", "<!--"},
    {"sql", "SQL", "--"},
    {"yaml", "YAML", "#"},
    {"yml", "YAML", "#"},
    {"json", "JSON", "//"},
    {"toml", "TOML", "//"},
    {"xml", "XML", "<!--"},
    {"md", "Markdown", "<!--"},
}};

bool is_skipped(const fs::path& folder) {
  // "src/build/" names the folder build too.
  const fs::path last = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
  // Names are compared whole and with letter case: "build" is skipped, while "Build" and "build2"
  // are entered.
  const std::string name = utf8_lossy(last.native());
  for (std::string_view skipped : kSkippedFolders)
    if (name == skipped)
      return true;
  return false;
}

const Language* language_of(const fs::path& file) {
  // The text after the last dot of a name that has a stem ("main.rs", not ".rs"), as the platform defines it.
  const std::string extension = file.extension().native();
  // A name without an extension gives an empty string and "notes." gives a lone dot; neither
  // leaves anything to look up.
  if (extension.size() < 2)
    return nullptr;
  for (const Language& language : kLanguages)
    if (std::string_view(extension).substr(1) == language.extension)
      return &language;
  return nullptr;
}

std::optional<std::string> read_text(const fs::path& file) {
  // Read without a stream: a read error would be thrown out of the whole walk instead of passing the file over.
  auto bytes = regular_file::read(file, kMetricsFileSizeLimit);
  // Text that the lossy conversion would change is not valid UTF-8, so binary content under a
  // known extension stays out of the counts.
  if (!bytes || utf8_lossy(*bytes) != *bytes)
    return std::nullopt;
  return std::move(*bytes);
}

void count_file(const std::string& text, const Language& language, CodeMetrics& metrics) {
  std::uint64_t lines = 0;
  // A final newline opens no extra line: "a\n\nb\n" has size 5, start moves 0, 2, 3, 5, and three
  // lines are counted, one of them blank. An empty file adds no lines but still counts as a file.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string_view line = trim_ascii_space(std::string_view(text).substr(start, end - start));
    start = end + 1;
    ++lines;
    // Only the start of a line decides, so code followed by a comment is code, as are the inner
    // lines of a block comment.
    if (line.empty())
      ++metrics.blank_lines;
    else if (line.starts_with(language.comment))
      ++metrics.comment_lines;
    else
      ++metrics.code_lines;
  }
  ++metrics.total_files;
  metrics.total_lines += lines;
  // Keyed by language name, so .ts and .tsx files add up in one entry.
  LanguageStats& stats = metrics.languages[std::string(language.name)];
  ++stats.files;
  stats.lines += lines;
}

void visit(const fs::path& entry, const struct stat& info, CodeMetrics& metrics) {
  if (!S_ISREG(info.st_mode))
    return;
  const Language* language = language_of(entry);
  // The size already at hand spares opening a file that is too large.
  if (language == nullptr || static_cast<std::uint64_t>(info.st_size) > kMetricsFileSizeLimit)
    return;
  if (auto text = read_text(entry))
    count_file(*text, *language, metrics);
}

} // namespace

Result<CodeMetrics> code_metrics(const std::string& path, std::string_view workspace) {
  const fs::path start = local_folder(workspace, path);
  struct stat info {};
  if (::lstat(start.c_str(), &info) != 0)
    return fail("Path not found: {}", path);

  CodeMetrics metrics;
  if (S_ISDIR(info.st_mode)) {
    // A skipped starting folder is a success with nothing counted, not an error.
    if (is_skipped(start))
      return metrics;
    std::error_code error;
    fs::recursive_directory_iterator walk(start, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      // The limit applies to files counted, not to entries met.
      if (metrics.total_files >= kMetricsFileLimit)
        break;
      const fs::path& entry = walk->path();
      // lstat describes a link itself, so a linked file is neither folder nor regular file and is
      // not counted.
      if (::lstat(entry.c_str(), &info) != 0)
        continue;
      if (S_ISDIR(info.st_mode)) {
        // This must be set before the loop's increment, which would otherwise descend into the
        // folder.
        if (is_skipped(entry))
          walk.disable_recursion_pending();
        continue;
      }
      visit(entry, info, metrics);
    }
  } else {
    visit(start, info, metrics);
  }
  return metrics;
}

} // namespace morvane::commands::system
