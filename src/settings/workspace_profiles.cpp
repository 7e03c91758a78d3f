/*
 * Keeps workspace profiles on disk, each in a folder named by its id, beside an index of id, name,
 * type and path and a counter of ids handed out. Operations that change profiles or read the index
 * go through with_store, which opens a Store, takes the settings lock and runs the operation's
 * body. Inserts and updates write "profile.json" before the index, and a damaged index is rebuilt
 * from those files. Store::migrate turns the older single-file layout into folders, and the index
 * file's existence marks that as done. Settings files share the same folders, with a "global"
 * folder for settings tied to no profile.
 */
#include "settings/workspace_profiles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "settings/store_json.hpp"

namespace morvane::user_settings::workspace_profiles {

namespace {
constexpr std::string_view kTarget = "app_lib::user_settings::workspace_profiles";
constexpr const char* kIndexFile = "index.json";

// A failed stat of any kind counts as absent, and links are followed, so a link whose target is
// gone is absent too.
bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A folder name that is a profile id: the canonical decimal form of a signed 32-bit integer.
std::optional<std::int32_t> parse_id(std::string_view text) {
  // Comparing with the number printed back refuses other spellings: "007" parses to 7, prints as
  // "7" and is turned down. So one id has just one folder name, and a key that passes can be used
  // as a folder name directly.
  auto value = parse_decimal<std::int32_t>(text);
  if (!value || std::to_string(*value) != text)
    return std::nullopt;
  return value;
}

// The test asks whether the scope holds an id, not whether the id is non-zero. Without an id the
// global folder is meant.
Result<std::filesystem::path> scope_dir(const AppData& app, Scope scope) {
  return scope ? profile_dir(app, *scope) : global_dir(app);
}

Result<void> create_folder(const std::filesystem::path& folder, std::string_view what) {
  if (auto error = detail::create_private_folders(folder))
    return fail("Failed to create {}: {}", what, error.message());
  return {};
}

ProfileIndexEntry entry_of(const WorkspaceProfile& profile) {
  return ProfileIndexEntry{profile.id, profile.name, profile.type, profile.path};
}

// Stands in for a profile whose file cannot be read: the fields the index lacks, such as the
// remote ones, keep their defaults.
WorkspaceProfile profile_of(const ProfileIndexEntry& entry) {
  WorkspaceProfile profile;
  profile.id = entry.id;
  profile.name = entry.name;
  profile.type = entry.type;
  profile.path = entry.path;
  return profile;
}

// Every profile id named by a folder of the profiles folder.
std::vector<std::int32_t> folder_ids(const std::filesystem::path& profiles) {
  std::vector<std::int32_t> ids;
  std::error_code error;
  // A profiles folder that cannot be opened gives an empty list, not an error, so a first start
  // needs no special case.
  for (std::filesystem::directory_iterator it(profiles, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_directory(error))
      continue;
    if (auto id = parse_id(it->path().filename().string()))
      ids.push_back(*id);
  }
  // Directory order is unspecified; sorting gives a rebuilt index a stable order by id.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The store's own operations, run with the store lock held.
class Store {
public:
  // Does no file work. The folder is only known after open, which has to succeed before the other
  // methods are used.
  explicit Store(const AppData& app) : app_(app) {}

  Result<void> open() {
    auto dir = MORVANE_TRY(profiles_dir(app_));
    dir_ = dir;
    return {};
  }
  // The lock is tied to the index path, so the operations that go through with_store exclude one
  // another whichever profile they touch.
  detail::SettingsLock lock() const { return detail::SettingsLock(app_, dir_ / kIndexFile); }

  std::filesystem::path index_path() const { return dir_ / kIndexFile; }

  // The entries of "index.json": none when it is missing. A file that no longer parses is kept aside and the index
  // is rebuilt from the profile folders, written in its place before anything else happens.
  Result<std::vector<ProfileIndexEntry>> load_index() {
    // "Failed to read index.json: {}"
    auto bytes = MORVANE_TRY(store::read_file_bytes(index_path(), kIndexFile));
    if (!bytes)
      return std::vector<ProfileIndexEntry>{};
    auto entries = json::read_text<std::vector<ProfileIndexEntry>>(*bytes);
    if (entries)
      return std::move(*entries);
    logger::warn(kTarget, "[Settings] index.json does not parse, rebuilding it from the profile folders: {}",
                 entries.error().message);
    // The copy comes before the rebuild is written. If it fails, the function returns here and the
    // damaged file stays where it was, so its content is not lost.
    auto kept = MORVANE_TRY(detail::copy_aside(index_path(), *bytes));
    auto rebuilt = rebuild_entries();
    MORVANE_TRY(write_index(rebuilt));
    logger::warn(kTarget, "[Settings] kept the unreadable index.json as {} and listed {} profiles",
                 kept.filename().string(), rebuilt.size());
    return rebuilt;
  }

  std::vector<ProfileIndexEntry> rebuild_entries() {
    std::vector<ProfileIndexEntry> entries;
    for (auto id : folder_ids(dir_)) {
      // One unreadable profile must not stop the rebuild, so a failed read and a missing file are
      // both logged and skipped.
      auto profile = store::read_json_at<WorkspaceProfile>(dir_ / std::to_string(id) / "profile.json", "profile.json");
      if (!profile || !*profile) {
        logger::warn(kTarget, "[Settings] profile folder {} has no readable profile.json; not listed", id);
        continue;
      }
      (*profile)->id = id;
      // The id has just been set from the folder name, which wins over the one inside the file,
      // because later reads find the folder through the index id.
      entries.push_back(entry_of(**profile));
    }
    return entries;
  }

  Result<void> write_index(const std::vector<ProfileIndexEntry>& entries) {
    if (auto made = create_folder(dir_, "profiles directory"); !made)
      return made;
    // This is the namespace's own atomic_write, which answers a Result, not the one in store. The
    // whole list is replaced at once, so a reader meets either the old index or the new one.
    return atomic_write(index_path(), json::write_pretty(entries));
  }

  // A read, change and write of the whole index, which needs the store lock held throughout, or a
  // change made in between would be overwritten. If loading fails, the callback does not run and
  // nothing is written.
  Result<void> change_index(const std::function<void(std::vector<ProfileIndexEntry>&)>& change) {
    auto entries = MORVANE_TRY(load_index());
    change(entries);
    return write_index(entries);
  }

  // The largest id ever handed out, as the counter file remembers it (0 when it is missing or unreadable).
  std::int64_t counter() {
    auto bytes = store::read_file_bytes(dir_ / kIdCounterFile, kIdCounterFile);
    if (!bytes || !*bytes)
      return 0;
    std::int64_t value = 0;
    const std::string& text = **bytes;
    // Reading stops at the first character that is no digit, so "12" with a line feed behind it
    // still gives 12. Empty text or a number beyond 64 bits is an error and counts as 0; next_id
    // then relies on the index and the folders.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) {
      logger::warn(kTarget, "[Settings] ignoring an unreadable profile id counter");
      return 0;
    }
    return value;
  }

  // Raises the counter to `id` when it is smaller.
  Result<void> remember_id(std::int64_t id) {
    // The counter only grows: with 9 stored, id 4 changes nothing and id 10 is written. That keeps
    // the ids of removed profiles from coming back.
    if (id <= counter())
      return {};
    if (auto made = create_folder(dir_, "profiles directory"); !made)
      return made;
    return atomic_write(dir_ / kIdCounterFile, std::to_string(id));
  }

  // One more than the largest of the counter, every indexed id and every profile folder's id.
  Result<std::int32_t> next_id(const std::vector<ProfileIndexEntry>& entries) {
    // Starting from at least 0 makes the first id 1, which matters because 0 means "not stored
    // yet". Example: counter 7, index ids 3 and 5 and a folder "9" give 10.
    std::int64_t largest = std::max<std::int64_t>(counter(), 0);
    for (const auto& entry : entries)
      largest = std::max<std::int64_t>(largest, entry.id);
    // A folder can exist without an index entry, for instance when a rebuild skipped it. Counting
    // it keeps a new profile from being written into that folder.
    for (auto id : folder_ids(dir_))
      largest = std::max<std::int64_t>(largest, id);
    // The sums are done in 64 bits, so the limit is caught before the narrowing cast could
    // overflow.
    if (largest >= INT32_MAX)
      return fail("No workspace profile id is left");
    return static_cast<std::int32_t>(largest + 1);
  }

  Result<void> migrate() {
    // An existing index, even an empty one, ends the migration at once, which makes the call cheap
    // enough to repeat before each operation that needs it.
    if (path_exists(index_path()))
      return {};
    auto legacy = MORVANE_TRY(store::read_json_file<std::vector<WorkspaceProfile>>(app_, "workspace_profiles.json"));
    // With no old profiles no index is written, so a later call looks for the old file again.
    if (!legacy || legacy->empty())
      return {};
    if (auto made = create_folder(dir_, "profiles directory"); !made)
      return made;
    std::vector<ProfileIndexEntry> entries;
    std::int64_t largest = 0;
    for (const auto& profile : *legacy) {
      auto folder = dir_ / std::to_string(profile.id);
      if (auto made = create_folder(folder, "profile directory"); !made)
        return made;
      if (auto written = atomic_write(folder / "profile.json", json::write_pretty(profile)); !written)
        return written;
      entries.push_back(entry_of(profile));
      largest = std::max<std::int64_t>(largest, profile.id);
    }
    // The index follows the profile files, so a failure while writing those leaves no index and
    // the next call starts over. Repeating is harmless: the same folders are filled with the same
    // content.
    if (auto written = write_index(entries); !written)
      return written;
    // Storing the largest migrated id lets numbering continue above it, even if that profile is
    // later removed.
    if (auto remembered = remember_id(largest); !remembered)
      return remembered;
    logger::info(kTarget, "[Settings] migrated {} workspace profiles to the profile folders", entries.size());

    auto settings = MORVANE_TRY(store::read_json_file<nlohmann::json>(app_, "workspace_settings.json"));
    if (!settings || !settings->is_object())
      return {};
    auto profiles = settings->find("profiles");
    if (profiles == settings->end() || !profiles->is_object())
      return {};
    for (const auto& [key, value] : profiles->items()) {
      std::filesystem::path folder;
      if (key == "global") {
        folder = dir_ / "global";
      } else if (parse_id(key)) {
        // The key is in canonical form here, so this is the same folder that the loop above made
        // for a profile with that id.
        folder = dir_ / key;
      } else {
        // Only profile ids name folders; anything else could point outside the profiles folder.
        logger::warn(kTarget, "[Settings] skipping legacy settings under '{}': not a profile id", key);
        continue;
      }
      if (auto error = detail::create_private_folders(folder))
        return fail_text(error.message());
      // An object is split by topic into several files; any other value is kept whole as the
      // generation settings.
      if (value.is_object()) {
        if (auto written = split_and_write_settings(folder, value); !written)
          return written;
      } else if (auto written = atomic_write(folder / "generation.json", json::write_pretty(value)); !written) {
        return written;
      }
    }
    return {};
  }

private:
  const AppData& app_;
  std::filesystem::path dir_;
};

// Opens the store and runs `body` under its lock.
template <class F> auto with_store(const AppData& app, F&& body) -> decltype(body(std::declval<Store&>())) {
  // The body's return type must be a Result, since a failure to open the store is returned through
  // it. The store is opened before locking because the lock's path comes from the folder that open
  // sets. The guard lives until the body has returned, so its reads and writes form one step.
  Store store(app);
  MORVANE_TRY(store.open());
  const detail::SettingsLock guard = store.lock();
  return body(store);
}
} // namespace

Result<std::filesystem::path> profiles_dir(const AppData& app) {
  auto dir = MORVANE_TRY(get_settings_dir(app));
  return dir / "profiles";
}

Result<std::filesystem::path> profile_dir(const AppData& app, std::int32_t id) {
  auto dir = MORVANE_TRY(profiles_dir(app));
  return dir / std::to_string(id);
}

Result<std::filesystem::path> global_dir(const AppData& app) {
  auto dir = MORVANE_TRY(profiles_dir(app));
  return dir / "global";
}

// Used on the way to a write. The readers take the path from scope_dir instead, so that looking up
// settings creates no folders.
Result<std::filesystem::path> ensure_profile_dir(const AppData& app, Scope scope) {
  auto dir = MORVANE_TRY(scope_dir(app, scope));
  MORVANE_TRY(create_folder(dir, "profile directory"));
  return dir;
}

Result<std::optional<nlohmann::json>> read_profile_json(const AppData& app, Scope scope, const std::string& file) {
  auto dir = MORVANE_TRY(scope_dir(app, scope));
  return store::read_json_at<nlohmann::json>(dir / file, file);
}

Result<std::optional<WorkspaceProfile>> read_profile(const AppData& app, Scope scope, const std::string& file) {
  auto dir = MORVANE_TRY(scope_dir(app, scope));
  return store::read_json_at<WorkspaceProfile>(dir / file, file);
}

namespace {
// Takes no lock itself; the profile operations below call it through write_profile_file with the
// store lock already held.
Result<void> write_text(const AppData& app, Scope scope, const std::string& file, const std::string& text) {
  auto dir = MORVANE_TRY(ensure_profile_dir(app, scope));
  if (auto written = store::atomic_write(dir / file, text); !written)
    return fail("Failed to write {}: {}", file, written.error().message());
  return {};
}
} // namespace

Result<void> write_profile_file(const AppData& app, Scope scope, const std::string& file, const nlohmann::json& value) {
  return write_text(app, scope, file, json::write_pretty(value));
}

Result<void> write_profile_file(const AppData& app, Scope scope, const std::string& file,
                                const WorkspaceProfile& profile) {
  return write_text(app, scope, file, json::write_pretty(profile));
}

Result<std::int32_t> insert_profile(const AppData& app, WorkspaceProfile profile) {
  return with_store(app, [&](Store& store) -> Result<std::int32_t> {
    MORVANE_TRY(store.migrate());
    // A non-zero id is kept as given; only 0 asks for a new one. The profile is held by value, so
    // the assigned id also lands in the file and in the index entry.
    if (profile.id == 0) {
      auto entries = MORVANE_TRY(store.load_index());
      auto id = MORVANE_TRY(store.next_id(entries));
      profile.id = id;
    }
    // The counter moves first: an id once handed out is never handed out again, even if a later step fails.
    MORVANE_TRY(store.remember_id(profile.id));
    // The file precedes the index entry. If the index step fails, the folder remains unlisted, and
    // next_id still counts its id as taken.
    MORVANE_TRY(write_profile_file(app, profile.id, "profile.json", profile));
    MORVANE_TRY(store.change_index([&](auto& entries) { entries.push_back(entry_of(profile)); }));
    return profile.id;
  });
}

Result<void> update_profile(const AppData& app, const WorkspaceProfile& profile) {
  return with_store(app, [&](Store& store) -> Result<void> {
    if (auto written = write_profile_file(app, profile.id, "profile.json", profile); !written)
      return written;
    // The caller chooses the id here, so it may be one the counter has not seen yet.
    if (auto remembered = store.remember_id(profile.id); !remembered)
      return remembered;
    // Replaces the entry in place, keeping its position in the list, or appends one when the id is
    // not listed. So an update also works as an insert for a known id.
    return store.change_index([&](std::vector<ProfileIndexEntry>& entries) {
      for (auto& entry : entries)
        if (entry.id == profile.id) {
          entry = entry_of(profile);
          return;
        }
      entries.push_back(entry_of(profile));
    });
  });
}

Result<void> patch_profile(const AppData& app, std::int32_t id, const std::function<void(WorkspaceProfile&)>& change) {
  // Reading, changing and writing happen under one lock, so two patches of different fields do not
  // undo each other. The callback runs with the lock held and should be short.
  return with_store(app, [&](Store& store) -> Result<void> {
    auto stored = MORVANE_TRY(read_profile(app, id, "profile.json"));
    if (!stored)
      return fail("Profile {} not found", id);
    WorkspaceProfile profile = std::move(*stored);
    change(profile);
    if (auto written = write_profile_file(app, id, "profile.json", profile); !written)
      return written;
    // Unlike update_profile, this adds no entry when the id is not listed. The entry keeps the id
    // passed in, whatever the callback did to the profile's own id field.
    return store.change_index([&](std::vector<ProfileIndexEntry>& entries) {
      for (auto& entry : entries)
        if (entry.id == id) {
          entry = ProfileIndexEntry{id, profile.name, profile.type, profile.path};
          return;
        }
    });
  });
}

Result<void> remove_profile(const AppData& app, std::int32_t id) {
  return with_store(app, [&](Store& store) -> Result<void> {
    auto dir = MORVANE_TRY(profile_dir(app, id));
    // A missing folder is no error, so a removal that failed halfway can be repeated. The index
    // entry goes last: if deleting the folder fails, the profile stays listed. The counter is left
    // alone, so the id is not handed out again.
    if (path_exists(dir)) {
      std::error_code error;
      std::filesystem::remove_all(dir, error);
      if (error)
        return fail("Failed to remove profile directory: {}", error.message());
    }
    return store.change_index([&](std::vector<ProfileIndexEntry>& entries) {
      std::erase_if(entries, [&](const ProfileIndexEntry& entry) { return entry.id == id; });
    });
  });
}

Result<void> remove_settings(const AppData& app, std::int32_t id) {
  auto dir = MORVANE_TRY(profile_dir(app, id));
  // Locks on the profile's own folder rather than on the index, as only settings files change
  // here. The profile and its index entry stay.
  const detail::SettingsLock guard(app, dir);
  for (const char* file : kSettingsFiles) {
    // Each file may well be absent, so the result of a removal is ignored and the loop goes on to
    // the next.
    std::error_code ignored;
    std::filesystem::remove(dir / file, ignored);
  }
  return {};
}

Result<std::vector<WorkspaceProfile>> load_all_profiles(const AppData& app) {
  return with_store(app, [&](Store& store) -> Result<std::vector<WorkspaceProfile>> {
    MORVANE_TRY(store.migrate());
    auto entries = MORVANE_TRY(store.load_index());
    std::vector<WorkspaceProfile> profiles;
    profiles.reserve(entries.size());
    for (const auto& entry : entries) {
      // The file is preferred because it holds the full record. When it is missing or does not
      // parse, the index entry fills in, so one bad file does not hide a profile or fail the whole
      // list. The result follows the order of the index.
      auto stored = read_profile(app, entry.id, "profile.json");
      if (stored && *stored)
        profiles.push_back(std::move(**stored));
      else
        profiles.push_back(profile_of(entry));
    }
    return profiles;
  });
}

Result<std::optional<WorkspaceProfile>> find_profile(const AppData& app, std::int32_t id) {
  // The migration takes and releases the store lock by itself, so the read below runs without it.
  // It still gets a whole file, because writes replace files by a rename.
  MORVANE_TRY(migrate_if_needed(app));
  return read_profile(app, id, "profile.json");
}

// Answers the workspace path recorded in the profile, not the folder where the store keeps its
// files; profile_dir gives that one.
Result<std::optional<std::filesystem::path>> profile_folder(const AppData& app, std::int32_t id) {
  auto found = MORVANE_TRY(find_profile(app, id));
  if (!found)
    return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>((found)->path);
}

Result<std::optional<WorkspaceProfile>> find_profile_by_path(const AppData& app, std::string_view path) {
  return with_store(app, [&](Store& store) -> Result<std::optional<WorkspaceProfile>> {
    MORVANE_TRY(store.migrate());
    auto entries = MORVANE_TRY(store.load_index());
    // Both sides are normalised, so "/work/app/" finds an entry stored as "/work/app". The
    // comparison is case-sensitive, links are not resolved, and the first match in index order
    // wins.
    const std::string wanted = commands::semantic::normalize_path(path);
    for (const auto& entry : entries)
      if (commands::semantic::normalize_path(entry.path) == wanted)
        return read_profile(app, entry.id, "profile.json");
    return std::optional<WorkspaceProfile>{};
  });
}

Result<void> migrate_if_needed(const AppData& app) {
  return with_store(app, [](Store& store) { return store.migrate(); });
}

// Turns the error code into a failure that holds only the system's text, without a file name.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = store::atomic_write(path, bytes); !written)
    return fail_text(written.error().message());
  return {};
}

// Absent keys are left out, while a key present with null is copied as null. With no match the
// result is an empty object, which split_settings takes as "write no file".
nlohmann::json pick_json_fields(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  nlohmann::json picked = nlohmann::json::object();
  for (auto key : keys) {
    auto found = object.find(std::string(key));
    if (found != object.end())
      picked[std::string(key)] = *found;
  }
  return picked;
}

// Sorts one settings object into file names and contents; keys not named here are dropped. For
// example, an object with "temperature" 0.5 and "toolsConfig" gives "generation.json" holding just
// the temperature, and "tools.json" holding the value of "toolsConfig" without the key around it.
std::vector<std::pair<std::string, nlohmann::json>> split_settings(const nlohmann::json& object) {
  std::vector<std::pair<std::string, nlohmann::json>> files;
  auto picked = [&](const char* file, std::initializer_list<std::string_view> keys) {
    auto part = pick_json_fields(object, keys);
    if (!part.empty())
      files.emplace_back(file, std::move(part));
  };
  // Takes the value as it is, of whatever type, so even a null or an empty object gets its file.
  auto whole = [&](const char* file, const char* key) {
    auto found = object.find(key);
    if (found != object.end())
      files.emplace_back(file, *found);
  };
  picked("generation.json",
         {"thinkingLevel", "thinkingSummaries", "temperature", "maxOutputTokens", "serviceTier", "stream"});
  whole("tools.json", "toolsConfig");
  whole("ollama.json", "ollamaSettings");
  picked("title_gen.json", {"titleGenerationEnabled", "titleGenerationProvider", "titleGenerationModel"});
  picked("summarizer.json", {"summarizationProvider", "summarizationModel"});
  whole("openai_responses.json", "openaiResponsesSettings");
  return files;
}

Result<void> split_and_write_settings(const std::filesystem::path& folder, const nlohmann::json& object) {
  // Stops at the first failure, with the files before it already written. A topic without keys in
  // the object leaves its existing file untouched.
  for (const auto& [file, content] : split_settings(object))
    if (auto written = atomic_write(folder / file, json::write_pretty(content)); !written)
      return written;
  return {};
}

} // namespace morvane::user_settings::workspace_profiles
