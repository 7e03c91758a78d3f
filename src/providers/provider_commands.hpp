#pragma once

// The command that lists the catalog's providers for the interface.

#include <vector>

#include "core/error.hpp"
#include "providers/model_records.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::providers::commands {

// Command get_providers: every catalog provider in catalog order. `has_api_key` is true for a provider that needs no
// key, and false for every keyed provider when the credential file cannot be read; the command itself never fails.
Result<std::vector<ProviderInfo>> get_providers(const user_settings::AppData& app);

} // namespace morvane::providers::commands
