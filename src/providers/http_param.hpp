#pragma once

// For the folders' commands.cpp only: it brings in the row language.

#include "providers/app_client.hpp"
#include "rows/command_dsl.hpp"

namespace morvane::providers {

// The shared HTTP client as a row parameter: read, described and failed as the `AppClient` state under its key.
using HttpParam = rows::FromState<AppClient, &http_handle>;

} // namespace morvane::providers
