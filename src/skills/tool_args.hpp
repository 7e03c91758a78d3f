#pragma once

// The argument records of the skill tools.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::skills {

struct ActivateSkillArgs {
  std::string name;

  static constexpr std::string_view json_name = "ActivateSkillArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("name", &ActivateSkillArgs::name)}; }
};

// `list_skills`, read leniently (tools/lenient_args.hpp): a value of another kind is absent.
struct ListSkillsArgs {
  // A folder to scan instead of the call's workspace; empty counts as absent.
  std::optional<std::string> workspace_path;

  static constexpr std::string_view json_name = "ListSkillsArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    return std::tuple{morvane::json::field("workspace_path", &ListSkillsArgs::workspace_path)};
  }
};

} // namespace morvane::skills

// The reader is compiled once, in skills/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<skills::ActivateSkillArgs> read_value<skills::ActivateSkillArgs>(const nlohmann::json&);
} // namespace morvane::json
