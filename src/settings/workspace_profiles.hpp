#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "settings/settings_dir.hpp"
#include "settings/workspace_profile.hpp"
#include "json/record.hpp"

// The profile store: "profiles/index.json" lists every profile; "profiles/<id>/profile.json" holds each record
// beside the profile's split workspace settings; "profiles/global" holds the settings used without a profile.
// Every change of the store is serialised by one process-wide lock per settings folder.

namespace morvane::user_settings::workspace_profiles {

using commands::semantic::WorkspaceProfile;

// One element of "index.json".
struct ProfileIndexEntry {
  std::int32_t id = 0;
  std::string name;
  std::string type;
  std::string path;

  static constexpr std::string_view json_name = "ProfileIndexEntry";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &ProfileIndexEntry::id), field("name", &ProfileIndexEntry::name),
                      field("type", &ProfileIndexEntry::type), field("path", &ProfileIndexEntry::path)};
  }
  friend bool operator==(const ProfileIndexEntry&, const ProfileIndexEntry&) = default;
};

// A profile id, or nullopt for the global folder.
using Scope = std::optional<std::int32_t>;

// The split settings files, in reading order.
inline constexpr std::array<const char*, 6> kSettingsFiles = {
    "generation.json", "tools.json", "ollama.json", "title_gen.json", "summarizer.json", "openai_responses.json"};

// The file that holds the last id ever given out, so that ids of deleted profiles never come back.
inline constexpr const char* kIdCounterFile = "last_id";

Result<std::filesystem::path> profiles_dir(const AppData& app);
Result<std::filesystem::path> profile_dir(const AppData& app, std::int32_t id);
Result<std::filesystem::path> global_dir(const AppData& app);
// The folder of the scope, created (0700) when missing. Error: "Failed to create profile directory: {}".
Result<std::filesystem::path> ensure_profile_dir(const AppData& app, Scope scope);

// A file of a profile folder (or the global folder); nullopt when it does not exist. The folder is not created.
// Errors: "Failed to read {}: {}", "Failed to parse {}: {}".
Result<std::optional<nlohmann::json>> read_profile_json(const AppData& app, Scope scope, const std::string& file);
Result<std::optional<WorkspaceProfile>> read_profile(const AppData& app, Scope scope, const std::string& file);

// Writes pretty-printed (objects with their keys in ascending byte order) through an atomic replacement.
// Errors: "Failed to create profile directory: {}", "Failed to write {}: {}".
Result<void> write_profile_file(const AppData& app, Scope scope, const std::string& file, const nlohmann::json& value);
Result<void> write_profile_file(const AppData& app, Scope scope, const std::string& file,
                                const WorkspaceProfile& profile);

// Stores the profile; an id of 0 gets a new id, one more than the largest id ever used. Answers the id.
Result<std::int32_t> insert_profile(const AppData& app, WorkspaceProfile profile);
// Rewrites the profile's record and its index entry (appended when missing).
Result<void> update_profile(const AppData& app, const WorkspaceProfile& profile);
// Loads, changes and rewrites one record. Error: "Profile {} not found".
Result<void> patch_profile(const AppData& app, std::int32_t id, const std::function<void(WorkspaceProfile&)>& change);
// Removes the profile's folder and its index entries. Error: "Failed to remove profile directory: {}".
Result<void> remove_profile(const AppData& app, std::int32_t id);
// Deletes the profile's split settings files that exist; never fails for a missing folder or file.
Result<void> remove_settings(const AppData& app, std::int32_t id);

// Every profile in index order; an entry whose record is missing or broken is listed from the index alone.
Result<std::vector<WorkspaceProfile>> load_all_profiles(const AppData& app);
Result<std::optional<WorkspaceProfile>> find_profile(const AppData& app, std::int32_t id);
// The folder of the profile `id`; none when there is no such profile. Deleting a chat finds a sub-agent's
// repository with it.
Result<std::optional<std::filesystem::path>> profile_folder(const AppData& app, std::int32_t id);
// The first profile whose normalised stored path equals the normalised `path`, compared byte for byte.
Result<std::optional<WorkspaceProfile>> find_profile_by_path(const AppData& app, std::string_view path);

// Moves the two flat files of the older layout into the profile folders once; the existence of "index.json"
// marks it done. The older files are left as they were.
Result<void> migrate_if_needed(const AppData& app);

// store::atomic_write with the I/O error as text.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// The pairs of `object` whose keys are listed, as a new object.
nlohmann::json pick_json_fields(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

// How a settings object is stored: the files to write, each with its content. A file appears only when the object
// has at least one of its keys.
std::vector<std::pair<std::string, nlohmann::json>> split_settings(const nlohmann::json& object);

// Writes split_settings(object) into `folder`; the first failed write ends it.
Result<void> split_and_write_settings(const std::filesystem::path& folder, const nlohmann::json& object);

} // namespace morvane::user_settings::workspace_profiles
