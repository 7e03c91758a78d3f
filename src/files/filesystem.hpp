#pragma once

// The file tools: reading with line codes, patching, diffs, listing and search, writing and metadata. The tools
// act through the call's workspace executor (file_tools.cpp); each function below takes a folder of this machine
// and the argument record and answers a text or a failure text, for the command rows.
//
// Paths are never contained: an absolute path or one with ".." reaches outside the workspace on purpose (skills
// are read by absolute path). Messages and diff headers name a path as the caller wrote it.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "files/file_tool_args.hpp"
#include "files/line_code.hpp"
#include "workspace/executor.hpp"

namespace morvane::commands::filesystem {

// `path` unchanged when it starts with "/", else joined to the workspace folder with one "/" (none added when the
// folder already ends with one; an empty `path` gives the folder with a trailing "/"). Nothing is normalised.
std::string resolve_path(std::string_view workspace, std::string_view path);

using workspace_executor::FileTime;
using workspace_executor::WorkspaceExecutor;

struct ReadStateEntry {
  FileTime modified;
  // The line code of every line by the read rule, in order.
  std::vector<std::string> codes;
};

// The line codes of files already read, keyed by the executor's `file_identity` of the file (on this machine the
// resolved path as text, invalid UTF-8 as U+FFFD). An entry is trusted only while the file's modification time
// equals `modified`.
struct ReadState {
  std::mutex mutex;
  std::unordered_map<std::string, ReadStateEntry> entries;
};
extern ReadState READ_STATE;

// Drops the entry of a file identity; called after every successful change of that file.
void invalidate_read_state(std::string_view identity);

// Read rule: cut after every line feed, dropping it and one carriage return before it; a last piece without a line
// feed is a line when not empty. Edit rule: cut at every line feed, nothing removed (k line feeds give k+1 pieces).
std::vector<std::string_view> split_read_lines(std::string_view text);
std::vector<std::string_view> split_edit_pieces(std::string_view text);

// The whole file as UTF-8 text; "stream did not contain valid UTF-8" when it is not. Only a regular file (or a link
// to one) of at most `regular_file::kToolFileLimit` bytes is read; a FIFO, a device, /proc or /sys is refused at
// once.
Result<std::string> read_text_file(const std::string& path);

// The unified diff of two texts, labelled "a/<label>" and "b/<label>"; the empty text when they are equal.
std::string generate_diff(std::string_view old_text, std::string_view new_text, std::string_view label);

// The new text of each patch computed from the old text alone, with every check of the tool and nothing written
// (the local tools and the SSH arms share them). `known` holds line codes from an earlier read of the same text;
// a line past them gets its code computed.
Result<std::string> line_patched_text(std::string_view text, const PatchFileByLineArgs& args,
                                      const std::vector<std::string>& known = {});
Result<std::string> patched_text(std::string_view text, const PatchFileArgs& args);
Result<std::string> bulk_patched_text(std::string_view text, const BulkPatchArgs& args);

// The file tools' bodies on the executor of the call, a folder of this machine or an SSH workspace: each answers the
// text the model reads (the tool rows, files/tools.cpp) or its failure.
Result<std::string> list_directory_on(WorkspaceExecutor& executor, const ListDirectoryArgs& args,
                                      const CancellationToken& token);
Result<std::string> read_file_on(WorkspaceExecutor& executor, const ReadFileArgs& args, const CancellationToken& token);
Result<std::string> tail_file_on(WorkspaceExecutor& executor, const TailFileArgs& args, const CancellationToken& token);
Result<std::string> count_lines_on(WorkspaceExecutor& executor, const CountLinesArgs& args,
                                   const CancellationToken& token);
Result<std::string> get_file_metadata_on(WorkspaceExecutor& executor, const GetFileMetadataArgs& args,
                                         const CancellationToken& token);
Result<std::string> write_file_on(WorkspaceExecutor& executor, const WriteFileArgs& args,
                                  const CancellationToken& token);
Result<std::string> append_to_file_on(WorkspaceExecutor& executor, const AppendToFileArgs& args,
                                      const CancellationToken& token);
Result<std::string> create_directory_on(WorkspaceExecutor& executor, const CreateDirectoryArgs& args,
                                        const CancellationToken& token);
Result<std::string> delete_file_on(WorkspaceExecutor& executor, const DeleteFileArgs& args,
                                   const CancellationToken& token);
Result<std::string> move_file_on(WorkspaceExecutor& executor, const MoveFileArgs& args, const CancellationToken& token);
Result<std::string> patch_file_by_line_on(WorkspaceExecutor& executor, const PatchFileByLineArgs& args,
                                          const CancellationToken& token);
Result<std::string> patch_file_on(WorkspaceExecutor& executor, const PatchFileArgs& args,
                                  const CancellationToken& token);
Result<std::string> bulk_patch_file_on(WorkspaceExecutor& executor, const BulkPatchArgs& args,
                                       const CancellationToken& token);

// The searches on the executor's walk. `search_files` reads the files on every core, taking their rows in the
// walk's order; `find_files` keeps the files inside the executor's root, by their path below it.
Result<std::string> search_files_on(WorkspaceExecutor& executor, const SearchFilesArgs& args,
                                    const CancellationToken& token);
Result<std::string> find_files_on(WorkspaceExecutor& executor, const FindFilesArgs& args,
                                  const CancellationToken& token);

// The expression a `find_files` pattern stands for, read as a glob over the whole path below the workspace: "*"
// any run of characters, "/" included (so "*.md" finds them at every depth); "**/" any run of folders, none
// included; "?" one character; "[...]" one of a set ("[!...]" or "[^...]" none of it); "{a,b}" either alternative;
// "\\" makes the next character plain; every other character stands for itself. A "[" or "{" that is never closed is
// a plain character.
std::string find_pattern_expression(std::string_view pattern);

Result<std::string> read_file(const std::string& workspace, const ReadFileArgs& args);
Result<std::string> patch_file_by_line(const std::string& workspace, const PatchFileByLineArgs& args);
Result<std::string> patch_file(const std::string& workspace, const PatchFileArgs& args);
Result<std::string> bulk_patch_file(const std::string& workspace, const BulkPatchArgs& args);
Result<std::string> list_directory(const std::string& workspace, const ListDirectoryArgs& args);
Result<std::string> search_files(const std::string& workspace, const SearchFilesArgs& args);
Result<std::string> find_files(const std::string& workspace, const FindFilesArgs& args);
Result<std::string> write_file(const std::string& workspace, const WriteFileArgs& args);
Result<std::string> append_to_file(const std::string& workspace, const AppendToFileArgs& args);
Result<std::string> create_directory(const std::string& workspace, const CreateDirectoryArgs& args);
Result<std::string> move_file(const std::string& workspace, const MoveFileArgs& args);
Result<std::string> delete_file(const std::string& workspace, const DeleteFileArgs& args);
Result<std::string> get_file_metadata(const std::string& workspace, const GetFileMetadataArgs& args);
Result<std::string> count_lines(const std::string& workspace, const CountLinesArgs& args);
Result<std::string> tail_file(const std::string& workspace, const TailFileArgs& args);

} // namespace morvane::commands::filesystem
