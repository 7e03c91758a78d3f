/*
 * Fills the command table with the remote-access commands, tying each name to the function that
 * runs it and the parameters it takes. The two getters that answer plain values go through small
 * wrappers here, so that they answer a Result like the other rows.
 */
#include "remote/command_rows.hpp"
#include "remote/lan.hpp"
#include "remote/messages.hpp"
#include "remote/relay.hpp"
#include "remote/server.hpp"
#include "rows/command_dsl.hpp"

namespace morvane::remote {

namespace {

using namespace rows;
using WsInvokeResult = commands::remote_server::WsInvokeResult;
namespace remote_server = commands::remote_server;

// The remote-access answers that cannot fail, in the shape every row answers.
Result<std::string> lan_ip() {
  return remote_server::get_lan_ip();
}
Result<remote_server::RemoteServerStatus> remote_server_status() {
  return remote_server::get_remote_server_status();
}

} // namespace

void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(command<&remote_server::generate_qr_code>("generate_qr_code", Arg<std::string>{"url"}));
  table.push_back(command<&lan_ip>("get_lan_ip"));
  table.push_back(command<&remote_server_status>("get_remote_server_status"));
  // The port may be left out: the server then takes 7878. Port 0 lets the system pick a free one,
  // and the answer names the port it gave.
  table.push_back(
      command<&remote_server::start_remote_server>("start_remote_server", AppParam{}, Opt<std::uint16_t>{"port"}));
  table.push_back(command<&remote_server::resume_remote_server>("resume_remote_server", AppParam{}));
  table.push_back(
      command<&remote_server::allow_remote_browser>("allow_remote_browser", AppParam{}, Arg<std::string>{"code"}));
  table.push_back(command<&remote_server::stop_remote_server>("stop_remote_server", AppParam{}));
  // Ends a relayed call: the main window sends its answer here, and the id inside `response` finds
  // the waiting browser call.
  table.push_back(command<&remote_server::ws_invoke_response>("ws_invoke_response", Arg<WsInvokeResult>{"response"}));
}

} // namespace morvane::remote
