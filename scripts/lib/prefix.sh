# shellcheck shell=bash
# The prefix scripts/install and scripts/uninstall work in: `--prefix DIR`, else /usr/local for root and ~/.local
# for anyone else (the folders a desktop searches for menu entries and icons without being told). Sets `prefix` to
# an absolute path, or ends the script with its usage.
read_prefix() { # script name, its arguments...
  local name=$1
  shift
  prefix=""
  while [ $# -gt 0 ]; do
    case "$1" in
    --prefix)
      [ $# -ge 2 ] && [ -n "$2" ] || { echo "usage: scripts/$name [--prefix DIR]" >&2; exit 2; }
      prefix=$2
      shift 2
      ;;
    *) echo "usage: scripts/$name [--prefix DIR]" >&2; exit 2 ;;
    esac
  done
  if [ -z "$prefix" ]; then
    if [ "$(id -u)" -eq 0 ]; then prefix=/usr/local; else prefix="$HOME/.local"; fi
  fi
  case "$prefix" in /*) ;; *) prefix="$(pwd)/$prefix" ;; esac
  while [ "${#prefix}" -gt 1 ] && [ "${prefix%/}" != "$prefix" ]; do prefix=${prefix%/}; done
}
