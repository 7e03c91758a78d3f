// The unified diff of every file change: a minimal line diff (Myers' linear-space divide and conquer, no time
// limit) and our own writer of GNU diff's unified format with 3 lines of context.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "files/filesystem.hpp"

namespace morvane::commands::filesystem {

namespace {

constexpr std::size_t kContext = 3;

// Lines that keep their own ending; the last one may have none.
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Marks changed lines of two sequences of line ids so that the unchanged ones form a longest common subsequence.
class MinimalDiff {
public:
  MinimalDiff(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b, std::vector<char>& deleted,
              std::vector<char>& inserted)
      : a_(a), b_(b), deleted_(deleted), inserted_(inserted) {
    // Left uninitialised: the search writes every diagonal before it reads it, so only the pages of the
    // diagonals it reaches are ever touched.
    const std::size_t diagonals = a.size() + b.size() + 3;
    forward_ = std::make_unique_for_overwrite<std::int64_t[]>(diagonals);
    backward_ = std::make_unique_for_overwrite<std::int64_t[]>(diagonals);
    offset_ = static_cast<std::int64_t>(b.size()) + 1;
  }

  void run() { compare(0, static_cast<std::int64_t>(a_.size()), 0, static_cast<std::int64_t>(b_.size())); }

private:
  std::int64_t& fd(std::int64_t d) { return forward_[static_cast<std::size_t>(d + offset_)]; }
  std::int64_t& bd(std::int64_t d) { return backward_[static_cast<std::size_t>(d + offset_)]; }
  bool same(std::int64_t x, std::int64_t y) const {
    return a_[static_cast<std::size_t>(x)] == b_[static_cast<std::size_t>(y)];
  }

  void compare(std::int64_t xoff, std::int64_t xlim, std::int64_t yoff, std::int64_t ylim) {
    for (;;) {
      while (xoff < xlim && yoff < ylim && same(xoff, yoff))
        ++xoff, ++yoff;
      while (xlim > xoff && ylim > yoff && same(xlim - 1, ylim - 1))
        --xlim, --ylim;
      if (xoff == xlim) {
        for (auto y = yoff; y < ylim; ++y)
          inserted_[static_cast<std::size_t>(y)] = 1;
        return;
      }
      if (yoff == ylim) {
        for (auto x = xoff; x < xlim; ++x)
          deleted_[static_cast<std::size_t>(x)] = 1;
        return;
      }
      const auto [xmid, ymid] = middle_snake(xoff, xlim, yoff, ylim);
      // Recurse on the smaller half and loop on the larger, so the stack stays shallow.
      if ((xmid - xoff) + (ymid - yoff) < (xlim - xmid) + (ylim - ymid)) {
        compare(xoff, xmid, yoff, ymid);
        xoff = xmid, yoff = ymid;
      } else {
        compare(xmid, xlim, ymid, ylim);
        xlim = xmid, ylim = ymid;
      }
    }
  }

  // A point on a shortest edit path from (xoff, yoff) to (xlim, ylim), found where the forward and backward
  // searches meet; diagonals are numbered x - y.
  std::pair<std::int64_t, std::int64_t> middle_snake(std::int64_t xoff, std::int64_t xlim, std::int64_t yoff,
                                                     std::int64_t ylim) {
    const std::int64_t dmin = xoff - ylim, dmax = xlim - yoff;
    const std::int64_t fmid = xoff - yoff, bmid = xlim - ylim;
    std::int64_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    for (;;) {
      if (fmin > dmin)
        fd(--fmin - 1) = -1;
      else
        ++fmin;
      if (fmax < dmax)
        fd(++fmax + 1) = -1;
      else
        --fmax;
      for (std::int64_t d = fmax; d >= fmin; d -= 2) {
        const std::int64_t tlo = fd(d - 1), thi = fd(d + 1);
        std::int64_t x = tlo >= thi ? tlo + 1 : thi;
        std::int64_t y = x - d;
        while (x < xlim && y < ylim && same(x, y))
          ++x, ++y;
        fd(d) = x;
        if (odd && bmin <= d && d <= bmax && bd(d) <= x)
          return {x, y};
      }
      if (bmin > dmin)
        bd(--bmin - 1) = INT64_MAX;
      else
        ++bmin;
      if (bmax < dmax)
        bd(++bmax + 1) = INT64_MAX;
      else
        --bmax;
      for (std::int64_t d = bmax; d >= bmin; d -= 2) {
        const std::int64_t tlo = bd(d - 1), thi = bd(d + 1);
        std::int64_t x = tlo < thi ? tlo : thi - 1;
        std::int64_t y = x - d;
        while (x > xoff && y > yoff && same(x - 1, y - 1))
          --x, --y;
        bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd(d))
          return {x, y};
      }
    }
  }

  const std::vector<std::int32_t>& a_;
  const std::vector<std::int32_t>& b_;
  std::vector<char>& deleted_;
  std::vector<char>& inserted_;
  std::unique_ptr<std::int64_t[]> forward_, backward_;
  std::int64_t offset_ = 0;
};

// Numbers the distinct lines of both sides and counts where each occurs. An open-addressing table of ids in one
// flat array: a table of nodes made one allocation per distinct line, most of a diff's time on large texts.
class LineIds {
public:
  struct Line {
    std::string_view text;
    std::size_t hash;
    std::uint32_t in_old = 0, in_new = 0;
  };

  explicit LineIds(std::size_t most) {
    std::size_t capacity = 16;
    while (capacity < 2 * most)
      capacity *= 2;
    slots_.assign(capacity, -1);
    lines_.reserve(most);
  }

  std::int32_t id_of(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const std::int32_t id = slots_[slot];
      if (id < 0) {
        slots_[slot] = static_cast<std::int32_t>(lines_.size());
        lines_.push_back({text, hash});
        return slots_[slot];
      }
      const Line& line = lines_[static_cast<std::size_t>(id)];
      if (line.hash == hash && line.text == text)
        return id;
    }
  }

  Line& operator[](std::int32_t id) { return lines_[static_cast<std::size_t>(id)]; }

private:
  std::vector<std::int32_t> slots_;
  std::vector<Line> lines_;
};

// Which lines of each side are not part of a longest common subsequence.
void mark_changes(const std::vector<std::string_view>& old_lines, const std::vector<std::string_view>& new_lines,
                  std::vector<char>& deleted, std::vector<char>& inserted) {
  deleted.assign(old_lines.size(), 0);
  inserted.assign(new_lines.size(), 0);
  LineIds ids(old_lines.size() + new_lines.size());
  std::vector<std::int32_t> old_ids, new_ids;
  old_ids.reserve(old_lines.size());
  new_ids.reserve(new_lines.size());
  for (const auto line : old_lines) {
    old_ids.push_back(ids.id_of(line));
    ++ids[old_ids.back()].in_old;
  }
  for (const auto line : new_lines) {
    new_ids.push_back(ids.id_of(line));
    ++ids[new_ids.back()].in_new;
  }

  // A line found on one side only can never be common: leaving it out of the search keeps the result minimal and
  // makes wholly rewritten texts cheap.
  std::vector<std::int32_t> a, b;
  std::vector<std::size_t> a_index, b_index;
  a.reserve(old_ids.size());
  a_index.reserve(old_ids.size());
  b.reserve(new_ids.size());
  b_index.reserve(new_ids.size());
  for (std::size_t i = 0; i < old_ids.size(); ++i) {
    if (ids[old_ids[i]].in_new == 0) {
      deleted[i] = 1;
    } else {
      a.push_back(old_ids[i]);
      a_index.push_back(i);
    }
  }
  for (std::size_t j = 0; j < new_ids.size(); ++j) {
    if (ids[new_ids[j]].in_old == 0) {
      inserted[j] = 1;
    } else {
      b.push_back(new_ids[j]);
      b_index.push_back(j);
    }
  }
  std::vector<char> a_deleted(a.size(), 0), b_inserted(b.size(), 0);
  MinimalDiff(a, b, a_deleted, b_inserted).run();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a_deleted[i])
      deleted[a_index[i]] = 1;
  for (std::size_t j = 0; j < b.size(); ++j)
    if (b_inserted[j])
      inserted[b_index[j]] = 1;
}

struct Change {
  std::size_t old_begin, old_end, new_begin, new_end;
};

// Bytes of the lines [begin, end), which lie one after another in their text.
std::size_t bytes_of(const std::vector<std::string_view>& lines, std::size_t begin, std::size_t end) {
  return begin == end ? 0
                      : static_cast<std::size_t>(lines[end - 1].data() + lines[end - 1].size() - lines[begin].data());
}

// What the hunks of `changes` can take at most: each change with its context, a mark per line, a header and the two
// notes of a missing last newline. Reserved at once, so a large diff is not copied to ever larger buffers.
std::size_t written_at_most(const std::vector<Change>& changes, const std::vector<std::string_view>& old_lines,
                            const std::vector<std::string_view>& new_lines) {
  constexpr std::size_t kHeader = 4 * 20 + 16, kNotes = 2 * 32;
  std::size_t total = kNotes;
  for (const Change& change : changes) {
    const std::size_t begin = change.old_begin - std::min(kContext, change.old_begin);
    const std::size_t end = std::min(old_lines.size(), change.old_end + kContext);
    total += bytes_of(old_lines, begin, end) + (end - begin) + bytes_of(new_lines, change.new_begin, change.new_end) +
             (change.new_end - change.new_begin) + kHeader;
  }
  return total;
}

void write_range(std::string& out, std::size_t begin, std::size_t count) {
  if (count == 0)
    fmt::format_to(std::back_inserter(out), "{},0", begin);
  else if (count == 1)
    fmt::format_to(std::back_inserter(out), "{}", begin + 1);
  else
    fmt::format_to(std::back_inserter(out), "{},{}", begin + 1, count);
}

void write_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out.append(line);
  if (line.empty() || line.back() != '\n')
    out += "\n\\ No newline at end of file\n";
}

} // namespace

std::string generate_diff(std::string_view old_text, std::string_view new_text, std::string_view label) {
  if (old_text == new_text)
    return {};
  const auto old_lines = tokens_of(old_text);
  const auto new_lines = tokens_of(new_text);
  std::vector<char> deleted, inserted;
  mark_changes(old_lines, new_lines, deleted, inserted);

  // Each change: a run of deleted old lines and the run of inserted new lines at the same place.
  std::vector<Change> changes;
  std::size_t i = 0, j = 0;
  while (i < old_lines.size() || j < new_lines.size()) {
    while (i < old_lines.size() && j < new_lines.size() && !deleted[i] && !inserted[j])
      ++i, ++j;
    Change grown{i, i, j, j};
    while (grown.old_end < old_lines.size() && deleted[grown.old_end])
      ++grown.old_end;
    while (grown.new_end < new_lines.size() && inserted[grown.new_end])
      ++grown.new_end;
    if (grown.old_end == i && grown.new_end == j)
      break;
    changes.push_back(grown);
    i = grown.old_end, j = grown.new_end;
  }
  if (changes.empty())
    return {};

  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", label, label);
  out.reserve(out.size() + written_at_most(changes, old_lines, new_lines));
  std::size_t first = 0;
  while (first < changes.size()) {
    // Changes at most twice the context apart share a hunk.
    std::size_t last = first;
    while (last + 1 < changes.size() && changes[last + 1].old_begin - changes[last].old_end <= 2 * kContext)
      ++last;
    const std::size_t lead = std::min(kContext, changes[first].old_begin);
    const std::size_t old_begin = changes[first].old_begin - lead;
    const std::size_t new_begin = changes[first].new_begin - lead;
    const std::size_t trail = std::min(kContext, old_lines.size() - changes[last].old_end);
    const std::size_t old_end = changes[last].old_end + trail;
    const std::size_t new_end = changes[last].new_end + trail;

    out += "@@ -";
    write_range(out, old_begin, old_end - old_begin);
    out += " +";
    write_range(out, new_begin, new_end - new_begin);
    out += " @@\n";
    std::size_t x = old_begin;
    for (std::size_t k = first; k <= last; ++k) {
      for (; x < changes[k].old_begin; ++x)
        write_line(out, ' ', old_lines[x]);
      for (std::size_t d = changes[k].old_begin; d < changes[k].old_end; ++d)
        write_line(out, '-', old_lines[d]);
      for (std::size_t n = changes[k].new_begin; n < changes[k].new_end; ++n)
        write_line(out, '+', new_lines[n]);
      x = changes[k].old_end;
    }
    for (; x < old_end; ++x)
      write_line(out, ' ', old_lines[x]);
    first = last + 1;
  }
  return out;
}

} // namespace morvane::commands::filesystem
