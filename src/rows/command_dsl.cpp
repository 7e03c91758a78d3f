/*
 * Words the failures of the parameter readers and finds their arguments; `missing_key` and
 * `bytes_payload` supply the detail that `invalid_args` wraps, so such an answer names the command
 * twice.
 */
#include "rows/command_dsl.hpp"

namespace morvane::rows {

Error invalid_args(const shell::Invocation& call, std::string_view key, std::string_view detail) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name(), detail));
}

std::string missing_key(const shell::Invocation& call, std::string_view key) {
  return fmt::format("command {} missing required key {}", call.name(), key);
}

std::string bytes_payload(const shell::Invocation& call, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name(), key);
}

const nlohmann::json* find_key(const shell::Invocation& call, std::string_view key) {
  const nlohmann::json& payload = call.json();
  // An array or bare null thus counts as lacking the key: required reads fail, optional ones give
  // nullopt.
  if (!payload.is_object())
    return nullptr;
  auto found = payload.find(key);
  // A key holding JSON null still yields a pointer, which `read_optional` tests separately.
  return found == payload.end() ? nullptr : &*found;
}

} // namespace morvane::rows
