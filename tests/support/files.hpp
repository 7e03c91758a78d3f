#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morvane::test_support {

// The whole file as bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` as the whole file, creating missing parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The permission bits of `path`; 0 when it does not exist.
unsigned mode_of(const std::filesystem::path& path);

// The names of the entries of `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

} // namespace morvane::test_support
