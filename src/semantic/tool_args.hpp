#pragma once

// The argument record of `semantic_search`, read leniently (tools/lenient_args.hpp): a missing query is the empty one
// and a value of another kind is absent. The folder searched is always the call's workspace, whatever the arguments
// name.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace morvane::semantic {

struct SemanticSearchArgs {
  std::string query;
  // Narrows the search to a part of the workspace.
  std::optional<std::string> search_path;

  static constexpr std::string_view json_name = "SemanticSearchArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("query", &SemanticSearchArgs::query),
                      field("search_path", &SemanticSearchArgs::search_path)};
  }
};

} // namespace morvane::semantic
