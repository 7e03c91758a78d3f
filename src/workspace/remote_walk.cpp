// The walk of an SSH workspace: one command lists the tree with everything the exclusion rules read, and the walk
// of this machine runs on that listing; a second command leaves out the files a search would find nothing in.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "workspace/ignore.hpp"
#include "workspace/path_checks.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/remote_text.hpp"

namespace morvane::workspace_executor {

namespace {

// Shell functions of both parts of the listing command. `dump` sends a file's bytes as hexadecimal text (od is
// POSIX and its output holds no NUL); `mark` sends what a `.git` entry tells: a folder, or a file naming the
// repository's folder elsewhere ("gitdir: ..."), whose exclude file is sent too.
constexpr std::string_view kListingFunctions =
    R"(dump() { [ -f "$1" ] && [ -r "$1" ] && { printf 'T%s\000' "$1"; od -An -v -tx1 < "$1"; printf '\000'; }; }
mark() { if [ -d "$1" ]; then printf 'G%s\000' "$1"; dump "$1/info/exclude"; elif [ -f "$1" ]; then dump "$1"; g=$(sed -n '1s/^gitdir:[ 	]*//p' "$1"); case $g in '') ;; /*) dump "$g/info/exclude" ;; *) dump "${1%/.git}/$g/info/exclude" ;; esac; fi; }
)";

// Run by find for the entries below the root (its first argument): each entry's kind and its path after the root,
// then the exclusion files and repository markers among them.
constexpr std::string_view kListingEntries = R"(r=$1; shift
for p; do
  if [ -L "$p" ]; then k=o; elif [ -d "$p" ]; then k=d; elif [ -f "$p" ]; then k=f; else k=o; fi
  printf '%s%s\000' "$k" "${p#"$r"}"
  case ${p##*/} in .gitignore|.ignore) dump "$p" ;; .git) mark "$p" ;; esac
done
)";

// The root and the folders above it (their exclusion files and markers), the user's git configuration and the
// global excludes files it may name, then the tree below the root.
constexpr std::string_view kListingMain = R"(a=$r
while :; do
  b=${a%/}
  dump "$b/.gitignore"; dump "$b/.ignore"
  for n in .git .jj; do if [ -e "$b/$n" ] || [ -L "$b/$n" ]; then printf 'E%s\000' "$b/$n"; fi; done
  [ -e "$b/.git" ] && mark "$b/.git"
  [ -z "$b" ] && break
  a=${b%/*}; [ -n "$a" ] || a=/
done
h=$HOME; x=$XDG_CONFIG_HOME
printf 'VHOME=%s\000VXDG_CONFIG_HOME=%s\000' "$h" "$x"
c=${x:-${h:+$h/.config}}
for f in ${c:+"$c/git/config"} ${h:+"$h/.gitconfig"}; do
  dump "$f"
  [ -r "$f" ] && awk '{ l = tolower($0) } l ~ /^[ \t]*excludesfile[ \t]*=/ { v = substr($0, index($0, "=") + 1); sub(/^[ \t]+/, "", v); sub(/[ \t\r]+$/, "", v); if (length(v) >= 2 && v ~ /^".*"$/) v = substr(v, 2, length(v) - 2); print v }' "$f" |
    while IFS= read -r v; do case $v in '~/'*) v=$h${v#'~'} ;; esac; dump "$v"; done
done
[ -n "$c" ] && dump "$c/git/ignore"
if [ -d "$r" ]; then find -H "$r" -exec sh -c "$e" sh "$r" {} + 2>/dev/null
elif [ -f "$r" ]; then printf 'R\000'; fi
printf 'Z\000'
)";

// The tree of the listing `output`, made from the root `root`; nothing when the listing is not in its form. The
// records end with NUL, so a listing cut anywhere would read as a smaller tree: only one that ends with its own last
// record is taken.
Result<ListedTree> parse_listing(std::string root, std::string_view output) {
  ListedTree tree(std::move(root));
  if (!output.ends_with(std::string_view("Z\0", 2)))
    return fail_text("the listing ended before its last record");
  output.remove_suffix(2);
  while (!output.empty()) {
    const auto record = remote::take_nul_record(output);
    if (!record || record->empty())
      return fail_text("The listing of the SSH workspace was not in the expected form");
    const char tag = record->front();
    const std::string_view rest = record->substr(1);
    switch (tag) {
    case 'd':
    case 'f':
    case 'o': {
      const auto kind = tag == 'd'   ? ListedTree::Kind::folder
                        : tag == 'f' ? ListedTree::Kind::file
                                     : ListedTree::Kind::other;
      // The path after the root: "/name..." below a root that is not "/", "name..." below "/".
      if (!rest.empty())
        tree.add_entry(rest.starts_with('/') ? tree.root() + std::string(rest) : "/" + std::string(rest), kind);
      break;
    }
    case 'T': {
      const auto text = remote::take_nul_record(output);
      if (!text)
        return fail_text("The listing of the SSH workspace was not in the expected form");
      tree.add_text(std::string(rest), remote::from_od_hex(*text));
      break;
    }
    case 'E':
      tree.add_existing(std::string(rest));
      break;
    case 'G':
      tree.add_folder(std::string(rest));
      break;
    case 'V':
      if (const std::size_t equals = rest.find('='); equals != std::string_view::npos)
        tree.set_environment(std::string(rest.substr(0, equals)), std::string(rest.substr(equals + 1)));
      break;
    case 'R':
      tree.set_root_is_file();
      break;
    default:
      return fail_text("The listing of the SSH workspace was not in the expected form");
    }
  }
  return tree;
}

} // namespace

Result<void> RemoteExecutor::walk_files(std::string_view path, const WalkFilter& filter,
                                        const std::function<bool(const WalkedFile&)>& on_file,
                                        const CancellationToken& token) {
  std::string root = MORVANE_TRY(resolve_path(path));
  const std::string workspace =
      MORVANE_TRY(commands::remote_router::is_path_inside(settings_.working_dir, settings_.working_dir));
  const std::string command =
      fmt::format("{}r={}; e={}\n{}", kListingFunctions, shell_quote(root),
                  shell_quote(std::string(kListingFunctions) + std::string(kListingEntries)), kListingMain);
  auto listing = run_listing(command, {}, token);
  if (!listing && listing.error().is(ErrorKind::too_long))
    return fail("The walk of {} over SSH was cut short: {}", path, listing.error().message);
  const ExecResult listed = MORVANE_TRY(std::move(listing));
  // A lost link or a shell that stopped part-way leaves a listing that reads as a smaller tree: a search would then
  // answer that a name is used nowhere.
  auto parsed = parse_listing(std::move(root), listed.stdout);
  if (!parsed || listed.exit_code != 0)
    return fail("The listing of {} on the SSH workspace did not finish, so nothing of it was used: {}", path,
                !listed.stderr.empty() ? std::string(trim_ascii_space(listed.stderr))
                : !parsed              ? parsed.error().message
                                       : fmt::format("the listing ended with exit code {}", listed.exit_code));
  const ListedTree tree = std::move(*parsed);

  std::vector<std::string> files;
  tree.walk([&](const std::string& file) {
    files.push_back(file);
    return true;
  });

  // The files known not to hold the text, by one grep over the walked files (their paths on standard input). grep
  // counts the matching lines of each file it reads ("path:count", named even in a batch of one, since /dev/null is
  // always beside it), so a file it could not read is not left out: its read fails in the search, which says so. A
  // path holding a line feed cannot be told apart in grep's answer: that file is not given to grep and is kept.
  // A UTF-16 file with a byte-order mark is searched decoded, so its bytes need not hold the text: a second grep of
  // each batch counts the lines that begin with either mark, its answers marked with a "+" (the paths all begin with
  // "/"), and such a file is kept.
  std::optional<std::unordered_set<std::string>> lacking;
  if (filter.containing && !files.empty() && filter.containing->find('\0') == std::string::npos &&
      filter.containing->find('\n') == std::string::npos) {
    std::string paths;
    for (const auto& file : files)
      if (file.find('\n') == std::string::npos)
        paths += file + '\0';
    auto counted = run_listing(
        fmt::format("LC_ALL=C; export LC_ALL; MORVANE_FIND={}; MORVANE_LE=$(printf '^\\377\\376'); "
                    "MORVANE_BE=$(printf '^\\376\\377'); export MORVANE_FIND MORVANE_LE MORVANE_BE; xargs -0 sh -c "
                    "'grep -cF -e \"$MORVANE_FIND\" -- /dev/null \"$@\" 2>/dev/null; s=$?; grep -c -e \"$MORVANE_LE\" "
                    "-e \"$MORVANE_BE\" -- /dev/null \"$@\" 2>/dev/null | sed \"s/^/+/\"; exit $s' sh",
                    shell_quote(*filter.containing)),
        std::move(paths), token);
    if (!counted && !counted.error().is(ErrorKind::too_long))
      return tl::unexpected(std::move(counted.error()));
    // xargs answers 0 when grep found something in every batch and 123 when some batch had no match (or an unreadable
    // file); any other status means grep did not run, and nothing is left out.
    if (counted && (counted->exit_code == 0 || counted->exit_code == 123)) {
      lacking.emplace();
      std::unordered_set<std::string> marked;
      for (std::string_view rest = counted->stdout; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        if (const std::size_t colon = line.rfind(':'); colon != std::string_view::npos) {
          const bool none = line.substr(colon + 1) == "0";
          if (line.starts_with('+')) {
            if (!none)
              marked.emplace(line.substr(1, colon - 1));
          } else if (none) {
            lacking->emplace(line.substr(0, colon));
          }
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
      for (const auto& file : marked)
        lacking->erase(file);
    }
  }

  const RelativePaths relative(tree.root(), workspace);
  for (const auto& file : files) {
    if (lacking && lacking->contains(file))
      continue;
    token.check();
    if (!on_file(WalkedFile{file, relative(file)}))
      break;
  }
  return {};
}

} // namespace morvane::workspace_executor
