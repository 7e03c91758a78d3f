#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace morvane::database {

// Where sqlite-vec's loadable module is taken from: the environment variable MORVANE_VEC0_PATH when set and
// not empty, else the path fixed at build time (the copy that scripts/setup fetched).
std::filesystem::path vec_extension_path();

// Loads sqlite-vec from `vec_extension_path()` and registers its entry point as an automatic extension, so that
// every connection opened afterwards in this process has the `vec0` module. Registering happens once per
// process; later calls succeed at once. A failure (missing file, a file that is not the module) is not
// remembered, so a later call tries again.
Result<void> register_vec_extension();

} // namespace morvane::database
