/*
 * Decides which paths of a folder tree are ignored under `.ignore`, `.gitignore`, repository
 * exclude and global exclude rules, and walks trees handing over the files that are not. Rule text
 * is parsed into patterns, and an `IgnoreMatcher` holds a chain of levels, one for each folder
 * from "/" down, which `enter` extends by one folder. The rules are read through `IgnoreFiles`, so
 * the same matching serves this machine and a `ListedTree` filled beforehand. Both kinds of walk
 * run through `walk_folder` and differ in how a folder's entries are obtained. `walk_admits` makes
 * the walk's tests for a single path, and `RelativePaths` rewrites paths to be relative to a
 * workspace.
 */
#include "workspace/ignore.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/descriptor.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"

namespace morvane::workspace_executor {

namespace {

class LocalFiles final : public IgnoreFiles {
public:
  // Any failure to read becomes "no text", which the callers treat like a file that is not there.
  std::optional<std::string> read(const std::string& path) const override {
    auto text = regular_file::read(path, regular_file::kToolFileLimit);
    if (!text)
      return std::nullopt;
    return std::move(*text);
  }
  // `lstat` looks at the name itself, so a link that leads nowhere still exists.
  bool exists(const std::string& path) const override {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  }
  // `stat` follows links, so a link to a folder counts as a folder, unlike in `exists`, which does
  // not look behind the link.
  bool is_folder(const std::string& path) const override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  // An unset variable and an empty one look the same to the callers.
  std::string environment(const char* name) const override {
    const char* value = std::getenv(name);
    return value ? value : "";
  }
};

// The check for a final "/" keeps the top folder right: "/" and "etc" give "/etc", not "//etc".
std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/')
    out += '/';
  out += name;
  return out;
}

// One bracket expression at `pattern[at]` == '['. Sets `next` past it; false for an unclosed bracket.
bool match_class(std::string_view pattern, std::size_t at, char c, bool& matched, std::size_t& next) {
  std::size_t j = at + 1;
  bool negate = false;
  if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^'))
    negate = true, ++j;
  matched = false;
  bool first = true;
  const auto uc = static_cast<unsigned char>(c);
  while (j < pattern.size()) {
    char low = pattern[j];
    // A "]" that comes first, also after the negation sign, is an ordinary member: "[]a]" matches
    // "]" or "a".
    if (low == ']' && !first) {
      next = j + 1;
      // Comparing with `negate` flips the outcome for a negated class: in "[!a]" the character "b"
      // leaves `matched` false, which becomes true.
      matched = matched != negate;
      return true;
    }
    first = false;
    // A named class such as "[:digit:]" is one member among others, so "[[:digit:]x]" matches a
    // digit or "x". An unknown name matches nothing, and a missing ":]" makes the whole expression
    // count as unclosed.
    if (low == '[' && j + 1 < pattern.size() && pattern[j + 1] == ':') {
      const std::size_t close = pattern.find(":]", j + 2);
      if (close == std::string_view::npos)
        return false;
      const std::string_view name = pattern.substr(j + 2, close - j - 2);
      const bool in = name == "alnum"    ? std::isalnum(uc)
                      : name == "alpha"  ? std::isalpha(uc)
                      : name == "blank"  ? (c == ' ' || c == '\t')
                      : name == "cntrl"  ? std::iscntrl(uc)
                      : name == "digit"  ? std::isdigit(uc)
                      : name == "graph"  ? std::isgraph(uc)
                      : name == "lower"  ? std::islower(uc)
                      : name == "print"  ? std::isprint(uc)
                      : name == "punct"  ? std::ispunct(uc)
                      : name == "space"  ? std::isspace(uc)
                      : name == "upper"  ? std::isupper(uc)
                      : name == "xdigit" ? std::isxdigit(uc)
                                         : false;
      matched = matched || in;
      j = close + 2;
      continue;
    }
    // A backslash takes the next character literally, so "\]" does not close the expression.
    if (low == '\\' && j + 1 < pattern.size())
      low = pattern[++j];
    // A "-" just before the closing bracket is no range: "[a-]" matches "a" or "-". In "[a-f]" the
    // bounds are compared as unsigned bytes, so bytes above 127 sort after ASCII.
    if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
      char high = pattern[j + 2];
      j += 2;
      if (high == '\\' && j + 1 < pattern.size())
        high = pattern[++j];
      matched = matched || (uc >= static_cast<unsigned char>(low) && uc <= static_cast<unsigned char>(high));
    } else {
      matched = matched || c == low;
    }
    ++j;
  }
  return false;
}

// The global excludes file: core.excludesFile of the user's git configuration, else git's default place.
std::string global_excludes_path(const IgnoreFiles& files) {
  const std::string home_text = files.environment("HOME");
  const std::string xdg = files.environment("XDG_CONFIG_HOME");
  // With neither variable set this stays empty, and then there is no default file to fall back on.
  const std::string config_home = !xdg.empty() ? xdg : home_text.empty() ? "" : home_text + "/.config";
  std::string value;
  // Read in git's order: a later file overrides an earlier one.
  for (const std::string& file : {config_home.empty() ? std::string() : config_home + "/git/config",
                                  home_text.empty() ? std::string() : home_text + "/.gitconfig"}) {
    if (file.empty())
      continue;
    const auto text = files.read(file);
    if (!text)
      continue;
    std::istringstream lines(*text);
    std::string line;
    bool in_core = false;
    while (std::getline(lines, line)) {
      std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#' || line[start] == ';')
        continue;
      if (line[start] == '[') {
        const std::size_t close = line.find(']', start);
        const std::string section =
            line.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
        // Only the plain section counts; a header with a subsection compares as a longer text and
        // switches `in_core` off.
        in_core = equals_ignoring_ascii_case(section, "core");
        continue;
      }
      if (!in_core)
        continue;
      const std::size_t equals = line.find('=', start);
      if (equals == std::string::npos)
        continue;
      if (!equals_ignoring_ascii_case(trim_spaces_and_tabs(std::string_view(line).substr(start, equals - start)),
                                      "excludesfile"))
        continue;
      std::string found = line.substr(equals + 1);
      const std::size_t first = found.find_first_not_of(" \t");
      found = first == std::string::npos ? "" : found.substr(first);
      // The carriage return goes too, before the quotes are looked at; otherwise a file with CRLF
      // line ends would hide the closing quote.
      while (!found.empty() && (found.back() == ' ' || found.back() == '\t' || found.back() == '\r'))
        found.pop_back();
      if (found.size() >= 2 && found.front() == '"' && found.back() == '"')
        found = found.substr(1, found.size() - 2);
      // Assigned without a break, so the last setting wins, within one file as well as between the
      // two.
      value = found;
    }
  }
  if (!value.empty()) {
    // Only the "~" is replaced: "~/.excludes" with the home "/home/me" becomes
    // "/home/me/.excludes".
    if (value.rfind("~/", 0) == 0)
      return home_text + value.substr(1);
    return value;
  }
  return config_home.empty() ? "" : config_home + "/git/ignore";
}

// Null stands both for a file that cannot be read and for one without patterns, so the matcher
// needs a single null test before asking a level's rules.
std::shared_ptr<const IgnoreRules> rules_from(const IgnoreFiles& files, const std::string& path) {
  const auto text = files.read(path);
  if (!text)
    return nullptr;
  auto rules = std::make_shared<IgnoreRules>(IgnoreRules::parse(*text));
  if (rules->empty())
    return nullptr;
  return rules;
}

// The exclude file of the repository whose top is `folder`: `.git/info/exclude`, or through "gitdir:" when `.git`
// is a file (worktrees and submodules).
std::shared_ptr<const IgnoreRules> repository_excludes(const IgnoreFiles& files, const std::string& folder) {
  const std::string marker = join(folder, ".git");
  if (files.is_folder(marker))
    return rules_from(files, marker + "/info/exclude");
  // A folder that is a repository only through ".jj" has no ".git" to read and ends here without
  // an exclude file.
  const auto text = files.read(marker);
  if (!text || text->rfind("gitdir:", 0) != 0)
    return nullptr;
  // Skips the 7 characters of "gitdir:". In "/w/lib", the text "gitdir: ../.git/modules/lib" leads
  // to "/w/lib/../.git/modules/lib/info/exclude".
  std::string dir = text->substr(7);
  const std::size_t first = dir.find_first_not_of(" \t");
  dir = first == std::string::npos ? "" : dir.substr(first);
  while (!dir.empty() && std::isspace(static_cast<unsigned char>(dir.back())))
    dir.pop_back();
  if (dir.empty())
    return nullptr;
  if (dir.front() != '/')
    dir = join(folder, dir);
  return rules_from(files, dir + "/info/exclude");
}

// Cuts by length alone, so `path` must lie below `folder` and both must be in the same normal
// form: "/a/b/c" relative to "/a" is "b/c". "/" is handled apart because it already ends with the
// separator that is skipped for other folders.
std::string_view relative_to(const std::string& path, const std::string& folder) {
  if (folder == "/")
    return std::string_view(path).substr(1);
  if (path.size() <= folder.size())
    return {};
  return std::string_view(path).substr(folder.size() + 1);
}

} // namespace

// One folder's rules in the chain. A level is const once built, so the matchers of sibling folders
// can share the levels above them.
struct IgnoreMatcher::Level {
  std::string folder;
  std::shared_ptr<const IgnoreRules> gitignore;
  std::shared_ptr<const IgnoreRules> dot_ignore;
  // The top of a repository: git's files of the folders above it do not apply below it.
  bool repository_top = false;
  // Filled only at a repository's top.
  std::shared_ptr<const IgnoreRules> exclude;
  // Null for "/", which ends the chain.
  std::shared_ptr<const Level> parent;
};

// What a matcher and all matchers entered from it have in common. `files` is not owned.
struct IgnoreMatcher::Shared {
  const IgnoreFiles* files = nullptr;
  std::shared_ptr<const IgnoreRules> global;
};

// The function's static object is created once, also when threads race for it, and stays in place,
// so a matcher can keep its address.
const IgnoreFiles& local_files() {
  static const LocalFiles files;
  return files;
}

// Matches the whole text, not a part of it. The two indexes advance together until a star, where
// the rest of the pattern is tried recursively at each place the star could end. "?", "[...]" and
// a single "*" do not match a "/".
bool wildmatch(std::string_view pattern, std::string_view text) {
  std::size_t pi = 0, ti = 0;
  while (pi < pattern.size()) {
    char c = pattern[pi];
    switch (c) {
    case '?':
      if (ti >= text.size() || text[ti] == '/')
        return false;
      ++pi, ++ti;
      break;
    case '[': {
      if (ti >= text.size() || text[ti] == '/')
        return false;
      bool matched = false;
      std::size_t next = 0;
      if (!match_class(pattern, pi, text[ti], matched, next) || !matched)
        return false;
      pi = next, ++ti;
      break;
    }
    case '*': {
      const std::size_t stars = pi;
      while (pi < pattern.size() && pattern[pi] == '*')
        ++pi;
      const bool double_star =
          pi - stars >= 2 && (stars == 0 || pattern[stars - 1] == '/') && (pi == pattern.size() || pattern[pi] == '/');
      if (double_star) {
        if (pi == pattern.size())
          return true;
        // "**/": zero or more whole folders.
        const std::string_view rest = pattern.substr(pi + 1);
        std::size_t at = ti;
        for (;;) {
          if (wildmatch(rest, text.substr(at)))
            return true;
          const std::size_t slash = text.find('/', at);
          if (slash == std::string_view::npos)
            return false;
          at = slash + 1;
        }
      }
      if (pi == pattern.size())
        return text.find('/', ti) == std::string_view::npos;
      const std::string_view rest = pattern.substr(pi);
      // The bound includes the text's end, so the star can take nothing or everything. For "*.o"
      // and "a.o" the rest ".o" fails at 0 and matches at 1.
      for (std::size_t at = ti; at <= text.size(); ++at) {
        if (wildmatch(rest, text.substr(at)))
          return true;
        if (at < text.size() && text[at] == '/')
          return false;
      }
      return false;
    }
    // The escaped character is compared literally, so "\*" matches a star. A lone backslash at the
    // pattern's end stands for itself.
    case '\\':
      if (pi + 1 < pattern.size())
        c = pattern[++pi];
      [[fallthrough]];
    default:
      if (ti >= text.size() || text[ti] != c)
        return false;
      ++pi, ++ti;
    }
  }
  return ti == text.size();
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  std::size_t start = 0;
  // A last line without a line feed is taken as well; `start` then goes one past the size and ends
  // the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty() || line.front() == '#')
      continue;
    // Trailing spaces go unless escaped with a backslash.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.pop_back();
    Pattern pattern;
    if (!line.empty() && line.front() == '!')
      pattern.negated = true, line.erase(0, 1);
    // Removed before the test for anchoring, so "build/" matches a folder at any depth, while
    // "/build" and "src/build" hold only from the rule file's folder. "!/build/" ends up negated,
    // for folders only, anchored, with the glob "build".
    if (!line.empty() && line.back() == '/')
      pattern.dir_only = true, line.pop_back();
    if (line.empty())
      continue;
    pattern.anchored = line.find('/') != std::string::npos;
    // The leading "/" has done its work by setting `anchored`; the relative paths matched later do
    // not begin with one.
    if (line.front() == '/')
      line.erase(0, 1);
    if (line.empty())
      continue;
    pattern.glob = std::move(line);
    rules.patterns_.push_back(std::move(pattern));
  }
  return rules;
}

// The last pattern that matches decides, hence the reverse order. After "*.log" and "!keep.log",
// "a/keep.log" is `include` and "a/x.log" is `ignore`. `none` tells the caller to ask the next set
// of rules.
IgnoreRules::Verdict IgnoreRules::match(std::string_view relative, bool is_dir) const {
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir)
      continue;
    // A pattern that is not anchored sees only the last name, which is how it applies at any
    // depth.
    if (wildmatch(it->glob, it->anchored ? relative : name))
      return it->negated ? Verdict::include : Verdict::ignore;
  }
  return Verdict::none;
}

namespace {

// `markers`: what the folder's listing holds, when the walk has read it; else each file is looked for.
std::shared_ptr<const IgnoreMatcher::Level> make_level(const IgnoreFiles& files, const std::string& folder,
                                                       std::shared_ptr<const IgnoreMatcher::Level> parent,
                                                       const IgnoreMatcher::Markers* markers = nullptr) {
  auto level = std::make_shared<IgnoreMatcher::Level>();
  level->folder = folder;
  // Markers that say the file is absent save the attempt to open it.
  if (!markers || markers->gitignore)
    level->gitignore = rules_from(files, join(folder, ".gitignore"));
  if (!markers || markers->dot_ignore)
    level->dot_ignore = rules_from(files, join(folder, ".ignore"));
  level->repository_top =
      markers ? markers->repository : files.exists(join(folder, ".git")) || files.exists(join(folder, ".jj"));
  // Comes after `repository_top` is known, so other folders cost no lookup for an exclude file.
  if (level->repository_top)
    level->exclude = repository_excludes(files, folder);
  level->parent = std::move(parent);
  return level;
}

} // namespace

IgnoreMatcher IgnoreMatcher::for_root(const std::string& root, const IgnoreFiles& files) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(root, error);
  if (error)
    absolute = root;
  // Works on the text alone: "." and ".." are folded without resolving links. A trailing "/"
  // survives this and is removed below, because `relative_to` counts on folders without one.
  absolute = absolute.lexically_normal();
  std::string normal = absolute.string();
  while (normal.size() > 1 && normal.back() == '/')
    normal.pop_back();

  IgnoreMatcher matcher;
  auto shared = std::make_shared<Shared>();
  // Only the address is kept, so `files` must outlive this matcher and each one entered from it.
  shared->files = &files;
  if (const std::string global = global_excludes_path(files); !global.empty())
    shared->global = rules_from(files, global);
  matcher.shared_ = std::move(shared);
  // Builds a level for each folder above the root too, so their rules apply: "/w/app" gives "/",
  // "/w" and "/w/app". For the root "/" the loop does not run.
  std::string folder = "/";
  matcher.top_ = make_level(files, folder, nullptr);
  std::size_t at = 1;
  while (at < normal.size()) {
    std::size_t slash = normal.find('/', at);
    if (slash == std::string::npos)
      slash = normal.size();
    folder = normal.substr(0, slash);
    matcher.top_ = make_level(files, folder, matcher.top_);
    at = slash + 1;
  }
  return matcher;
}

// `folder` must be the absolute normal path of a folder directly below the current one. This
// matcher stays as it is, so the next sibling can be entered from it.
IgnoreMatcher IgnoreMatcher::enter(const std::string& folder) const {
  IgnoreMatcher child;
  child.shared_ = shared_;
  child.top_ = make_level(*shared_->files, folder, top_);
  return child;
}

// Spares the lookups of the other overload by trusting `markers` to say what the folder holds.
IgnoreMatcher IgnoreMatcher::enter(const std::string& folder, const Markers& markers) const {
  IgnoreMatcher child;
  child.shared_ = shared_;
  child.top_ = make_level(*shared_->files, folder, top_, &markers);
  return child;
}

// The first rule set with a verdict decides. `.ignore` files come first, from the nearest folder
// up and without need of a repository, so "!a.log" there overrides "*.log" in a `.gitignore`. Only
// the path itself is judged: that a folder above it is ignored must be noticed by the caller, as
// the walks do by not entering such a folder.
bool IgnoreMatcher::is_ignored(const std::string& path, bool is_dir) const {
  for (const Level* level = top_.get(); level; level = level->parent.get())
    if (level->dot_ignore)
      if (const auto verdict = level->dot_ignore->match(relative_to(path, level->folder), is_dir);
          verdict != IgnoreRules::Verdict::none)
        return verdict == IgnoreRules::Verdict::ignore;

  // The nearest repository top bounds git's rules. Outside a repository neither `.gitignore` files
  // nor the global excludes apply.
  const Level* repository = top_.get();
  while (repository && !repository->repository_top)
    repository = repository->parent.get();
  if (!repository)
    return false;
  for (const Level* level = top_.get(); level; level = level->parent.get()) {
    if (level->gitignore)
      if (const auto verdict = level->gitignore->match(relative_to(path, level->folder), is_dir);
          verdict != IgnoreRules::Verdict::none)
        return verdict == IgnoreRules::Verdict::ignore;
    // Tested after the level's own rules, so the top's `.gitignore` still counts.
    if (level == repository)
      break;
  }
  const std::string_view relative = relative_to(path, repository->folder);
  // Exclude rules come before the global ones, and both see the path relative to the repository's
  // top.
  for (const IgnoreRules* rules : {repository->exclude.get(), shared_->global.get()})
    if (rules)
      if (const auto verdict = rules->match(relative, is_dir); verdict != IgnoreRules::Verdict::none)
        return verdict == IgnoreRules::Verdict::ignore;
  return false;
}

namespace {

// Must give the same form as `for_root`, because the walk's paths are cut by the length of the
// matcher's folders.
std::string normal_root(const std::string& root) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(root, error);
  if (error)
    absolute = root;
  std::string normal = absolute.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/')
    normal.pop_back();
  return normal;
}

// One folder's entries as a walk reads them: its folders and regular files in order, and, where the reader saw every
// name, which exclusion files and repository markers it holds.
template <class Handle> struct Listing {
  // Keeps alive what a reader's names point into, where the reader owns it; the names are views
  // and hold no text themselves.
  Handle handle{};
  std::vector<std::pair<std::string_view, bool>> entries; // name, is a folder
  // Left empty when the reader cannot vouch for the names; `enter` then looks for the files
  // itself.
  std::optional<IgnoreMatcher::Markers> markers;
};

// Walks one folder's entries as `list` read them, reading and entering each folder as it comes; false once `on_file`
// said stop.
template <class List>
bool walk_folder(const IgnoreMatcher& matcher, const std::string& path, const std::string& normal,
                 const std::function<bool(const std::string&)>& on_file, const WalkOptions& options, const List& list,
                 const typename List::Read& listing) {
  for (const auto& [name, is_dir] : listing.entries) {
    if (options.skip_hidden && name.front() == '.')
      continue;
    // A repository's own store (or, as a file, the link to it) is git's, not the project's: its thousands of
    // objects, hooks and logs would fill a search's rows and a find's list. Other hidden entries stay.
    if (name == ".git")
      continue;
    // Two paths are carried along: `normal` for the matcher, and `path`, spelled as the caller
    // gave the root, for `on_file`.
    const std::string child_normal = join(normal, name);
    // An ignored folder is not entered, so a negated pattern cannot bring back a file below it.
    if (matcher.is_ignored(child_normal, is_dir))
      continue;
    // The root is most often given in its normal form already: then the two paths are one.
    const std::string joined = &path == &normal || path == normal ? std::string() : join(path, name);
    const std::string& child = joined.empty() ? child_normal : joined;
    if (!is_dir) {
      // The false passes up through each level of the recursion and ends the whole walk.
      if (!on_file(child))
        return false;
      continue;
    }
    // Held until the folder's walk returns, since opening the folders below needs its handle and
    // their names.
    const auto inner = list.open(listing, name, child);
    if (!walk_folder(inner.markers ? matcher.enter(child_normal, *inner.markers) : matcher.enter(child_normal), child,
                     child_normal, on_file, options, list, inner))
      return false;
  }
  return true;
}

// A folder of this machine, read whole before its entries are visited: the walk then looks for the exclusion files
// and markers its listing holds only, where it used to ask for four names in every folder, and opens each folder
// below from its parent's descriptor instead of by its whole path. One that cannot be read has no entries.
struct ReadFolder {
  struct Handle {
    Descriptor folder;
    std::vector<char> bytes; // the entries as read, which the names point into
  };
  using Read = Listing<Handle>;

  // Here a link is followed, so a root may be a link to a folder; `open` refuses links further
  // down.
  Read open_root(const std::string& path) const {
    return read(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // `name` ends with a NUL in its listing's bytes. Links are never entered, also one that replaced a folder since.
  Read open(const Read& parent, std::string_view name, const std::string&) const {
    return read(::openat(parent.handle.folder.get(), name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

private:
  static Read read(int fd) {
    Read read;
    // Set even for a folder that failed to open: all markers false means no lookups are made for
    // it.
    read.markers = IgnoreMatcher::Markers{};
    if (fd < 0)
      return read;
    // From here the listing owns the descriptor.
    read.handle.folder = Descriptor(fd);
    // Read through one buffer per thread, each folder keeping only its own bytes while the folders below are walked.
    thread_local std::vector<char> buffer(32 * 1024);
    std::vector<char>& bytes = read.handle.bytes;
    // All bytes are gathered before the first name is taken, because growing the vector could move
    // them from under the views. Zero marks the end and a negative result an error; either ends
    // the reading with what has come so far.
    for (ssize_t got; (got = ::getdents64(fd, buffer.data(), buffer.size())) > 0;)
      bytes.insert(bytes.end(), buffer.data(), buffer.data() + got);
    IgnoreMatcher::Markers& markers = *read.markers;
    for (std::size_t at = 0; at < bytes.size();) {
      const auto* entry = reinterpret_cast<const dirent64*>(bytes.data() + at);
      // Records differ in length, so each one tells where the next begins.
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..")
        continue;
      markers.gitignore = markers.gitignore || name == ".gitignore";
      markers.dot_ignore = markers.dot_ignore || name == ".ignore";
      markers.repository = markers.repository || name == ".git" || name == ".jj";
      unsigned char type = entry->d_type;
      // Some file systems do not report the type, and then the entry is asked for it without
      // following a link.
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        // `DT_LNK` serves for whatever is neither folder nor regular file, since the next test
        // drops it either way.
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
      }
      // Links, sockets and devices are left out, but they have already counted as markers above.
      if (type == DT_DIR || type == DT_REG)
        read.entries.emplace_back(name, type == DT_DIR);
    }
    return read;
  }
};

} // namespace

// Paths handed to `on_file` begin with `root` as it was given. A root that cannot be opened gives
// no files.
void walk_files(const std::string& root, const std::function<bool(const std::string& path)>& on_file,
                WalkOptions options) {
  // A file named as the root is the whole walk.
  struct stat info {};
  // The root file is handed over without asking any ignore rules, and the callback's answer does
  // not matter as nothing follows.
  if (::stat(root.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    on_file(root);
    return;
  }
  const ReadFolder list;
  walk_folder(IgnoreMatcher::for_root(root), root, normal_root(root), on_file, options, list, list.open_root(root));
}

// Goes down from the root one name at a time with the walk's own tests, without listing any
// folder. A name that does not exist is judged by its place: as a file when last, else as a
// folder.
bool walk_admits(const std::string& root, std::string_view relative, WalkOptions options) {
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at <= relative.size();) {
    std::size_t slash = relative.find('/', at);
    if (slash == std::string_view::npos)
      slash = relative.size();
    const std::string_view name = relative.substr(at, slash - at);
    // This also refuses an empty path, a leading or trailing "/" and "a//b", each of which yields
    // an empty name.
    if (name.empty() || name == "." || name == "..")
      return false;
    names.push_back(name);
    at = slash + 1;
  }
  IgnoreMatcher matcher = IgnoreMatcher::for_root(root);
  std::string path = root;
  std::string normal = normal_root(root);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    if ((options.skip_hidden && names[i].front() == '.') || names[i] == ".git")
      return false;
    path = join(path, names[i]);
    normal = join(normal, names[i]);
    bool is_dir = !last;
    struct stat info {};
    // `lstat` keeps links out, as in the walk: only a folder may stand in the middle, and only a
    // folder or regular file at the end.
    if (::lstat(path.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode))
        is_dir = true;
      else if (!last || !S_ISREG(info.st_mode))
        return false;
    }
    if (matcher.is_ignored(normal, is_dir))
      return false;
    // Entered after the test, because a folder is judged by the rules of the folders above it, not
    // by its own.
    if (!last)
      matcher = matcher.enter(normal);
  }
  return true;
}

// Files the entry under its parent: "/w/a.txt" becomes "a.txt" in "/w", and "/w" becomes "w" in
// "/". A path without a "/" is dropped. Adding a path twice lists its name twice, while the later
// kind replaces the earlier.
void ListedTree::add_entry(const std::string& path, Kind kind) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return;
  children_[slash == 0 ? "/" : path.substr(0, slash)].emplace_back(path.substr(slash + 1), kind);
  kinds_.insert_or_assign(path, kind);
}

// Only texts stored beforehand can be read; a file that is merely listed counts as unreadable.
std::optional<std::string> ListedTree::read(const std::string& path) const {
  const auto found = texts_.find(path);
  if (found == texts_.end())
    return std::nullopt;
  return found->second;
}

bool ListedTree::exists(const std::string& path) const {
  return kinds_.contains(path) || existing_.contains(path);
}

// `existing_` is asked first, so its answer wins over the kind from the listing.
bool ListedTree::is_folder(const std::string& path) const {
  if (const auto found = existing_.find(path); found != existing_.end())
    return found->second;
  const auto found = kinds_.find(path);
  return found != kinds_.end() && found->second == Kind::folder;
}

// Answers from the tree's stored variables, not from this process's environment.
std::string ListedTree::environment(const char* name) const {
  const auto found = environment_.find(name);
  return found == environment_.end() ? std::string() : found->second;
}

namespace {

// A folder of a listed tree, in the listing's order. The markers are looked up in the tree as before: a listing
// may leave out what lies inside a repository's own folder.
struct ListedFolder {
  // The entries' names point into this map, so the tree must not change during a walk.
  const std::unordered_map<std::string, std::vector<std::pair<std::string, ListedTree::Kind>>>& children;
  using Read = Listing<int>;

  // Leaves `markers` unset, which makes the walk use the `enter` that looks them up. A folder
  // without listed children gives no entries.
  Read open_root(const std::string& path) const {
    Read read;
    const auto found = children.find(path);
    if (found == children.end())
      return read;
    for (const auto& [name, kind] : found->second)
      if (kind != ListedTree::Kind::other)
        read.entries.emplace_back(name, kind == ListedTree::Kind::folder);
    return read;
  }
  // The whole path is the key, so the parent's listing and the name are not needed.
  Read open(const Read&, std::string_view, const std::string& path) const { return open_root(path); }
};

} // namespace

void ListedTree::walk(const std::function<bool(const std::string& path)>& on_file) const {
  if (root_is_file_) {
    on_file(root_);
    return;
  }
  const ListedFolder list{children_};
  // `root_` serves as both paths, which lets the walk build each child's path once. It therefore
  // has to be absolute and normal already, spelled as in the listing.
  walk_folder(IgnoreMatcher::for_root(root_, *this), root_, root_, on_file, {}, list, list.open_root(root_));
}

namespace {

// The path's components without empty and "." ones (a leading "." of a relative path stays).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos)
      slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && (part != "." || (parts.empty() && start == 0)))
      parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// The part of `path` below `workspace`, component by component and without resolving links; nothing when the path
// does not lie below it.
std::optional<std::string> workspace_relative(std::string_view path, std::string_view workspace) {
  // The components do not show a leading "/", so "/a" and "a" would otherwise compare as equal.
  if (path.starts_with('/') != workspace.starts_with('/'))
    return std::nullopt;
  const auto file = components(path);
  const auto folder = components(workspace);
  if (file.size() < folder.size())
    return std::nullopt;
  for (std::size_t i = 0; i < folder.size(); ++i)
    if (file[i] != folder[i])
      return std::nullopt;
  // Stays empty when `path` is the workspace itself, which differs from the "nothing" for a path
  // outside it. "/w/app/src/a.cpp" below "/w/app" gives "src/a.cpp".
  std::string out;
  for (std::size_t i = folder.size(); i < file.size(); ++i) {
    // "ws/../elsewhere" starts with the workspace's components but does not lie below it.
    if (file[i] == "..")
      return std::nullopt;
    if (!out.empty())
      out += '/';
    out.append(file[i]);
  }
  return out;
}

} // namespace

// The root's place in the workspace is worked out once, from the members already moved into.
// Members are initialised in the order of their declaration, so `root_relative_` has to be
// declared after the other two.
RelativePaths::RelativePaths(std::string root, std::string workspace)
    : root_(std::move(root)), workspace_(std::move(workspace)), root_relative_(workspace_relative(root_, workspace_)) {}

std::optional<std::string> RelativePaths::operator()(std::string_view path) const {
  // The shortcut needs a path that continues the root's text with a "/"; others are compared
  // component by component. The part below the root is copied as it stands, which fits the paths a
  // walk builds.
  if (!root_relative_ || path.size() <= root_.size() + 1 || !path.starts_with(root_) || path[root_.size()] != '/')
    return workspace_relative(path, workspace_);
  // Built in one string: this runs once for every file a walk reaches.
  const std::string_view below = path.substr(root_.size() + 1);
  std::string relative;
  relative.reserve(root_relative_->size() + 1 + below.size());
  // With the root "/w/app/src" in "/w/app" this puts "src/" in front, so "/w/app/src/x/a.cpp"
  // gives "src/x/a.cpp". It is empty when the root is the workspace, and a "/" would then wrongly
  // lead the result.
  if (!root_relative_->empty()) {
    relative += *root_relative_;
    relative += '/';
  }
  relative += below;
  return relative;
}

} // namespace morvane::workspace_executor
