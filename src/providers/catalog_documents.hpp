#pragma once

// The YAML texts of the built-in catalog (src/providers/catalog), embedded into the program when it is built.

#include <span>
#include <string_view>

namespace morvane::providers {

// One named document; the name only appears in log lines.
struct CatalogDocument {
  std::string_view name;
  std::string_view text;
};

// The provider documents in catalog order: the order in which providers are listed and scanned everywhere.
std::span<const CatalogDocument> builtin_provider_documents();
// The global-registry documents, in the order they are read.
std::span<const CatalogDocument> builtin_registry_documents();

} // namespace morvane::providers
