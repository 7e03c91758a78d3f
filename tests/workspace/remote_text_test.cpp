// The texts of remote commands: quoting of operands, the non-interactive sudo rewrite, the frame around every command
// and the checksum a host's file is compared by.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/programs.hpp"
#include "workspace/remote_text.hpp"

namespace {

namespace remote = morvane::workspace_executor::remote;

TEST(ShellQuote, MakesOneSingleQuotedWord) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {std::string("a\0b", 3), "'ab'"},
      {"$(rm -rf ~); `x` \"y\"\nz", "'$(rm -rf ~); `x` \"y\"\nz'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote::shell_quote(c.text), c.quoted) << c.text;
}

TEST(InjectSudoNoninteractive, AddsDashNWhereSudoStartsACommand) {
  struct Case {
    const char* command;
    const char* rewritten;
  };
  const Case cases[] = {
      {"sudo apt update", "sudo -n apt update"},
      {"apt update && sudo apt install x", "apt update && sudo -n apt install x"},
      {"echo x | sudo tee f", "echo x | sudo -n tee f"},
      {"a;sudo b", "a;sudo -n b"},
      {"a || sudo b", "a || sudo -n b"},
      {"x=$(sudo cat f)", "x=$(sudo -n cat f)"},
      {"sudo -u root ls", "sudo -n -u root ls"},
      {"sudo\tls", "sudo -n\tls"},
      {"sudo a && sudo b", "sudo -n a && sudo -n b"},
      {"sudo -n ls", "sudo -n ls"},
      {"sudo -nu root ls", "sudo -nu root ls"},
      {"sudo --non-interactive ls", "sudo --non-interactive ls"},
      {"echo sudo x", "echo sudo x"},
      {"mysudo x", "mysudo x"},
      {"ls\nsudo x", "ls\nsudo x"},
      {"sudo", "sudo"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote::inject_sudo_noninteractive(c.command), c.rewritten) << c.command;
}

// A framed command run by real shells whose start-up prints on both streams (and one that traces every command it
// runs): whatever the chunks the output arrives in, each stream gives the command's text alone and the host's text
// is kept aside. A shell that never runs the frame has its whole output handed over at the end.
TEST(CommandFrame, KeepsOnlyWhatTheCommandWrote) {
  using Stream = remote::CommandFrame::Stream;
  const std::string command = "printf 'out 1\\nout 2'; printf 'err' >&2; exit 3";
  struct Case {
    std::vector<std::string> shell;
    std::string startup;
  };
  const std::vector<Case> cases = {
      {{"sh", "-c"}, ""},
      {{"sh", "-c"}, "echo 'Welcome to the host'; echo 'load: 0.5' >&2; printf 'no line end'; "},
      {{"bash", "-c"}, "echo 'bash: warning: setlocale: LC_ALL: cannot change locale' >&2; echo hi; "},
      {{"bash", "-xc"}, "echo traced; "},
  };
  for (const auto& c : cases) {
    remote::CommandFrame sent;
    auto argv = c.shell;
    argv.push_back(c.startup + sent.wrap(command));
    const auto ran = morvane::test_support::run_program(argv);
    EXPECT_EQ(ran.exit_code, 3) << c.startup;
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::string::npos}) {
      remote::CommandFrame frame = sent;
      std::string out, err;
      for (std::size_t at = 0; at < ran.out.size(); at += piece)
        out += frame.take(Stream::out, std::string_view(ran.out).substr(at, piece));
      for (std::size_t at = 0; at < ran.err.size(); at += piece)
        err += frame.take(Stream::err, std::string_view(ran.err).substr(at, piece));
      out += frame.finish(Stream::out);
      err += frame.finish(Stream::err);
      EXPECT_EQ(out, "out 1\nout 2") << c.startup << " in pieces of " << piece;
      // A tracing shell echoes the frame's own commands before the marker, and the command's after it: the trace of
      // the frame never passes for the marker.
      if (c.shell[1] == "-xc")
        EXPECT_TRUE(err.starts_with("+ printf 'out 1")) << err;
      else
        EXPECT_EQ(err, "err") << c.startup << " in pieces of " << piece;
      if (c.shell[1] == "-c") {
        auto expected = morvane::test_support::run_program({c.shell[0], "-c", c.startup + "exit 0"});
        const bool apart = !expected.out.empty() && !expected.out.ends_with('\n') && !expected.err.empty();
        EXPECT_EQ(frame.host_text(), expected.out + (apart ? "\n" : "") + expected.err) << c.startup;
      }
    }
  }

  remote::CommandFrame unframed;
  EXPECT_EQ(unframed.take(Stream::out, "not a POSIX shell"), "");
  EXPECT_EQ(unframed.finish(Stream::out), "not a POSIX shell");
  EXPECT_EQ(unframed.take(Stream::out, " and more"), " and more");
  EXPECT_EQ(unframed.host_text(), "");
  const std::string flood(remote::CommandFrame::kHeldLimit + 1, 'x');
  EXPECT_EQ(unframed.take(Stream::err, flood), flood);
}

// A start-up file that sets options and defines a `cd` that lists the folder (and an alias, expanded) changes
// nothing of what a framed command does, run by bash and by a POSIX sh; the model's commands keep the account's
// functions, the executor's own do not.
TEST(CommandFrame, RunsTheSameWhateverTheStartUpFileSets) {
  using Definitions = remote::CommandFrame::Definitions;
  const std::string command = "cd /; pwd; echo \"[$unset_variable]\"; false | true; echo \"pipe $?\"; "
                              "f=$(mktemp); echo a > \"$f\"; echo b > \"$f\"; cat \"$f\"; rm -f \"$f\"; "
                              "false; echo after";
  const std::string expected = "/\n[]\npipe 0\nb\nafter\n";
  const std::string strict = "set -e; set -u; set -o noclobber; set -o pipefail; set -f; "
                             "cd() { builtin cd \"$@\" && echo listed; }; shopt -s expand_aliases; "
                             "alias cat='cat -n'\n";
  struct Case {
    std::string shell;
    std::string startup;
    Definitions definitions;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"sh", "", Definitions::dropped, expected},
      {"sh", "set -e; set -u; set -C; set -f\n", Definitions::dropped, expected},
      {"bash", strict, Definitions::dropped, expected},
      // The model's command keeps the account's `cd` and alias; only the options are its own.
      {"bash", strict, Definitions::kept, "listed\n/\n[]\npipe 0\n     1\tb\nafter\n"},
  };
  for (const auto& c : cases) {
    remote::CommandFrame frame;
    const auto ran =
        morvane::test_support::run_program({c.shell, "-c", c.startup + frame.wrap(command, c.definitions)});
    std::string out = frame.take(remote::CommandFrame::Stream::out, ran.out);
    out += frame.finish(remote::CommandFrame::Stream::out);
    EXPECT_EQ(out, c.out) << c.shell << " " << c.startup << ran.err;
    EXPECT_EQ(ran.exit_code, 0) << c.shell << " " << c.startup << ran.err;
  }
}

// The checksum made here is the one the host's cksum prints for the same bytes.
TEST(PosixCksum, AgreesWithTheProgram) {
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte)
    every_byte += static_cast<char>(byte);
  for (const std::string& bytes :
       {std::string(), std::string("a"), std::string("hello\n"), every_byte, std::string(70'000, '\xFF') + "end"}) {
    const auto ran = morvane::test_support::run_program({"cksum"}, bytes);
    EXPECT_EQ(remote::posix_cksum(bytes) + "\n", ran.out) << bytes.size() << " bytes";
  }
}

} // namespace
