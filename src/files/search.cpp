// Searching file text and finding files by name patterns.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "files/filesystem.hpp"
#include "files/ignore.hpp"
#include "files/utf8_text.hpp"

namespace morvane::commands::filesystem {

namespace {

constexpr std::size_t kSearchRows = 100;

// The path's components without empty and "." ones (a leading "." of a relative path stays).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos)
      slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && (part != "." || (parts.empty() && start == 0)))
      parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// The part of `path` below `workspace`, component by component and without resolving links; nothing when the path
// does not lie below it.
std::optional<std::string> workspace_relative(std::string_view path, std::string_view workspace) {
  if (path.starts_with('/') != workspace.starts_with('/'))
    return std::nullopt;
  const auto file = components(path);
  const auto folder = components(workspace);
  if (file.size() < folder.size())
    return std::nullopt;
  for (std::size_t i = 0; i < folder.size(); ++i)
    if (file[i] != folder[i])
      return std::nullopt;
  std::string out;
  for (std::size_t i = folder.size(); i < file.size(); ++i) {
    // "ws/../elsewhere" starts with the workspace's components but does not lie below it.
    if (file[i] == "..")
      return std::nullopt;
    if (!out.empty())
      out += '/';
    out.append(file[i]);
  }
  return lossy_utf8(out);
}

// The workspace-relative form of many paths found under one root: the root's own part is worked out once, and a
// path the walk made by joining names to the root only adds those names.
class RelativePaths {
public:
  RelativePaths(std::string root, std::string workspace)
      : root_(std::move(root)), workspace_(std::move(workspace)),
        root_relative_(workspace_relative(root_, workspace_)) {}

  std::optional<std::string> operator()(const std::string& path) const {
    if (!root_relative_ || path.size() <= root_.size() + 1 || !path.starts_with(root_) || path[root_.size()] != '/')
      return workspace_relative(path, workspace_);
    const std::string below = lossy_utf8(std::string_view(path).substr(root_.size() + 1));
    return root_relative_->empty() ? below : *root_relative_ + '/' + below;
  }

private:
  std::string root_;
  std::string workspace_;
  std::optional<std::string> root_relative_;
};

std::string trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return std::string(text);
}

// The rows of one file's matching lines, at most a whole answer's worth.
std::vector<std::string> matching_rows(const std::string& path, const std::string& workspace, std::string_view query) {
  std::vector<std::string> rows;
  auto text = read_text_file(path);
  if (!text)
    return rows;
  // Most files hold no match: look at the whole text once before cutting it into lines.
  if (!query.empty() && text->find(query) == std::string::npos)
    return rows;
  std::optional<std::string> shown;
  const auto lines = split_read_lines(*text);
  for (std::size_t index = 0; index < lines.size() && rows.size() < kSearchRows; ++index) {
    if (lines[index].find(query) == std::string_view::npos)
      continue;
    if (!shown)
      shown = workspace_relative(path, workspace).value_or(lossy_utf8(path));
    rows.push_back(fmt::format("{}:{}: {}", *shown, index + 1, trim(lines[index])));
  }
  return rows;
}

// Files searched on every core while the walk goes on, their rows taken in the walk's order: the answer is the
// one a search of one file after another gives, first rows first, and the walk stops once they are enough.
class OrderedSearch {
public:
  using Search = std::function<std::vector<std::string>(const std::string& path)>;

  explicit OrderedSearch(Search search) : search_(std::move(search)) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < std::min(cores, kMaxSearchThreads); ++i)
      threads_.emplace_back([this] { work(); });
  }

  ~OrderedSearch() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    more_.notify_all();
    for (auto& thread : threads_)
      thread.join();
  }

  // Queues a file the walk found and takes the rows of those done in order; false once the rows are enough.
  bool add(const std::string& path, std::vector<std::string>& rows) {
    std::unique_lock lock(mutex_);
    paths_.push_back(path);
    results_.emplace_back();
    more_.notify_one();
    return take(lock, rows, false);
  }

  // Takes the rows of the remaining files in order, waiting for each, until they are enough or none is left.
  void finish(std::vector<std::string>& rows) {
    std::unique_lock lock(mutex_);
    walked_ = true;
    more_.notify_all();
    take(lock, rows, true);
  }

private:
  // Takes rows in the walk's order while they are in (or, with `wait`, until the last file's are); false once they
  // are enough, and from then on.
  bool take(std::unique_lock<std::mutex>& lock, std::vector<std::string>& rows, bool wait) {
    while (!stopped_ && taken_ < results_.size()) {
      if (!results_[taken_]) {
        if (!wait)
          return true;
        done_.wait(lock, [&] { return results_[taken_].has_value(); });
      }
      for (auto& row : *results_[taken_]) {
        rows.push_back(std::move(row));
        if (rows.size() >= kSearchRows) {
          stopped_ = true;
          more_.notify_all();
          return false;
        }
      }
      results_[taken_].reset();
      ++taken_;
    }
    return !stopped_;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      more_.wait(lock, [&] { return stopped_ || next_ < paths_.size() || walked_; });
      if (stopped_ || next_ == paths_.size())
        return;
      const std::size_t index = next_++;
      const std::string path = std::move(paths_[index]);
      lock.unlock();
      auto found = search_(path);
      lock.lock();
      results_[index] = std::move(found);
      if (index == taken_)
        done_.notify_one();
    }
  }

  static constexpr unsigned kMaxSearchThreads = 16;

  Search search_;
  std::mutex mutex_;
  std::condition_variable more_; // a path queued, the walk done, or the search stopped
  std::condition_variable done_; // a file's rows are in
  // One entry per file found, in the walk's order; a deque, so entries stay put while the walk adds more.
  std::deque<std::string> paths_;
  std::deque<std::optional<std::vector<std::string>>> results_;
  std::size_t next_ = 0;  // the first file no thread has taken
  std::size_t taken_ = 0; // the first file whose rows have not been taken
  bool walked_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

} // namespace

Result<std::string> search_files(const std::string& workspace, const SearchFilesArgs& args) {
  const std::string root = resolve_path(workspace, args.search_path);
  const std::string_view query = args.query;
  std::vector<std::string> rows;
  OrderedSearch search([&](const std::string& path) { return matching_rows(path, workspace, query); });
  walk_files(root, [&](const std::string& path) { return search.add(path, rows); });
  search.finish(rows);
  if (rows.empty())
    return fmt::format("No matches found for \"{}\" in {}", args.query, args.search_path);
  return fmt::format("{}", fmt::join(rows, "\n"));
}

std::string find_pattern_expression(std::string_view pattern) {
  std::string expression = "^";
  for (const char c : pattern) {
    if (c == '.')
      expression += "\\.";
    else if (c == '*')
      expression += ".*";
    else
      expression += c;
  }
  expression += '$';
  return expression;
}

Result<std::string> find_files(const std::string& workspace, const FindFilesArgs& args) {
  RE2::Options options;
  options.set_log_errors(false);
  std::vector<std::unique_ptr<RE2>> expressions;
  for (const auto& pattern : args.patterns) {
    auto compiled = std::make_unique<RE2>(find_pattern_expression(pattern), options);
    // One pattern RE2 refuses is passed over; the others still apply.
    if (compiled->ok())
      expressions.push_back(std::move(compiled));
  }
  // One line per file found, written straight into the answer.
  std::string found;
  const std::string root = resolve_path(workspace, args.search_path);
  const RelativePaths relative_path(root, workspace);
  std::string with_slashes;
  walk_files(root, [&](const std::string& path) {
    const auto relative = relative_path(path);
    if (!relative)
      return true;
    std::string_view matched = *relative;
    if (matched.find('\\') != std::string_view::npos) {
      with_slashes = *relative;
      std::replace(with_slashes.begin(), with_slashes.end(), '\\', '/');
      matched = with_slashes;
    }
    for (const auto& expression : expressions)
      if (RE2::FullMatch(matched, *expression)) {
        if (!found.empty())
          found += '\n';
        found += *relative;
        break;
      }
    return true;
  });
  return found;
}

} // namespace morvane::commands::filesystem
