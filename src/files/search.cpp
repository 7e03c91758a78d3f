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
// The walk hands its files over in blocks (every `kBlock` files, or at once while a thread waits for work), so the
// lock and the wake-ups are paid per block rather than per file. Within a block the threads take one file at a time
// and each file's rows are in as soon as it is searched, so large files still spread over every thread and the walk
// stops as soon as the first rows are enough.
class OrderedSearch {
public:
  using Search = std::function<std::vector<std::string>(const Found& file)>;

  explicit OrderedSearch(Search search) : search_(std::move(search)), filling_(std::make_unique<Block>()) {
    const unsigned cores = usable_cores();
    for (unsigned i = 0; i < std::min(cores, kMaxSearchThreads); ++i)
      threads_.emplace_back([this] { work(); });
  }

  ~OrderedSearch() {
    stop();
    for (auto& thread : threads_)
      thread.join();
  }

  // Keeps a file the walk found, handing a block over and taking the rows of the files done in order now and then;
  // false once the rows are enough.
  bool add(Found file, std::vector<std::string>& rows) {
    filling_->files.push_back(std::move(file));
    if (filling_->files.size() < kBlock && idle_.load(std::memory_order_relaxed) == 0)
      return true;
    hand_over();
    return take(rows, false);
  }

  // Takes the rows of the remaining files in order, waiting for each, until they are enough or none is left.
  void finish(std::vector<std::string>& rows) {
    hand_over();
    {
      std::lock_guard lock(mutex_);
      walked_ = true;
    }
    more_.notify_all();
    take(rows, true);
  }

private:
  // One file's rows, in once `done` is set.
  struct Slot {
    std::vector<std::string> rows;
    std::atomic<bool> done = false;
  };
  // Files in the walk's order, fixed once handed over; `next` is the first no thread has taken.
  struct Block {
    std::vector<Found> files;
    std::unique_ptr<Slot[]> slots;
    std::atomic<std::size_t> next = 0;
  };

  void hand_over() {
    if (filling_->files.empty())
      return;
    filling_->slots = std::make_unique<Slot[]>(filling_->files.size());
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(filling_));
      wake = idle_.load(std::memory_order_relaxed) > 0;
    }
    if (wake)
      more_.notify_all();
    filling_ = std::make_unique<Block>();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    more_.notify_all();
  }

  // Takes rows in the walk's order while they are in (or, with `wait`, until the last file's are); false once they
  // are enough, and from then on. Only the walk adds blocks, so it reads the list without the lock.
  bool take(std::vector<std::string>& rows, bool wait) {
    while (!stopped_ && taking_ < blocks_.size()) {
      Block& block = *blocks_[taking_];
      Slot& slot = block.slots[taking_slot_];
      if (!slot.done.load(std::memory_order_acquire)) {
        if (!wait)
          return true;
        slot.done.wait(false, std::memory_order_acquire);
      }
      for (auto& row : slot.rows) {
        rows.push_back(std::move(row));
        if (rows.size() >= kSearchRows) {
          stop();
          return false;
        }
      }
      slot.rows = {};
      if (++taking_slot_ == block.files.size()) {
        ++taking_;
        taking_slot_ = 0;
      }
    }
    return !stopped_;
  }

  void work() {
    for (std::size_t at = 0;; ++at) { // the block this thread takes files from
      Block* block = nullptr;
      {
        std::unique_lock lock(mutex_);
        while (!stopped_ && at == blocks_.size() && !walked_) {
          idle_.fetch_add(1, std::memory_order_relaxed);
          more_.wait(lock);
          idle_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (stopped_ || at == blocks_.size())
          return;
        block = blocks_[at].get();
      }
      for (std::size_t index; (index = block->next.fetch_add(1, std::memory_order_relaxed)) < block->files.size();) {
        Slot& slot = block->slots[index];
        // Once the rows are enough nothing waits for a file's rows: it is passed over.
        if (!stopped_.load(std::memory_order_relaxed))
          slot.rows = search_(block->files[index]);
        slot.done.store(true, std::memory_order_release);
        slot.done.notify_one();
      }
    }
  }

  static constexpr unsigned kMaxSearchThreads = 16;
  static constexpr std::size_t kBlock = 32;

  Search search_;
  // The files the walk found since its last hand-over; the walk's own.
  std::unique_ptr<Block> filling_;
  std::mutex mutex_;
  std::condition_variable more_; // a block handed over, the walk done, or the search stopped
  // The blocks handed over, in the walk's order; a deque, so blocks stay put while the walk adds more.
  std::deque<std::unique_ptr<Block>> blocks_;
  // The first file whose rows the walk has not taken: its block and its place in it. The walk's own.
  std::size_t taking_ = 0;
  std::size_t taking_slot_ = 0;
  bool walked_ = false;
  // Set under the lock; read without it by the walk and by a thread about to search a file.
  std::atomic<bool> stopped_ = false;
  // Threads waiting for a block; changed under the lock, read by the walk without it to hand over early.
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
