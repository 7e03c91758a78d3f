# Writes the C++ source that embeds the catalog's YAML documents (run with cmake -P at build time).
# In: FOLDER (the catalog folder), PROVIDERS and REGISTRY (document names, comma-separated, in order), OUTPUT.

function(append_documents out_var group names)
  string(REPLACE "," ";" names "${names}")
  set(arrays "")
  set(entries "")
  foreach(name IN LISTS names)
    file(READ "${FOLDER}/${group}/${name}.yaml" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(MAKE_C_IDENTIFIER "${group}_${name}" symbol)
    string(APPEND arrays "constexpr char ${symbol}[] = {${bytes}'\\0'};\n")
    string(APPEND entries "    {\"${name}\", std::string_view(${symbol}, ${size})},\n")
  endforeach()
  set(${out_var}_arrays "${arrays}" PARENT_SCOPE)
  set(${out_var}_entries "${entries}" PARENT_SCOPE)
endfunction()

append_documents(providers providers "${PROVIDERS}")
append_documents(registry registry "${REGISTRY}")

file(WRITE "${OUTPUT}.tmp" "// Generated from ${FOLDER} at build time; do not edit.
#include \"providers/catalog_documents.hpp\"

namespace morvane::providers {
namespace {
${providers_arrays}${registry_arrays}
constexpr CatalogDocument provider_documents[] = {
${providers_entries}};

constexpr CatalogDocument registry_documents[] = {
${registry_entries}};
} // namespace

std::span<const CatalogDocument> builtin_provider_documents() { return provider_documents; }
std::span<const CatalogDocument> builtin_registry_documents() { return registry_documents; }

} // namespace morvane::providers
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
