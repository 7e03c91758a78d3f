// Searching file text and finding files by name patterns.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "files/filesystem.hpp"

namespace morvane::commands::filesystem {

namespace {

using workspace_executor::WalkedFile;
using workspace_executor::WalkFilter;

constexpr std::size_t kSearchRows = 100;

// A file the walk reached, kept until a search thread takes it.
struct Found {
  std::string path;
  std::optional<std::string> relative;
};

// The rows of one file's matching lines, at most a whole answer's worth. A file that cannot be read whole as UTF-8
// text holds none; of a read cut short (over SSH) only the whole lines that arrived are searched.
std::vector<std::string> matching_rows(WorkspaceExecutor& executor, const Found& file, std::string_view query,
                                       const CancellationToken& token) {
  std::vector<std::string> rows;
  Result<workspace_executor::FileRead> read;
  try {
    read = executor.read_file_checked(file.path, token);
  } catch (const Cancelled&) {
    return rows; // the search ends with the walk's own check of the token
  }
  if (!read || read->replaced)
    return rows;
  std::string_view text = read->content;
  if (read->cut)
    text = text.substr(0, text.rfind('\n') + 1);
  // Most files hold no match: look at the whole text once before cutting it into lines.
  if (!query.empty() && text.find(query) == std::string_view::npos)
    return rows;
  std::optional<std::string> shown;
  const auto lines = split_read_lines(text);
  for (std::size_t index = 0; index < lines.size() && rows.size() < kSearchRows; ++index) {
    if (lines[index].find(query) == std::string_view::npos)
      continue;
    if (!shown)
      shown = file.relative.value_or(utf8_lossy(file.path));
    rows.push_back(fmt::format("{}:{}: {}", *shown, index + 1, trim_ascii_space(lines[index])));
  }
  return rows;
}

// Files searched on every core while the walk goes on, their rows taken in the walk's order: the answer is the
// one a search of one file after another gives, first rows first, and the walk stops once they are enough.
// Files change hands in groups, so the lock and the wake-ups are paid per group rather than per file: the walk hands
// over what it found every `kHandOver` files (at once while a thread waits for work), and a thread takes a share of
// what is waiting that leaves as much for the others, down to one file as the queue runs short.
class OrderedSearch {
public:
  using Search = std::function<std::vector<std::string>(const Found& file)>;

  explicit OrderedSearch(Search search)
      : search_(std::move(search)), thread_count_(std::min(usable_cores(), kMaxSearchThreads)) {
    for (unsigned i = 0; i < thread_count_; ++i)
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

  // Keeps a file the walk found, handing the ones kept over and taking the rows of those done in order now and then;
  // false once the rows are enough.
  bool add(Found file, std::vector<std::string>& rows) {
    found_.push_back(std::move(file));
    if (found_.size() < kHandOver && idle_.load(std::memory_order_relaxed) == 0)
      return true;
    std::unique_lock lock(mutex_);
    hand_over();
    return take(lock, rows, false);
  }

  // Takes the rows of the remaining files in order, waiting for each, until they are enough or none is left.
  void finish(std::vector<std::string>& rows) {
    std::unique_lock lock(mutex_);
    hand_over();
    walked_ = true;
    more_.notify_all();
    take(lock, rows, true);
  }

private:
  // Queues the files kept since the last hand-over, waking the threads that wait for work. Called with the lock held.
  void hand_over() {
    for (auto& file : found_) {
      files_.push_back(std::move(file));
      results_.emplace_back();
    }
    found_.clear();
    if (idle_.load(std::memory_order_relaxed) > 0)
      more_.notify_all();
  }

  // Takes rows in the walk's order while they are in (or, with `wait`, until the last file's are); false once they
  // are enough, and from then on.
  bool take(std::unique_lock<std::mutex>& lock, std::vector<std::string>& rows, bool wait) {
    while (!stopped_ && taken_ < results_.size()) {
      if (!results_[taken_]) {
        if (!wait)
          return true;
        waiting_ = true;
        done_.wait(lock, [&] { return results_[taken_].has_value(); });
        waiting_ = false;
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
    std::vector<Found> files;
    std::vector<std::vector<std::string>> found;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!stopped_ && next_ == files_.size() && !walked_) {
        idle_.fetch_add(1, std::memory_order_relaxed);
        more_.wait(lock);
        idle_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (stopped_ || next_ == files_.size())
        return;
      const std::size_t first = next_;
      const std::size_t share = (files_.size() - first) / (2 * thread_count_);
      next_ += std::clamp<std::size_t>(share, 1, kLargestShare);
      files.clear();
      for (std::size_t index = first; index < next_; ++index)
        files.push_back(std::move(files_[index]));
      lock.unlock();
      found.resize(files.size());
      for (std::size_t index = 0; index < files.size(); ++index)
        found[index] = search_(files[index]);
      lock.lock();
      for (std::size_t index = 0; index < files.size(); ++index)
        results_[first + index] = std::move(found[index]);
      if (waiting_ && taken_ >= first && taken_ < first + files.size())
        done_.notify_one();
    }
  }

  static constexpr unsigned kMaxSearchThreads = 16;
  static constexpr std::size_t kHandOver = 32;
  static constexpr std::size_t kLargestShare = 32;

  Search search_;
  const unsigned thread_count_;
  // The files the walk found since its last hand-over; the walk's own.
  std::vector<Found> found_;
  std::mutex mutex_;
  std::condition_variable more_; // files queued, the walk done, or the search stopped
  std::condition_variable done_; // a file's rows are in
  // One entry per file handed over, in the walk's order; a deque, so entries stay put while the walk adds more.
  std::deque<Found> files_;
  std::deque<std::optional<std::vector<std::string>>> results_;
  std::size_t next_ = 0;  // the first file no thread has taken
  std::size_t taken_ = 0; // the first file whose rows have not been taken
  bool walked_ = false;
  bool stopped_ = false;
  bool waiting_ = false; // the walk waits for the rows of file `taken_`
  // Threads waiting for files; changed under the lock, read by the walk without it to hand over early.
  std::atomic<unsigned> idle_ = 0;
  std::vector<std::thread> threads_;
};

} // namespace

Result<std::string> search_files_on(WorkspaceExecutor& executor, const SearchFilesArgs& args,
                                    const CancellationToken& token) {
  std::vector<std::string> rows;
  {
    OrderedSearch search([&](const Found& file) { return matching_rows(executor, file, args.query, token); });
    MORVANE_TRY(executor.walk_files(
        args.search_path, WalkFilter{args.query},
        [&](const WalkedFile& file) {
          return search.add(Found{std::string(file.path), file.relative}, rows);
        },
        token));
    search.finish(rows);
  }
  token.check();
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

Result<std::string> find_files_on(WorkspaceExecutor& executor, const FindFilesArgs& args,
                                  const CancellationToken& token) {
  RE2::Options options;
  options.set_log_errors(false);
  std::vector<std::unique_ptr<RE2>> expressions;
  for (const auto& pattern : args.patterns) {
    auto compiled = std::make_unique<RE2>(find_pattern_expression(pattern), options);
    // One pattern RE2 refuses is passed over; the others still apply.
    if (compiled->ok())
      expressions.push_back(std::move(compiled));
  }
  // One line per file found inside the workspace, written straight into the answer.
  std::string found;
  std::string with_slashes;
  MORVANE_TRY(executor.walk_files(
      args.search_path, {},
      [&](const WalkedFile& file) {
        if (!file.relative)
          return true;
        std::string_view matched = *file.relative;
        if (matched.find('\\') != std::string_view::npos) {
          with_slashes = *file.relative;
          std::replace(with_slashes.begin(), with_slashes.end(), '\\', '/');
          matched = with_slashes;
        }
        for (const auto& expression : expressions)
          if (RE2::FullMatch(matched, *expression)) {
            if (!found.empty())
              found += '\n';
            found += *file.relative;
            break;
          }
        return true;
      },
      token));
  return found;
}

} // namespace morvane::commands::filesystem
