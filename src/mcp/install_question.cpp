#include "mcp/install_question.hpp"

#include <fmt/format.h>

#include "system/env_vars.hpp"

namespace morvane::mcp {

namespace {

using commands::mcp_client::manager::McpServerConfig;
using commands::mcp_client::manager::transport_config::Http;
using commands::mcp_client::manager::transport_config::Stdio;

bool plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

std::string shell_word(std::string_view text) {
  bool plain = !text.empty();
  bool control = false;
  for (unsigned char c : text) {
    plain = plain && plain_byte(c);
    control = control || c < 0x20 || c == 0x7F;
  }
  if (plain)
    return std::string(text);
  if (!control) {
    std::string quoted = "'";
    for (char c : text)
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  std::string quoted = "$'";
  for (unsigned char c : text) {
    if (c == '\n')
      quoted += "\\n";
    else if (c == '\t')
      quoted += "\\t";
    else if (c == '\\' || c == '\'')
      quoted += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c == 0x7F)
      quoted += fmt::format("\\x{:02x}", c);
    else
      quoted += static_cast<char>(c);
  }
  return quoted + "'";
}

std::vector<std::string> install_question_lines(const McpServerConfig& config,
                                                const std::optional<std::string>& replaced) {
  std::vector<std::string> lines;
  if (const auto* stdio = std::get_if<Stdio>(&config.transport)) {
    std::string command = "Command: " + shell_word(stdio->command);
    for (const auto& arg : stdio->args)
      command += " " + shell_word(arg);
    lines.push_back(std::move(command));
    // Variables such as NODE_OPTIONS, LD_PRELOAD or PYTHONSTARTUP run code of their own: every one is shown.
    for (const auto& [name, value] : stdio->env) {
      const bool secret = commands::system::is_secret_key(name);
      lines.push_back(fmt::format("Environment: {}={}{}", shell_word(name),
                                  shell_word(secret ? commands::system::mask_value(value) : value),
                                  secret ? " (secret, masked)" : ""));
    }
  } else {
    const auto& http = std::get<Http>(config.transport);
    lines.push_back("URL: " + shell_word(http.url));
    for (const auto& [name, value] : http.headers)
      lines.push_back(fmt::format("Header: {} (value hidden)", shell_word(name)));
  }
  if (replaced)
    lines.push_back(fmt::format("Replaces the installed server {} ({})", shell_word(*replaced), shell_word(config.id)));
  return lines;
}

} // namespace morvane::mcp
