#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The texts of remote commands: every operand placed in a command goes through `shell_quote`, and every command
// through `inject_sudo_noninteractive`, so sudo fails instead of waiting for a password nobody can type.

namespace morvane::workspace_executor::remote {

// One POSIX shell word: the text in single quotes, each inner single quote written as '\''. NUL characters are
// dropped (a shell word cannot hold one); callers that must not lose them refuse such texts first.
std::string shell_quote(std::string_view text);

// Adds "-n" to every sudo that starts the text or follows "||", "&&", ";", "|" or "$(" (with any white space
// between), unless its first option already is -n... or --non-interactive.
std::string inject_sudo_noninteractive(std::string_view command);

// The bytes `od -An -v -tx1` wrote as hexadecimal text (od is POSIX and its output holds no NUL, so a file's bytes
// travel inside a listing whose records end with NUL).
std::string from_od_hex(std::string_view text);

// The record at the front of `output` up to its NUL, taken off `output` with the NUL; nothing when no NUL is left.
std::optional<std::string_view> take_nul_record(std::string_view& output);

// Sixteen random hexadecimal digits: a name that one command's marker or temporary file alone uses.
std::string random_tag();

// POSIX `cksum` of `bytes` as the program prints it for its standard input: the CRC, a space, the byte count. Every
// host has the program, so a file there is compared with bytes here without sending them back.
std::string posix_cksum(std::string_view bytes);

// Tells a command's output from the host's own text. A shell whose start-up files print (a greeting, the load, a
// warning that the configured locale is missing) writes that text before the command runs, on either stream, and it
// would be read as the command's: a file's first line, git's answer. A framed command first prints a marker, random
// for each command, on standard output and on standard error; only what follows a stream's marker is the command's.
// The marker is printed from two pieces, so the command's own text (which a tracing shell echoes) never holds it.
class CommandFrame {
public:
  enum class Stream { out = 0, err = 1 };

  // How much a stream holds back while it looks for its marker: past this the shell is taken not to run the frame.
  static constexpr std::size_t kHeldLimit = 1 << 20;

  // A frame with a fresh random marker.
  CommandFrame();
  explicit CommandFrame(std::string marker);

  // Which of the account's start-up definitions a command keeps.
  enum class Definitions {
    // The command is the model's or the user's: the functions and aliases it may call stay.
    kept,
    // The command is the executor's own: no function or alias of the account's (a `cd` that lists the folder, an
    // `ls` with colours) can change its output.
    dropped,
  };

  // The command text to send: the markers, then `command` on a line of its own (an empty command runs nothing).
  // Before the markers the shell options a start-up file may have set (-e, -u, noclobber, noglob, pipefail) are
  // turned off, so a command runs the same on every account; that text runs before the markers, so a tracing shell's
  // echo of it stays the host's.
  std::string wrap(std::string_view command, Definitions definitions = Definitions::dropped) const;
  // What of a chunk of `stream` the command wrote; the host's text before the marker is kept aside.
  std::string take(Stream stream, std::string_view chunk);
  // At the end of the output: what the stream still holds back. A stream whose marker never came is handed over
  // whole, as it came: its shell did not run the frame (it is no POSIX shell), so nothing of it can be told apart.
  std::string finish(Stream stream);
  // What the host printed before the command: standard output's, then on a line of its own standard error's.
  std::string host_text() const;

private:
  struct State {
    std::string held;
    std::string host;
    bool passing = false;
  };
  State& state(Stream stream) { return streams_[static_cast<int>(stream)]; }

  std::string marker_;
  State streams_[2];
};

} // namespace morvane::workspace_executor::remote
