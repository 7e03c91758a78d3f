#pragma once

// The argument record of skill activation.

#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::tools {

struct ActivateSkillArgs {
  std::string name;

  static constexpr std::string_view json_name = "ActivateSkillArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("name", &ActivateSkillArgs::name)}; }
};

} // namespace morvane::tools

// The reader is compiled once, in tools/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<tools::ActivateSkillArgs> read_value<tools::ActivateSkillArgs>(const nlohmann::json&);
} // namespace morvane::json
