// The cl100k_base encoder: special tokens cut the text, a hand-written pre-splitter cuts it into pieces as the
// encoding's pattern does, and each piece becomes one token when it is one, or goes through the byte-pair merge.

#include "llm/tokenizer.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "core/utf8.hpp"
#include "llm/tokenizer_tables.hpp"

namespace morvane::context_window {
namespace {

using namespace detail;

constexpr std::uint32_t kNoRank = UINT32_MAX;

// The rank of a byte string, or kNoRank when it is not a token.
std::uint32_t find_rank(const unsigned char* p, std::size_t n) {
  if (n > kMaxTokenLength)
    return kNoRank;
  const std::uint64_t head = head_of(p, n);
  const std::uint64_t h = hash_of(p, n, head);
  if (!may_be_token(rank_filter, h))
    return kNoRank;
  const std::uint32_t key = key_of(n, h);
  for (std::size_t i = slot_of(h);; i = (i + 1) & (kSlotCount - 1)) {
    const RankSlot& slot = rank_slots[i];
    if (slot.key == 0)
      return kNoRank;
    if (slot.key == key && slot.head == head &&
        (n <= 8 || std::memcmp(token_bytes + token_offsets[slot.rank] + 8, p + 8, n - 8) == 0))
      return slot.rank;
  }
}

std::uint32_t pair_rank(const unsigned char* p) {
  return pair_ranks[p[0] | p[1] << 8] - 1;
}

struct CountSink {
  static constexpr bool kIds = false;
  std::size_t count = 0;
  void token(std::uint32_t) { ++count; }
};

struct IdSink {
  static constexpr bool kIds = true;
  std::vector<std::uint32_t> ids;
  void token(std::uint32_t id) { ids.push_back(id); }
};

// Pieces up to this many bytes merge in place with a linear scan for the lowest rank, which is fastest while the
// piece is short; longer ones use a heap, so a megabyte without a split point stays O(n log n).
constexpr std::size_t kSmallPiece = 64;

// The classic merge: repeatedly join the adjacent pair whose joined bytes have the lowest rank, leftmost on ties.
template <class Sink> void merge_small(const unsigned char* p, std::size_t n, Sink& sink) {
  std::uint32_t start[kSmallPiece + 1];
  std::uint32_t rank[kSmallPiece]; // rank[i]: rank of part i joined with part i + 1
  std::size_t parts = n;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    start[i] = std::uint32_t(i);
    rank[i] = pair_rank(p + i);
  }
  start[n - 1] = std::uint32_t(n - 1);
  start[n] = std::uint32_t(n);
  rank[n - 1] = kNoRank;
  for (;;) {
    std::size_t best = 0;
    std::uint32_t best_rank = rank[0];
    for (std::size_t i = 1; i + 1 < parts; ++i)
      if (rank[i] < best_rank)
        best_rank = rank[i], best = i;
    if (best_rank == kNoRank)
      break;
    // Part best + 1 disappears into part best.
    for (std::size_t i = best + 1; i < parts; ++i)
      start[i] = start[i + 1];
    for (std::size_t i = best + 1; i + 1 < parts; ++i)
      rank[i] = rank[i + 1];
    --parts;
    rank[best] = best + 1 < parts ? find_rank(p + start[best], start[best + 2] - start[best]) : kNoRank;
    if (best > 0)
      rank[best - 1] = find_rank(p + start[best - 1], start[best + 1] - start[best - 1]);
  }
  if constexpr (Sink::kIds) {
    for (std::size_t i = 0; i < parts; ++i)
      sink.token(find_rank(p + start[i], start[i + 1] - start[i]));
  } else {
    sink.count += parts;
  }
}

// A 4-ary min-heap of 64-bit keys: shallower than a binary heap, and a node's children share a cache line.
class Heap {
public:
  explicit Heap(std::vector<std::uint64_t> keys) : keys_(std::move(keys)) {
    for (std::size_t i = keys_.size() / 4 + 1; i-- > 0;)
      sift_down(i);
  }
  bool empty() const { return keys_.empty(); }
  void push(std::uint64_t key) {
    std::size_t i = keys_.size();
    keys_.push_back(key);
    while (i > 0 && key < keys_[(i - 1) / 4]) {
      keys_[i] = keys_[(i - 1) / 4];
      i = (i - 1) / 4;
    }
    keys_[i] = key;
  }
  std::uint64_t pop() {
    const std::uint64_t top = keys_[0];
    keys_[0] = keys_.back();
    keys_.pop_back();
    if (!keys_.empty())
      sift_down(0);
    return top;
  }

private:
  void sift_down(std::size_t i) {
    const std::size_t size = keys_.size();
    const std::uint64_t key = keys_[i];
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= size)
        break;
      std::size_t best = first;
      for (std::size_t c = first + 1; c < first + 4 && c < size; ++c)
        if (keys_[c] < keys_[best])
          best = c;
      if (keys_[best] >= key)
        break;
      keys_[i] = keys_[best];
      i = best;
    }
    keys_[i] = key;
  }
  std::vector<std::uint64_t> keys_;
};

// The same merge order with a heap of (rank, position) keys over a linked list of parts. A part's pair only ever
// grows, and a longer byte string has another rank, so a heap entry whose rank is no longer its part's pair rank is
// stale and skipped. Only local minima enter the heap: the lowest pair of all (leftmost on ties) is always lower than
// the pair on its left and not higher than the one on its right, and a merge changes that property only for the
// pairs around it, which are offered again.
template <class Sink> void merge_large(const unsigned char* p, std::size_t n, Sink& sink) {
  struct Part {
    std::uint32_t next, prev, rank; // rank of this part joined with the next; kNoRank when none or absorbed
  };
  const auto size = std::uint32_t(n);
  std::vector<Part> parts(n);
  for (std::uint32_t i = 0; i < size; ++i)
    parts[i] = {i + 1, i - 1, i + 1 < size ? pair_rank(p + i) : kNoRank};
  auto local_minimum = [&](std::uint32_t i) {
    const std::uint32_t rank = parts[i].rank;
    return rank != kNoRank && (i == 0 || parts[parts[i].prev].rank > rank) && parts[parts[i].next].rank >= rank;
  };
  auto key = [&](std::uint32_t i) { return std::uint64_t{parts[i].rank} << 32 | i; };
  std::vector<std::uint64_t> keys;
  for (std::uint32_t i = 0; i < size; ++i)
    if (local_minimum(i))
      keys.push_back(key(i));
  Heap heap(std::move(keys));
  auto offer = [&](std::uint32_t i) {
    if (local_minimum(i))
      heap.push(key(i));
  };
  auto joined_rank = [&](std::uint32_t i) {
    const std::uint32_t next = parts[i].next;
    return next < size ? find_rank(p + i, parts[next].next - i) : kNoRank;
  };
  std::size_t count = n;
  while (!heap.empty()) {
    const std::uint64_t top = heap.pop();
    const auto left = std::uint32_t(top);
    if (parts[left].rank != std::uint32_t(top >> 32))
      continue;
    const std::uint32_t right = parts[left].next;
    const std::uint32_t end = parts[right].next;
    parts[right].rank = kNoRank;
    parts[left].next = end;
    if (end < size)
      parts[end].prev = left;
    --count;
    parts[left].rank = joined_rank(left);
    if (left > 0) {
      const std::uint32_t before = parts[left].prev;
      parts[before].rank = joined_rank(before);
      if (before > 0)
        offer(parts[before].prev);
      offer(before);
    }
    offer(left);
    if (end < size)
      offer(end);
  }
  if constexpr (Sink::kIds) {
    for (std::uint32_t i = 0; i < size; i = parts[i].next)
      sink.token(find_rank(p + i, parts[i].next - i));
  } else {
    sink.count += count;
  }
}

template <class Sink> void merge(const unsigned char* p, std::size_t n, Sink& sink) {
  if (n <= kSmallPiece)
    merge_small(p, n, sink);
  else
    merge_large(p, n, sink);
}

template <class Sink> void encode_piece(const unsigned char* p, std::size_t n, Sink& sink) {
  if (const auto r = find_rank(p, n); r != kNoRank)
    return sink.token(r);
  if (n <= kSmallPiece)
    return merge_small(p, n, sink);
  // No merge ever joins two bytes that stand next to each other in no token, so a long piece merges as the parts
  // between such places, each on its own and in order: the same tokens, but the work stays local and, where such
  // places are frequent (most CJK text), linear in the piece's length.
  std::size_t from = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (!pair_inside_a_token(p + i - 1)) {
      merge(p + from, i - from, sink);
      from = i;
    }
  }
  merge(p + from, n - from, sink);
}

// --- The pre-splitter -------------------------------------------------------------------------------------------
//
// A hand-written equivalent of the encoding's split pattern
//   (?i:'s|'t|'re|'ve|'m|'ll|'d) | [^\r\n\p{L}\p{N}]?\p{L}+ | \p{N}{1,3} | ?[^\s\p{L}\p{N}]+[\r\n]*
//   | \s*[\r\n]+ | \s+(?!\S) | \s+
// with its leftmost-first alternation: at each position the first alternative that matches wins, not the longest.
// The input is valid UTF-8 here.

struct Char {
  CharClass cls;
  unsigned len;
};

// The first 256 code points are the first row of the class table.
inline Char decode(const unsigned char* p) {
  const unsigned b = p[0];
  if (b < 0x80)
    return {CharClass(class_rows[b]), 1};
  if (b < 0xE0)
    return {char_class(((b & 0x1Fu) << 6) | (p[1] & 0x3Fu)), 2};
  if (b < 0xF0)
    return {char_class(((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu)), 3};
  return {char_class(((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu)), 4};
}

inline bool is_ascii_letter(unsigned char c) {
  return unsigned((c | 0x20) - 'a') < 26;
}

// 's 't 're 've 'm 'll 'd in any case; under Unicode case folding s also matches U+017F (long s).
std::size_t contraction(const unsigned char* p, const unsigned char* end) {
  if (end - p < 2)
    return 0;
  const unsigned char a = p[1] | 0x20;
  if (p[1] >= 0x80)
    return (p[1] == 0xC5 && end - p >= 3 && p[2] == 0xBF) ? 3 : 0;
  if (!is_ascii_letter(p[1]))
    return 0;
  if (a == 's' || a == 't' || a == 'm' || a == 'd')
    return 2;
  if (end - p < 3)
    return 0;
  const unsigned char b = p[2] | 0x20;
  if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l'))
    return 3;
  return 0;
}

const unsigned char* letters(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    if (*p < 0x80) {
      if (!is_ascii_letter(*p))
        break;
      ++p;
      continue;
    }
    const Char c = decode(p);
    if (c.cls != kLetter)
      break;
    p += c.len;
  }
  return p;
}

// Symbols and punctuation, then any CR and LF.
const unsigned char* others(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const Char c = decode(p);
    if (c.cls != kOther)
      break;
    p += c.len;
  }
  while (p < end && (*p == '\r' || *p == '\n'))
    ++p;
  return p;
}

// A run of white space from p, cut as the three white-space alternatives cut it.
const unsigned char* whitespace(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
  const unsigned char* last = p;              // start of the run's last character
  const unsigned char* newline_end = nullptr; // just past the run's last CR or LF
  while (q < end) {
    const Char c = decode(q);
    if (c.cls == kNewline)
      newline_end = q + 1;
    else if (c.cls != kSpace)
      break;
    last = q;
    q += c.len;
  }
  if (newline_end)
    return newline_end; // \s*[\r\n]+ backtracks to the last line break
  if (q == end)
    return q; // \s+(?!\S) at the end of the text
  if (last > p)
    return last; // \s+(?!\S) leaves the last space to the next piece
  return q;      // \s+: a single space before a non-space
}

const unsigned char* piece_end(const unsigned char* p, const unsigned char* end) {
  if (*p == '\'')
    if (const std::size_t n = contraction(p, end))
      return p + n;
  const Char first = decode(p);
  const unsigned char* q = p + first.len;
  switch (first.cls) {
  case kLetter:
    return letters(q, end);
  case kNumber:
    for (int k = 1; k < 3 && q < end; ++k) {
      const Char c = decode(q);
      if (c.cls != kNumber)
        break;
      q += c.len;
    }
    return q;
  case kNewline:
    return whitespace(p, end);
  case kOther:
  case kSpace:
    break;
  }
  if (q == end)
    return first.cls == kOther ? q : whitespace(p, end);
  const Char second = decode(q);
  if (second.cls == kLetter)
    return letters(q + second.len, end); // one non-letter leading a word
  if (first.cls == kOther)
    return others(q, end);
  if (*p == ' ' && second.cls == kOther)
    return others(q + second.len, end);
  return whitespace(p, end);
}

template <class Sink> void encode_ordinary(const unsigned char* p, const unsigned char* end, Sink& sink) {
  while (p < end) {
    const unsigned char* q = piece_end(p, end);
    encode_piece(p, std::size_t(q - p), sink);
    p = q;
  }
}

// Special tokens split the text before the pattern does: nothing on either side of one joins across it.
template <class Sink> void encode_text(std::string_view text, Sink& sink) {
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t from = 0, search = 0;
  for (;;) {
    const std::size_t at = text.find("<|", search);
    if (at == std::string_view::npos)
      break;
    const SpecialToken* hit = nullptr;
    for (std::size_t i = 0; i < special_token_count && !hit; ++i)
      if (text.substr(at).starts_with(special_tokens[i].text))
        hit = &special_tokens[i];
    if (!hit) {
      search = at + 1;
      continue;
    }
    encode_ordinary(base + from, base + at, sink);
    sink.token(hit->id);
    from = search = at + hit->text.size();
  }
  encode_ordinary(base + from, base + text.size(), sink);
}

// Invalid UTF-8 is counted as its lossy decoding: one U+FFFD for each maximal invalid subpart.
template <class Sink> void run(std::string_view text, Sink& sink) {
  if (utf8_valid(text))
    return encode_text(text, sink);
  const std::string repaired = utf8_lossy(text);
  encode_text(repaired, sink);
}

} // namespace

std::size_t count_tokens(std::string_view text) {
  CountSink sink;
  run(text, sink);
  return sink.count;
}

std::size_t RepeatedCount::operator()(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    if (text_ && *text_ == text)
      return count_;
  }
  // Counted outside the lock: runs with different texts do not wait for each other's encoding.
  const std::size_t count = count_tokens(text);
  std::lock_guard lock(mutex_);
  text_.emplace(text);
  count_ = count;
  return count;
}

std::vector<std::uint32_t> encode(std::string_view text) {
  IdSink sink;
  sink.ids.reserve(text.size() / 4 + 1);
  run(text, sink);
  return std::move(sink.ids);
}

} // namespace morvane::context_window
