#pragma once

// An ordinary chat-completions chunk read straight from its text: the few members the parser and the chunk merger
// use, without building the chunk's value tree. Private to this folder.
//
// Only chunks whose every use is known are read this way (a text delta, reasoning, tool-call pieces, a finish
// reason, the id and model); anything else (an error, usage, a billing note or cost, a refusal or reasoning details
// that are not null, a member repeated, a model that is not text, a choice or tool call that is not an object)
// answers nothing and the caller parses the tree.
// Every value is read with the same strict reader as the tree, so a chunk read here is one the tree would read the
// same way.

#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::commands::agent::stream_parser {

// One element of `choices[0].delta.tool_calls`.
struct ToolCallPiece {
  // `index` when it is a non-negative integer, else 0.
  std::uint64_t index = 0;
  std::optional<std::string_view> id;
  // From `function` when it is an object.
  std::optional<std::string_view> name;
  std::optional<std::string_view> arguments;
};

struct ChatChunk {
  std::optional<std::string_view> id;
  std::optional<std::string_view> model;
  // `choices` is a non-empty array: its first element is read.
  bool has_choice = false;
  // The first choice has a `delta` member (of any kind); only an object delta has pieces.
  bool has_delta = false;
  std::optional<std::string_view> content;
  // In the order the parser reads them: reasoning_content, thinking, reasoning.
  std::optional<std::string_view> reasoning[3];
  // `delta.tool_calls` is an array.
  bool has_tool_calls = false;
  std::vector<ToolCallPiece> tool_calls;
  std::optional<std::string_view> finish_reason;

  // The decoded texts of strings that held escapes; the views above point into the line otherwise.
  std::forward_list<std::string> decoded;
};

// Nothing when the text is not such a chunk (or not JSON at all).
std::optional<ChatChunk> read_chat_chunk(std::string_view text);

// What reading one stream's chunks keeps from one chunk to the next. A provider writes the chunks of a streamed text
// alike but for their piece of text (the same id, model and members around it), so most of each chunk repeats the
// last one byte for byte. A chunk whose bytes before and after its piece are those of the last chunk read whole reads
// as that chunk with the new piece: only the piece is read, since reading the same bytes around it again could only
// give the same.
class ChatChunkFrame {
public:
  ChatChunkFrame() = default;
  ChatChunkFrame(const ChatChunkFrame&) = delete;
  ChatChunkFrame& operator=(const ChatChunkFrame&) = delete;

  // As read_chat_chunk(text). A chunk read whole with a piece of text (the content or a reasoning member that is a
  // string; the last of them when there are more) and no tool calls becomes the frame of the next.
  std::optional<ChatChunk> read(std::string_view text);

private:
  std::optional<ChatChunk> read_in_frame(std::string_view text) const;

  // The frame's chunk, its views into `line_` and its piece left out.
  std::string line_;
  ChatChunk chunk_;
  // Which text the piece is (0 the content, 1 to 3 the reasoning members in ChatChunk's order; -1 before the first
  // frame) and where its string lies in the line: from its opening quote to just past its closing one.
  int piece_ = -1;
  std::size_t piece_begin_ = 0;
  std::size_t piece_end_ = 0;
};

} // namespace morvane::commands::agent::stream_parser
