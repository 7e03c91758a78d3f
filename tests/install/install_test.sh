#!/usr/bin/env bash
# Installs the build into a new prefix as `scripts/install` does, checks what it put there (the programs, the vector
# extension, the menu entry, the icon in every size, the metainfo) with Debian's validators, starts the installed
# program through its menu entry and headless with the source, build and data folders out of its reach, then
# uninstalls and checks that nothing of the installation stays while the user's data does.
#   install_test.sh SOURCE_DIR BUILD_DIR DEPS_DIR
set -euo pipefail
source_dir=$1 build_dir=$2 deps_dir=$3
id=com.calderwyn.morvane

failed=0
check() { # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

# Outside the folders hidden below, and with characters the menu entry must escape.
work=$(mktemp -d /tmp/morvane-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix="$work/pre \$fix"
# The user's folders inside the prefix, as ~/.local holds both the installation and the user's data.
export HOME="$work/home" XDG_DATA_HOME="$prefix/share" XDG_STATE_HOME="$prefix/state" XDG_CONFIG_HOME="$work/config"
export MORVANE_CONNECTIVITY_TARGETS=127.0.0.1:9
unset MORVANE_VEC0_PATH DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"

cmake --install "$build_dir" --prefix "$prefix" --strip >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }

icons=""
for size in 16 24 32 48 64 128 256 512; do icons+="share/icons/hicolor/${size}x$size/apps/$id.png"$'\n'; done
expected=$(sort <<LIST
bin/morvane
lib/morvane/install-manifest.txt
lib/morvane/morvane
lib/morvane/morvane-core
lib/morvane/morvane-sql
lib/morvane/morvane-window
lib/morvane/vec0.so
share/applications/$id.desktop
share/icons/hicolor/scalable/apps/$id.svg
${icons}share/metainfo/$id.metainfo.xml
LIST
)
check "the installation holds exactly the expected files" \
  diff <(echo "$expected") <(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
check "the manifest lists exactly the installed files" \
  diff <(echo "$expected") <(sort "$prefix/lib/morvane/install-manifest.txt")
check "bin/morvane is a link to the launcher" test "$(readlink "$prefix/bin/morvane")" = ../lib/morvane/morvane
png_sizes() { # each PNG's folder size and its own width and height, from its header
  python3 - "$prefix/share/icons/hicolor" <<'PY'
import pathlib, struct, sys
for png in sorted(pathlib.Path(sys.argv[1]).glob("*/apps/*.png")):
    width, height = struct.unpack(">II", png.read_bytes()[16:24])
    print(png.parent.parent.name, f"{width}x{height}")
PY
}
check "each PNG icon has the size of its folder" \
  test -z "$(png_sizes | awk '$1 != $2')" -a "$(png_sizes | wc -l)" -eq 8
check "desktop-file-validate accepts the menu entry" desktop-file-validate "$prefix/share/applications/$id.desktop"
check "appstreamcli accepts the metainfo" appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml"

# The menu entry's command, run as a desktop runs it (GLib reads Exec): without a display the window program says so,
# which shows the entry reached the launcher and the launcher the program beside it.
check "the menu entry starts the installed program" \
  grep -q "morvane: no display found" <(gio launch "$prefix/share/applications/$id.desktop" 2>&1)

# Headless, with every folder of this checkout out of reach: a tmpfs over each, in a mount namespace of its own.
hidden=()
for folder in "$deps_dir" "$build_dir" "$source_dir"; do hidden+=("$(realpath "$folder")"); done
calls='{"id":1,"cmd":"app_version"}
{"id":2,"cmd":"get_chat_summaries"}'
skip=0
if unshare --map-root-user --mount true 2>/dev/null; then
  answers=$(echo "$calls" | unshare --map-root-user --mount bash -c '
    program=$1; shift
    for folder; do [ -d "$folder" ] && mount -t tmpfs hidden "$folder"; done
    for folder; do [ ! -e "$folder/.deps/vec0.so" ] && [ ! -e "$folder/vec0.so" ] || exit 9; done
    exec "$program" --headless' _ "$prefix/bin/morvane" "${hidden[@]}" 2>"$work/program.log") || true
else
  echo "no mount namespace can be made here: the program runs with the checkout in reach"
  skip=1
  answers=$(echo "$calls" | "$prefix/bin/morvane" --headless 2>"$work/program.log") || true
fi
check "the installed program answers headless" grep -qx '{"id":1,"ok":"[0-9][^"]*"}' <<<"$answers"
check "the installed program opens its database" grep -qx '{"id":2,"ok":\[\]}' <<<"$answers"
[ "$failed" -eq 0 ] || { echo "its answers:"; echo "$answers"; echo "its log:"; tail -20 "$work/program.log"; }
check "the program's data is in the user's data folder" test -f "$prefix/share/$id/app.db"

check "scripts/uninstall succeeds" "$source_dir/scripts/uninstall" --prefix "$prefix"
# What may stay: the user's data and logs, and the folders every prefix shares, emptied.
left=$(cd "$prefix" && find . -mindepth 1 | sed 's|^\./||' | grep -v -E "^(share/$id|state)(/|$)" | sort)
check "nothing of the installation is left" diff <(printf '%s\n' bin lib share share/applications share/icons \
  share/icons/hicolor share/metainfo) <(echo "$left")
check "the user's chats stay" test -f "$prefix/share/$id/app.db"
check "a second uninstall says there is nothing to remove" \
  grep -qF "not installed in $prefix" <("$source_dir/scripts/uninstall" --prefix "$prefix" 2>&1 || true)

[ "$failed" -eq 0 ] || exit 1
[ "$skip" -eq 0 ] || exit 77
