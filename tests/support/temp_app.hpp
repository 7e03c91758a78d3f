#pragma once

#include <filesystem>

#include "settings/settings_dir.hpp"
#include "support/temp_folder.hpp"

namespace morvane::test_support {

// An application whose data folder is "data" inside a fresh temporary folder (not created until the code under
// test needs it). Header-only: its users link morvane_settings themselves.
struct TempApp {
  TempFolder root{"morvane-app"};
  user_settings::AppData app{root.path() / "data"};
  std::filesystem::path settings() const { return root.path() / "data" / "user_settings"; }
};

} // namespace morvane::test_support
