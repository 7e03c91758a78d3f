#include "storage/vec_extension.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <dlfcn.h>
#include <sqlite3.h>

#include "core/paths.hpp"
#include "storage/sqlite.hpp"

#ifndef MORVANE_VEC0_PATH
#error "MORVANE_VEC0_PATH must name sqlite-vec's vec0.so"
#endif

namespace morvane::database {

namespace {
std::mutex g_register_mutex;
bool g_registered = false;

// Where the module may be, in the order tried: the one the environment names stands alone, so a wrong setting is
// reported rather than passed over.
std::vector<std::filesystem::path> vec_extension_candidates() {
  const char* from_environment = std::getenv("MORVANE_VEC0_PATH");
  if (from_environment && *from_environment)
    return {from_environment};
  std::vector<std::filesystem::path> candidates;
  if (auto folder = paths::program_folder())
    candidates.push_back(*folder / "vec0.so");
  candidates.emplace_back(MORVANE_VEC0_PATH);
  return candidates;
}
} // namespace

std::filesystem::path vec_extension_path() {
  auto candidates = vec_extension_candidates();
  std::error_code error;
  for (const auto& candidate : candidates) {
    if (std::filesystem::is_regular_file(candidate, error))
      return candidate;
  }
  return candidates.front();
}

Result<void> register_vec_extension() {
  std::lock_guard lock(g_register_mutex);
  if (g_registered)
    return {};

  auto path = vec_extension_path();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    std::string places;
    for (const auto& candidate : vec_extension_candidates())
      places += (places.empty() ? "" : " or ") + candidate.string();
    return fail("sqlite-vec extension not found at {} (run scripts/setup, or set MORVANE_VEC0_PATH)", places);
  }
  // Kept loaded for the life of the process: every connection calls into it.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module)
    return fail("failed to load the sqlite-vec extension {}: {}", path.string(), dlerror());
  void* entry = dlsym(module, "sqlite3_vec_init");
  if (!entry) {
    dlclose(module);
    return fail("failed to load the sqlite-vec extension {}: it has no entry point sqlite3_vec_init", path.string());
  }
  configure_sqlite();
  // The loadable module reaches SQLite through the routine table that SQLite hands every entry point,
  // so it runs against this process's library.
  int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(entry));
  if (rc != SQLITE_OK) {
    return fail("failed to register the sqlite-vec extension: {}", sqlite3_errstr(rc));
  }
  g_registered = true;
  return {};
}

} // namespace morvane::database
