/*
 * Creates a uniquely named folder and removes its whole tree on destruction.
 */
#include "support/temp_folder.hpp"

#include <stdexcept>
#include <string>

#include <unistd.h>

namespace morvane::test_support {

TempFolder::TempFolder(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the final name over the X's in this buffer, so path_ is taken from it
  // afterwards.
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

} // namespace morvane::test_support
