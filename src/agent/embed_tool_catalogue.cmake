# Writes the C++ source that carries the built-in tool catalogue (run with cmake -P at build time).
# In: INPUT (the catalogue's JSON file), OUTPUT (the source to write).

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")

file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} at build time; do not edit.
#include \"agent/tool_catalogue.hpp\"

namespace morvane::commands::agent {
namespace {
constexpr char catalogue_text[] = {${bytes}'\\0'};
} // namespace

std::string_view builtin_tool_catalogue_text() { return std::string_view(catalogue_text, ${size}); }

} // namespace morvane::commands::agent
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
