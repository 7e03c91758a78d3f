#include "llm/chat_chunk.hpp"

#include <initializer_list>

#include "json/text_reader.hpp"

namespace morvane::commands::agent::stream_parser {

namespace {

using morvane::json::detail::Number;
using morvane::json::detail::TextReader;

// Reads one chunk. Each member function answers false when the text is not read here: not JSON (the tree's parse
// then fails the same way) or a shape the tree has to read. Containers are entered and left exactly where the tree
// enters and leaves them, so the nesting limit counts the same.
// Where the last text of a chunk read as a string lies, for its frame.
struct PieceAt {
  int which = -1; // as ChatChunkFrame's piece; -1: none
  std::size_t begin = 0;
  std::size_t end = 0;
};

class ChunkReader {
public:
  ChunkReader(std::string_view text, ChatChunk& chunk) : text_(text), reader_(text), chunk_(chunk) {}

  const PieceAt& piece() const { return piece_; }

  bool read() {
    if (reader_.skip_ws() != '{')
      return false;
    const bool ok = object([&](std::string_view key, std::uint32_t& seen) {
      if (key == "id")
        return once(seen, 1) && optional_string(chunk_.id);
      if (key == "object") {
        std::optional<std::string_view> kind;
        // A billing note is kept apart by the merger.
        return once(seen, 2) && optional_string(kind) && kind != "provider.comment";
      }
      if (key == "model")
        return once(seen, 4) && model();
      if (key == "choices")
        return once(seen, 8) && choices();
      // Each of these changes what the chunk does: the tree reads them.
      for (std::string_view special : {"error", "usage", "x-opencode-type", "usageMetadata", "stepDelta"})
        if (key == special)
          return false;
      return reader_.validate_value();
    });
    return ok && reader_.skip_ws() < 0;
  }

private:
  // False for a member seen before in the same object: the tree keeps its last value, this reader gives up.
  static bool once(std::uint32_t& seen, std::uint32_t bit) {
    if (seen & bit)
      return false;
    seen |= bit;
    return true;
  }

  // Reads an object whose '{' is next; `member(key, seen)` reads each member's value after its colon.
  template <typename Member> bool object(Member&& member) {
    if (!reader_.enter())
      return false;
    reader_.eat();
    bool first = true;
    std::uint32_t seen = 0;
    for (;;) {
      std::string_view key;
      const int step = reader_.map_next_key(first, key);
      if (step < 0)
        return false;
      if (step == 0)
        break;
      if (!reader_.map_colon())
        return false;
      if (!member(key, seen))
        return false;
    }
    reader_.leave();
    return reader_.end_map();
  }

  // Reads an array whose '[' is next; `element(index)` reads each element.
  template <typename Element> bool array(Element&& element) {
    if (!reader_.enter())
      return false;
    reader_.eat();
    bool first = true;
    for (std::size_t index = 0;; ++index) {
      const int step = reader_.seq_next(first);
      if (step < 0)
        return false;
      if (step == 0)
        break;
      if (!element(index))
        return false;
    }
    reader_.leave();
    return reader_.end_seq();
  }

  // A string's text, kept: a view of the line, or of a decoded copy when it held escapes.
  std::string_view kept(std::string_view text) {
    if (text.data() >= text_.data() && text.data() + text.size() <= text_.data() + text_.size())
      return text;
    chunk_.decoded.emplace_front(text);
    return chunk_.decoded.front();
  }

  // A member read only when it is a string: any other value reads as absent.
  bool optional_string(std::optional<std::string_view>& out) {
    if (reader_.skip_ws() != '"') {
      out.reset();
      return reader_.validate_value();
    }
    reader_.eat();
    std::string_view text;
    if (!reader_.parse_str(text))
      return false;
    out = kept(text);
    return true;
  }

  // The merger keeps the first model that is not null as a value; only a text is read here.
  bool model() {
    const int next = reader_.skip_ws();
    if (next == 'n')
      return reader_.validate_value();
    return next == '"' && optional_string(chunk_.model);
  }

  bool choices() {
    if (reader_.skip_ws() != '[')
      return reader_.validate_value();
    return array([&](std::size_t index) {
      if (index > 0)
        return reader_.validate_value();
      chunk_.has_choice = true;
      return reader_.skip_ws() == '{' && choice();
    });
  }

  bool choice() {
    return object([&](std::string_view key, std::uint32_t& seen) {
      if (key == "delta") {
        chunk_.has_delta = true;
        return once(seen, 1) && (reader_.skip_ws() == '{' ? delta() : reader_.validate_value());
      }
      if (key == "finish_reason")
        return once(seen, 2) && optional_string(chunk_.finish_reason);
      return reader_.validate_value();
    });
  }

  // A text of the delta, noting where it lies when it is a string.
  bool text_piece(std::optional<std::string_view>& out, int which) {
    const bool string = reader_.skip_ws() == '"';
    const std::size_t begin = reader_.offset();
    if (!optional_string(out))
      return false;
    if (string)
      piece_ = PieceAt{which, begin, reader_.offset()};
    return true;
  }

  bool delta() {
    return object([&](std::string_view key, std::uint32_t& seen) {
      if (key == "content")
        return once(seen, 1) && text_piece(chunk_.content, 0);
      if (key == "reasoning_content")
        return once(seen, 2) && text_piece(chunk_.reasoning[0], 1);
      if (key == "thinking")
        return once(seen, 4) && text_piece(chunk_.reasoning[1], 2);
      if (key == "reasoning")
        return once(seen, 8) && text_piece(chunk_.reasoning[2], 3);
      // A refusal or reasoning details change what the answer is: the tree reads them (null is nothing).
      if (key == "refusal" || key == "reasoning_details")
        return reader_.skip_ws() == 'n' && reader_.validate_value();
      if (key == "tool_calls") {
        if (!once(seen, 16))
          return false;
        if (reader_.skip_ws() != '[')
          return reader_.validate_value();
        chunk_.has_tool_calls = true;
        return array([&](std::size_t) { return reader_.skip_ws() == '{' && tool_call(); });
      }
      return reader_.validate_value();
    });
  }

  bool tool_call() {
    ToolCallPiece piece;
    const bool ok = object([&](std::string_view key, std::uint32_t& seen) {
      if (key == "index")
        return once(seen, 1) && index(piece.index);
      if (key == "id")
        return once(seen, 2) && optional_string(piece.id);
      if (key == "function") {
        if (!once(seen, 4))
          return false;
        if (reader_.skip_ws() != '{')
          return reader_.validate_value();
        return object([&](std::string_view name, std::uint32_t& inner_seen) {
          if (name == "name")
            return once(inner_seen, 1) && optional_string(piece.name);
          if (name == "arguments")
            return once(inner_seen, 2) && optional_string(piece.arguments);
          return reader_.validate_value();
        });
      }
      return reader_.validate_value();
    });
    if (!ok)
      return false;
    chunk_.tool_calls.push_back(piece);
    return true;
  }

  // A non-negative integer, as the tree's number kinds give it; any other value counts as 0.
  bool index(std::uint64_t& out) {
    out = 0;
    const int next = reader_.skip_ws();
    if (next != '-' && (next < '0' || next > '9'))
      return reader_.validate_value();
    if (next == '-')
      reader_.eat();
    Number number;
    if (!reader_.parse_number(next != '-', number))
      return false;
    if (number.kind == Number::U64)
      out = number.u;
    else if (number.kind == Number::I64 && number.i >= 0)
      out = static_cast<std::uint64_t>(number.i);
    return true;
  }

  std::string_view text_;
  TextReader reader_;
  ChatChunk& chunk_;
  PieceAt piece_;
};

std::optional<std::string_view>& text_of(ChatChunk& chunk, int which) {
  return which == 0 ? chunk.content : chunk.reasoning[which - 1];
}

// Every view of the chunk but its tool-call pieces (a frame has none).
template <typename Visit> void each_view(ChatChunk& chunk, Visit&& visit) {
  for (std::optional<std::string_view>* view : {&chunk.id, &chunk.model, &chunk.content, &chunk.reasoning[0],
                                                &chunk.reasoning[1], &chunk.reasoning[2], &chunk.finish_reason})
    if (*view)
      visit(**view);
}

bool within(std::string_view view, std::string_view text) {
  return view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size();
}

} // namespace

std::optional<ChatChunk> read_chat_chunk(std::string_view text) {
  ChatChunk chunk;
  if (!ChunkReader(text, chunk).read())
    return std::nullopt;
  return chunk;
}

std::optional<ChatChunk> ChatChunkFrame::read(std::string_view text) {
  if (auto framed = read_in_frame(text))
    return framed;
  ChatChunk chunk;
  ChunkReader reader(text, chunk);
  if (!reader.read())
    return std::nullopt;
  const PieceAt& piece = reader.piece();
  if (piece.which < 0 || !chunk.tool_calls.empty())
    return chunk;
  ChatChunk frame = chunk;
  frame.decoded.clear();
  text_of(frame, piece.which).reset();
  bool in_line = true;
  each_view(frame, [&](std::string_view view) { in_line = in_line && within(view, text); });
  if (!in_line)
    return chunk;
  line_.assign(text);
  each_view(frame, [&](std::string_view& view) {
    view = std::string_view(line_.data() + (view.data() - text.data()), view.size());
  });
  chunk_ = std::move(frame);
  piece_ = piece.which;
  piece_begin_ = piece.begin;
  piece_end_ = piece.end;
  return chunk;
}

std::optional<ChatChunk> ChatChunkFrame::read_in_frame(std::string_view text) const {
  if (piece_ < 0)
    return std::nullopt;
  const std::string_view last = line_;
  const std::size_t tail = last.size() - piece_end_;
  if (text.size() < piece_begin_ + tail + 2 || text[piece_begin_] != '"' ||
      text.substr(0, piece_begin_) != last.substr(0, piece_begin_) ||
      text.substr(text.size() - tail) != last.substr(piece_end_))
    return std::nullopt;
  // The piece must be one string that ends where the frame's bytes start again.
  TextReader reader(text);
  reader.seek(piece_begin_ + 1);
  std::string_view piece;
  if (!reader.parse_str(piece) || reader.offset() != text.size() - tail)
    return std::nullopt;
  ChatChunk chunk = chunk_;
  // The frame's views before the piece keep their place; those after it move with the piece's new length.
  each_view(chunk, [&](std::string_view& view) {
    std::size_t at = static_cast<std::size_t>(view.data() - last.data());
    if (at >= piece_end_)
      at = at - piece_end_ + (text.size() - tail);
    view = text.substr(at, view.size());
  });
  if (within(piece, text)) {
    text_of(chunk, piece_) = piece;
  } else {
    chunk.decoded.emplace_front(piece);
    text_of(chunk, piece_) = chunk.decoded.front();
  }
  return chunk;
}

} // namespace morvane::commands::agent::stream_parser
