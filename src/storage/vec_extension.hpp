#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace morvane::database {

// Where sqlite-vec's loadable module is taken from: the environment variable MORVANE_VEC0_PATH when set and
// not empty; else vec0.so beside the running program, where an installed program carries it; else the build's copy
// (the one scripts/setup fetched), which the build folder's programs and tests use.
std::filesystem::path vec_extension_path();

// Loads sqlite-vec from `vec_extension_path()` and registers its entry point as an automatic extension, so that
// every connection opened afterwards in this process has the `vec0` module. Registering happens once per
// process; later calls succeed at once. A failure (missing file, a file that is not the module) is not
// remembered, so a later call tries again.
Result<void> register_vec_extension();

} // namespace morvane::database
