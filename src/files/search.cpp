// Searching file text and finding files by name patterns.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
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
// One row past the answer's, so that an answer cut at its limit knows that it was cut.
constexpr std::size_t kRowsToFind = kSearchRows + 1;

// A file the walk reached, kept until a search thread takes it.
struct Found {
  std::string path;
  std::optional<std::string> relative;
};

// The files a search could not read, in the walk's order: the first `kUnreadNamed` by name, the rest counted.
struct UnreadFiles {
  static constexpr std::size_t kUnreadNamed = 10;

  std::vector<std::string> named;
  std::size_t count = 0;

  void add(std::string name) {
    if (named.size() < kUnreadNamed)
      named.push_back(std::move(name));
    ++count;
  }
};

// What searching one file gave: its matching rows, or that it could not be read, or that only its first part was
// searched (a read that stopped at its output cap or time limit, and a search on the host that failed too).
struct FileRows {
  std::vector<std::string> rows;
  bool unread = false;
  enum class Part { whole, first_200_kb, within_time_limit } searched = Part::whole;
};

// What the search took so far, in the walk's order: the rows, the files it could not read and those it searched in
// part.
struct TakenRows {
  std::vector<std::string> rows;
  UnreadFiles unread;
  UnreadFiles in_part;
  bool in_part_by_time = false;
};

// A matching line longer than this is shown around its first match only, as ripgrep's --max-columns with a preview
// does: one line of a minified bundle holds megabytes, and whole it would fill the answer, whose own cap then drops
// every row after it.
constexpr std::size_t kRowWidth = 400;
// How much of a long line comes before the match.
constexpr std::size_t kBeforeMatch = 150;

// The text a row shows of a matching line of `size` bytes whose first match starts at `match`: the whole line, or
// for a long one the part around the match with a note saying how much of it that is. `part` holds the line's bytes
// from `offset` on, at least those shown (a search on the host sends only those). Cut at character boundaries;
// `lossy`: the line may hold bytes that are not UTF-8, shown as U+FFFD.
std::string row_text(std::string_view part, std::size_t offset, std::size_t size, std::size_t match,
                     std::size_t query_size, bool lossy) {
  auto shown = [&](std::string_view text) { return lossy ? utf8_lossy(text) : std::string(text); };
  if (size <= kRowWidth)
    return shown(part);
  auto continues = [&](std::size_t at) {
    return at >= offset && at - offset < part.size() && utf8_continuation(part[at - offset]);
  };
  std::size_t start = std::max(match > kBeforeMatch ? match - kBeforeMatch : 0, offset);
  while (continues(start))
    ++start;
  std::size_t end = std::min(size, std::max(start + kRowWidth, match + query_size));
  while (continues(end))
    ++end;
  end = std::max(start, std::min(end, offset + part.size()));
  return fmt::format("{}{}{} [long line cut: {} of its {} bytes shown, around the match]", start > 0 ? "…" : "",
                     shown(part.substr(start - offset, end - start)), end < size ? "…" : "", end - start, size);
}

// How much of a long line a search on the host sends: all that `row_text` may show of it.
workspace_executor::LineWindow row_window(std::size_t query_size) {
  return {.whole = kRowWidth, .before = kBeforeMatch, .after = kRowWidth + query_size + 8};
}

// A read that fails is tried once more before its file counts as unread: over SSH a read fails for a moment under
// load (a channel the busy server refuses, a read past its time limit) without saying anything of the file, and a
// file that truly cannot be read fails the second read as quickly as the first.
template <class Read> auto read_twice(const Read& read) {
  auto result = read();
  if (!result)
    result = read();
  return result;
}

// The rows of one file's matching lines, at most a whole answer's worth. The query is looked for in the file's
// bytes, as ripgrep does: a file that is not UTF-8 (a Latin-1 source, one stray byte) is searched all the same and its
// lines shown with U+FFFD where their bytes are not UTF-8. A file holding a NUL byte is binary and holds none; one
// that cannot be read is said to be unread; of a read cut short (over SSH) only the whole lines that arrived are
// searched. The file is read into `read`, the searching thread's own, whose memory goes on to its next file.
FileRows matching_rows(WorkspaceExecutor& executor, const Found& file, std::string_view query,
                       workspace_executor::FileRead& read, const CancellationToken& token) {
  FileRows found;
  std::string bytes;
  try {
    if (!read_twice([&] { return executor.read_file_checked_into(file.path, read, token); })) {
      found.unread = !token.cancelled();
      return found;
    }
    // A read that stopped short (over SSH at 200 KB or after 120 seconds) leaves the rest of the file to a search
    // where the file is.
    if (read.cut && read.content.find('\0') == std::string::npos) {
      if (auto matches = read_twice(
              [&] { return executor.find_lines(file.path, query, kRowsToFind, row_window(query.size()), token); });
          matches && !matches->cut) {
        const std::string shown = quoted_name(file.relative.value_or(file.path));
        for (const auto& line : matches->lines)
          found.rows.push_back(
              fmt::format("{}:{}: {}", shown, line.number,
                          row_text(line.text, line.offset, line.size, line.match, query.size(), true)));
        return found;
      }
      found.searched = read.timed_out ? FileRows::Part::within_time_limit : FileRows::Part::first_200_kb;
    }
    // The text read has U+FFFD for the bytes that are not UTF-8: the search needs the bytes themselves. A text the
    // decoded file does not hold is not in its bytes either (decoding never takes apart a whole character), so only
    // a file that may hold it is read again; and one that may be UTF-16 text (its first two bytes, the byte-order
    // mark, read as two U+FFFD), which is searched decoded, as ripgrep does.
    const bool maybe_utf16 = read.replaced && read.content.starts_with("\xEF\xBF\xBD\xEF\xBF\xBD");
    if (read.replaced && (maybe_utf16 || query.empty() || read.content.find(query) != std::string::npos)) {
      auto raw = read_twice([&] { return executor.read_file(file.path, token); });
      if (!raw) {
        found.unread = !token.cancelled();
        return found;
      }
      bytes = std::move(*raw);
      if (auto decoded = maybe_utf16 ? utf16_with_bom_as_utf8(bytes) : std::nullopt) {
        read.content = std::move(*decoded);
        read.replaced = false;
      }
    }
  } catch (const Cancelled&) {
    return found; // the search ends with the walk's own check of the token
  }
  if (read.replaced && bytes.empty())
    return found;
  std::string_view text = read.replaced ? std::string_view(bytes) : std::string_view(read.content);
  if (read.cut)
    text = text.substr(0, text.rfind('\n') + 1);
  // Most files hold no match: look at the whole text once before cutting it into lines.
  if (!query.empty() && text.find(query) == std::string_view::npos)
    return found;
  if (text.find('\0') != std::string_view::npos)
    return found;
  std::optional<std::string> shown;
  const auto lines = split_read_lines(text);
  std::vector<std::string>& rows = found.rows;
  for (std::size_t index = 0; index < lines.size() && rows.size() < kRowsToFind; ++index) {
    if (lines[index].find(query) == std::string_view::npos)
      continue;
    if (!shown)
      shown = quoted_name(file.relative.value_or(file.path));
    const std::string_view line = trim_ascii_space(lines[index]);
    // A match that takes in white space at the line's start is shown from the line's start.
    const std::size_t lead = static_cast<std::size_t>(line.data() - lines[index].data());
    const std::size_t match = std::min(std::max(lines[index].find(query), lead) - lead, line.size());
    rows.push_back(fmt::format("{}:{}: {}", *shown, index + 1,
                               row_text(line, 0, line.size(), match, query.size(), read.replaced)));
  }
  return found;
}

// Files searched on every core while the walk goes on, their rows taken in the walk's order: the answer is the
// one a search of one file after another gives, first rows first, and the walk stops once they are enough.
// The walk appends each file to one list and publishes it with a counter; the threads claim the next published file
// from a second counter, so handing a file over takes no lock and wakes nobody. A thread that finds nothing to claim
// sleeps, and the walk wakes one sleeper at most once per `kWakeEvery` files, so that the wake-ups stay few however
// many threads wait for a walk that is slower than their search. Each file's rows are in as soon as it is searched,
// so large files still spread over every thread and the walk stops as soon as the first rows are enough. Once the
// walk is over its thread searches what is left beside the others before it waits for their rows.
class OrderedSearch {
public:
  // The rows of a file, or that it could not be read; read into the searching thread's own buffer.
  using Search = std::function<FileRows(const Found& file, workspace_executor::FileRead& buffer)>;

  explicit OrderedSearch(Search search) : search_(std::move(search)), head_(std::make_unique<Chunk>()) {
    tail_ = head_.get();
    taking_ = Cursor{head_.get(), 0};
    const unsigned cores = usable_cores();
    for (unsigned i = 0; i < std::min(cores, kMaxSearchThreads); ++i)
      threads_.emplace_back([this] { work(); });
  }

  OrderedSearch(const OrderedSearch&) = delete;
  OrderedSearch& operator=(const OrderedSearch&) = delete;

  ~OrderedSearch() {
    stop();
    for (auto& thread : threads_)
      thread.join();
    // Unlinked one by one: a long list must not end in a deep chain of destructor calls.
    for (auto next = std::move(head_); next;)
      next = std::move(next->next_owned);
  }

  // Keeps a file the walk found and takes the rows of the files done in order so far; false once they are enough.
  bool add(Found file, TakenRows& taken) {
    if (written_ == kChunk) {
      tail_->next_owned = std::make_unique<Chunk>();
      tail_->next.store(tail_->next_owned.get(), std::memory_order_release);
      tail_ = tail_->next_owned.get();
      written_ = 0;
    }
    tail_->items[written_++].file = std::move(file);
    const std::size_t count = ++walked_files_;
    published_.store(count, std::memory_order_seq_cst);
    if (count >= wake_at_) {
      wake_at_ = count + kWakeEvery;
      if (sleeping_.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard lock(mutex_); } // a thread between its check and its sleep is asleep once this is taken
        more_.notify_one();
      }
    }
    return take(taken, false);
  }

  // Takes the rows of the remaining files in order, searching what no thread has claimed yet and then waiting for
  // the others, until they are enough or none is left.
  void finish(TakenRows& taken) {
    {
      std::lock_guard lock(mutex_);
      walked_ = true;
    }
    more_.notify_all();
    Cursor cursor = taking_;
    workspace_executor::FileRead buffer;
    for (std::size_t index; !stopped_.load(std::memory_order_relaxed) && (index = claim()) != kNone;) {
      search_item(cursor.at(index), buffer);
      if (!take(taken, false))
        return;
    }
    take(taken, true);
  }

private:
  static constexpr std::size_t kChunk = 256;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // One file and its rows, in once `done` is set.
  struct Item {
    Found file;
    FileRows found;
    std::atomic<bool> done = false;
  };
  // The walk's files in its order, `kChunk` to a link; a link is never moved or let go of before the search ends.
  struct Chunk {
    std::array<Item, kChunk> items;
    std::atomic<Chunk*> next = nullptr;
    std::unique_ptr<Chunk> next_owned; // the walk's own
  };
  // A thread's place in the list: the link holding the files from `first` on. Each thread claims ever later files,
  // so it only ever moves forward.
  struct Cursor {
    Chunk* chunk = nullptr;
    std::size_t first = 0;

    Item& at(std::size_t index) {
      while (index >= first + kChunk) {
        chunk = chunk->next.load(std::memory_order_acquire);
        first += kChunk;
      }
      return chunk->items[index - first];
    }
  };

  // The number of the next published file no thread has claimed, now claimed; `kNone` when there is none.
  std::size_t claim() {
    std::size_t index = claimed_.load(std::memory_order_relaxed);
    while (index < published_.load(std::memory_order_acquire)) {
      if (claimed_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed))
        return index;
    }
    return kNone;
  }

  void search_item(Item& item, workspace_executor::FileRead& buffer) {
    // Once the rows are enough nothing waits for a file's rows: it is passed over.
    if (!stopped_.load(std::memory_order_relaxed))
      item.found = search_(item.file, buffer);
    item.done.store(true, std::memory_order_release);
    item.done.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    more_.notify_all();
  }

  // Takes rows, and the names of the files that could not be read, in the walk's order while they are in (or, with
  // `wait`, until the last file's are); false once the rows are enough, and from then on. Only the walk's thread
  // takes rows.
  bool take(TakenRows& taken, bool wait) {
    while (!stopped_.load(std::memory_order_relaxed) && taken_ < walked_files_) {
      Item& item = taking_.at(taken_);
      if (!item.done.load(std::memory_order_acquire)) {
        if (!wait)
          return true;
        item.done.wait(false, std::memory_order_acquire);
      }
      if (item.found.unread)
        taken.unread.add(quoted_name(item.file.relative.value_or(item.file.path)));
      if (item.found.searched != FileRows::Part::whole) {
        taken.in_part.add(quoted_name(item.file.relative.value_or(item.file.path)));
        taken.in_part_by_time = taken.in_part_by_time || item.found.searched == FileRows::Part::within_time_limit;
      }
      for (auto& row : item.found.rows) {
        taken.rows.push_back(std::move(row));
        if (taken.rows.size() >= kRowsToFind) {
          stop();
          return false;
        }
      }
      item.found = {};
      ++taken_;
    }
    return !stopped_.load(std::memory_order_relaxed);
  }

  // Sleeps until there is a file to claim, the walk is over or the search stopped; false when there is nothing more
  // for the thread to do.
  bool sleep() {
    std::unique_lock lock(mutex_);
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    const auto unclaimed = [this] {
      return claimed_.load(std::memory_order_relaxed) < published_.load(std::memory_order_seq_cst);
    };
    more_.wait(lock, [&] { return stopped_.load(std::memory_order_relaxed) || walked_ || unclaimed(); });
    sleeping_.fetch_sub(1, std::memory_order_relaxed);
    return !stopped_.load(std::memory_order_relaxed) && (!walked_ || unclaimed());
  }

  void work() {
    Cursor cursor{head_.get(), 0};
    workspace_executor::FileRead buffer;
    while (true) {
      const std::size_t index = claim();
      if (index != kNone)
        search_item(cursor.at(index), buffer);
      else if (!sleep())
        return;
    }
  }

  static constexpr unsigned kMaxSearchThreads = 16;
  static constexpr std::size_t kWakeEvery = 16;

  Search search_;
  std::unique_ptr<Chunk> head_;
  // The walk's own: the link it writes to, the files written there and in all, the count at which it next looks
  // for a sleeping thread to wake, and the place and number of the first file whose rows it has not taken.
  Chunk* tail_ = nullptr;
  std::size_t written_ = 0;
  std::size_t walked_files_ = 0;
  std::size_t wake_at_ = 1;
  Cursor taking_;
  std::size_t taken_ = 0;

  std::atomic<std::size_t> published_ = 0;
  std::atomic<std::size_t> claimed_ = 0;
  std::atomic<unsigned> sleeping_ = 0;
  std::mutex mutex_;
  std::condition_variable more_; // a file to claim, the walk done, or the search stopped
  bool walked_ = false;          // under the lock
  // Set under the lock; read without it by the walk and by a thread about to search a file.
  std::atomic<bool> stopped_ = false;
  std::vector<std::thread> threads_;
};

// The last line of an answer that could not read some files, naming them; empty when it read every file.
std::string unread_note(const UnreadFiles& unread) {
  if (unread.count == 0)
    return {};
  const std::size_t more = unread.count - unread.named.size();
  return fmt::format("\n[{} could not be read, so {} not searched: {}{}]",
                     unread.count == 1 ? std::string("1 file") : fmt::format("{} files", unread.count),
                     unread.count == 1 ? "it was" : "they were", fmt::join(unread.named, ", "),
                     more > 0 ? fmt::format(" and {} more", more) : std::string());
}

// The last line of an answer that searched some files in part, naming them; empty when it searched every file whole.
std::string in_part_note(const UnreadFiles& in_part, bool by_time) {
  if (in_part.count == 0)
    return {};
  const std::size_t more = in_part.count - in_part.named.size();
  const bool one = in_part.count == 1;
  const std::string_view part = by_time ? (one ? "the part read within 120 seconds was"
                                               : "the parts read within 120 "
                                                 "seconds were")
                                        : (one ? "its first 200 KB were" : "their first 200 KB were");
  return fmt::format("\n[{}{}: only {} searched]", fmt::join(in_part.named, ", "),
                     more > 0 ? fmt::format(" and {} more", more) : std::string(), part);
}

} // namespace

Result<std::string> search_files_on(WorkspaceExecutor& executor, const SearchFilesArgs& args,
                                    const CancellationToken& token) {
  TakenRows taken;
  {
    OrderedSearch search([&](const Found& file, workspace_executor::FileRead& buffer) {
      return matching_rows(executor, file, args.query, buffer, token);
    });
    MORVANE_TRY(executor.walk_files(
        args.search_path, WalkFilter{args.query},
        [&](const WalkedFile& file) {
          return search.add(Found{std::string(file.path), file.relative}, taken);
        },
        token));
    search.finish(taken);
  }
  token.check();
  // A file that could not be read, or was read only in part, may hold what was looked for: the answer says which,
  // whatever it found.
  const std::string note = unread_note(taken.unread) + in_part_note(taken.in_part, taken.in_part_by_time);
  std::vector<std::string>& rows = taken.rows;
  if (rows.empty())
    return fmt::format("No matches found for \"{}\" in {}{}", args.query, args.search_path, note);
  if (rows.size() > kSearchRows) {
    rows.resize(kSearchRows);
    return fmt::format("{}\n[Showing the first {} matching lines; there are more. Search a narrower folder or a "
                       "longer text to see the rest.]{}",
                       fmt::join(rows, "\n"), kSearchRows, note);
  }
  return fmt::format("{}{}", fmt::join(rows, "\n"), note);
}

namespace {

// The index of the "}" that closes the "{" at `open`, braces inside counted and escaped characters passed over; npos
// when there is none.
std::size_t closing_brace(std::string_view pattern, std::size_t open) {
  int depth = 0;
  for (std::size_t at = open; at < pattern.size(); ++at) {
    if (pattern[at] == '\\')
      ++at;
    else if (pattern[at] == '{')
      ++depth;
    else if (pattern[at] == '}' && --depth == 0)
      return at;
  }
  return std::string_view::npos;
}

// The index of the "]" that closes the set opened at `open`; a "]" first in the set (after any "!" or "^") is one of
// its characters. npos when there is none.
std::size_t closing_bracket(std::string_view pattern, std::size_t open) {
  std::size_t at = open + 1;
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^'))
    ++at;
  if (at < pattern.size() && pattern[at] == ']')
    ++at;
  return pattern.find(']', at);
}

// Writes the expression of `pattern` from `at` on; inside braces it stops at a "," or "}" of its own level. The
// index it stopped at.
std::size_t append_glob(std::string_view pattern, std::size_t at, bool in_braces, std::string& out) {
  auto literal = [&](char c) { out += RE2::QuoteMeta(re2::StringPiece(&c, 1)); };
  while (at < pattern.size()) {
    const char c = pattern[at];
    if (in_braces && (c == ',' || c == '}'))
      return at;
    if (c == '*') {
      std::size_t end = at;
      while (end < pattern.size() && pattern[end] == '*')
        ++end;
      // "**/" at the start of a path component stands for any number of folders, none included.
      if (end - at >= 2 && (at == 0 || pattern[at - 1] == '/') && end < pattern.size() && pattern[end] == '/') {
        out += "(?:.*/)?";
        at = end + 1;
      } else {
        out += ".*";
        at = end;
      }
    } else if (c == '?') {
      out += '.';
      ++at;
    } else if (c == '\\' && at + 1 < pattern.size()) {
      literal(pattern[at + 1]);
      at += 2;
    } else if (c == '[' && closing_bracket(pattern, at) != std::string_view::npos) {
      const std::size_t close = closing_bracket(pattern, at);
      std::size_t inner = at + 1;
      out += '[';
      if (pattern[inner] == '!' || pattern[inner] == '^') {
        out += '^';
        ++inner;
      }
      for (; inner < close; ++inner) {
        if (std::string_view("\\[]^").find(pattern[inner]) != std::string_view::npos)
          out += '\\';
        out += pattern[inner];
      }
      out += ']';
      at = close + 1;
    } else if (c == '{' && closing_brace(pattern, at) != std::string_view::npos) {
      out += "(?:";
      at = append_glob(pattern, at + 1, true, out);
      while (at < pattern.size() && pattern[at] == ',') {
        out += '|';
        at = append_glob(pattern, at + 1, true, out);
      }
      out += ')';
      ++at; // the closing brace
    } else {
      literal(c);
      ++at;
    }
  }
  return at;
}

} // namespace

std::string find_pattern_expression(std::string_view pattern) {
  // "." passes line feeds too: a name may hold one, and a shell's "*" matches it.
  std::string expression = "(?s)^";
  append_glob(pattern, 0, false, expression);
  expression += '$';
  return expression;
}

namespace {

// A pattern of single stars ("any run of characters") between plain characters: matched here without the expression
// engine, which took most of a find's work per file. Any other character of the pattern may mean something to the
// glob (`?`, brackets, braces, escapes, "**/") and leaves the pattern to the expression.
bool plain_glob(std::string_view pattern) {
  // "**/" may stand for no folder at all, which a plain star's matching cannot say.
  if (pattern.find("**") != std::string_view::npos)
    return false;
  return std::all_of(pattern.begin(), pattern.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("*._-/ ,@%~=:").find(c) != std::string_view::npos;
  });
}

// Whether `text` is `glob` whole, each star standing for any run of characters.
bool glob_matches(std::string_view text, std::string_view glob) {
  std::size_t at = 0, next = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (at < text.size()) {
    if (next < glob.size() && glob[next] == '*') {
      star = next++;
      resume = at;
    } else if (next < glob.size() && glob[next] == text[at]) {
      ++next;
      ++at;
    } else if (star != std::string_view::npos) {
      next = star + 1;
      at = ++resume;
    } else {
      return false;
    }
  }
  while (next < glob.size() && glob[next] == '*')
    ++next;
  return next == glob.size();
}

struct NamePattern {
  std::string_view glob; // when the pattern is a plain one
  std::unique_ptr<RE2> expression;

  bool matches(std::string_view text) const {
    if (!glob.empty())
      return glob_matches(text, glob);
    return RE2::FullMatch(text, *expression);
  }
};

} // namespace

Result<std::string> find_files_on(WorkspaceExecutor& executor, const FindFilesArgs& args,
                                  const CancellationToken& token) {
  RE2::Options options;
  options.set_log_errors(false);
  std::vector<NamePattern> patterns;
  for (const auto& pattern : args.patterns) {
    auto compiled = std::make_unique<RE2>(find_pattern_expression(pattern), options);
    // Every pattern reads as some glob; one whose expression RE2 still refuses (past its size limit) is passed over.
    if (compiled->ok())
      patterns.push_back({plain_glob(pattern) ? std::string_view(pattern) : std::string_view(), std::move(compiled)});
  }
  // One line per file found inside the workspace, written straight into the answer.
  std::string found;
  std::string with_slashes;
  MORVANE_TRY(executor.walk_files(
      args.search_path, {},
      [&](const WalkedFile& file) {
        if (!file.relative)
          return true;
        // A name that is not UTF-8 is matched as it reads, with U+FFFD for its other bytes, and listed quoted.
        std::string_view matched = *file.relative;
        if (matched.find('\\') != std::string_view::npos || !utf8_valid(matched)) {
          with_slashes = utf8_lossy(*file.relative);
          std::replace(with_slashes.begin(), with_slashes.end(), '\\', '/');
          matched = with_slashes;
        }
        for (const auto& pattern : patterns)
          if (pattern.matches(matched)) {
            if (!found.empty())
              found += '\n';
            found += quoted_name(*file.relative);
            break;
          }
        return true;
      },
      token));
  return found;
}

} // namespace morvane::commands::filesystem
