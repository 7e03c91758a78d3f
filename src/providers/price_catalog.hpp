#pragma once

// The provider catalog's prices in the form storage's cost rules read them.

#include "storage/message_cost.hpp"

namespace morvane::providers {

// Built once from the built-in catalog.
const ::morvane::commands::database::PriceCatalog& price_catalog();

} // namespace morvane::providers
