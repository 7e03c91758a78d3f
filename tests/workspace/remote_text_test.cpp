// The texts of remote commands: quoting of operands and the non-interactive sudo rewrite.

#include <string>

#include <gtest/gtest.h>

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

} // namespace
