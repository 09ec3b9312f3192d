#!/usr/bin/env bash
# Builds the Debian package `dravik` from a build tree (the one scripts/test.sh builds):
#
#   scripts/package.sh --identity DIR [--build DIR] [--out DIR] [--no-build]
#
#   --identity DIR   the release identity that signs the installed programs and whose anchor
#                    the package installs (default: $DRAVIK_RELEASE_IDENTITY). Make it once
#                    with `dravik-codesign dev-identity --dir DIR --team Q7TX2KM9RZ` and keep
#                    it private: its keys never go into the package nor the repository.
#   --build DIR      the build tree (default build/; configured and built when needed, which
#                    an up-to-date tree makes a no-op)
#   --out DIR        where the .deb goes (default out/package/)
#   --no-build       package the build tree as it stands, without configuring or building it
#                    (the package tests do so: they run beside tests that read the tree)
#
# Prints the path of the package. docs/packaging.md says what is in it.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
# A path given on the command line is the caller's; the defaults are the repository's.
given() { case "$1" in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }

identity=${DRAVIK_RELEASE_IDENTITY:+$(given "$DRAVIK_RELEASE_IDENTITY")}
build=build
out=out/package
make=yes
while (($#)); do
  case "$1" in
  --no-build)
    make=no
    shift
    ;;
  --identity | --build | --out)
    (($# >= 2)) || { echo "package: $1 needs a value" >&2; exit 2; }
    case "$1" in
    --identity) identity=$(given "$2") ;;
    --build) build=$(given "$2") ;;
    --out) out=$(given "$2") ;;
    esac
    shift 2
    ;;
  *)
    echo "package: unknown argument '$1'" >&2
    echo "usage: scripts/package.sh --identity DIR [--build DIR] [--out DIR] [--no-build]" >&2
    exit 2
    ;;
  esac
done

if [ -z "$identity" ]; then
  echo "package: no release identity: give --identity DIR (or DRAVIK_RELEASE_IDENTITY=DIR)." >&2
  echo "  Make one with: dravik-codesign dev-identity --dir DIR --team Q7TX2KM9RZ" >&2
  echo "  (keep DIR private; never commit it)" >&2
  exit 2
fi
if [ ! -f "$identity/anchor/anchor.pub" ] || [ ! -d "$identity/team-Q7TX2KM9RZ" ]; then
  echo "package: $identity is not an identity made by" \
    "\`dravik-codesign dev-identity --dir DIR --team Q7TX2KM9RZ\`" >&2
  exit 2
fi
identity=$(cd "$identity" && pwd)

if [ "$make" = yes ] && [ ! -f "$build/CPackConfig.cmake" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "package: $build is not a configured build tree" >&2
  exit 2
fi
if grep -Eq '^DRAVIK_(SANITIZE|FUZZ):BOOL=ON' "$build/CMakeCache.txt"; then
  echo "package: $build is a sanitizer or fuzz build; package a normal build" >&2
  exit 2
fi
if [ "$make" = yes ]; then
  cmake --build "$build" --target QuellanSleepService dravik-session QuellanCompatibility quellan-compat-cli \
    dravik-codesign dravik-man-pages >/dev/null
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
# CPack stages the installation in a folder of its own below --out, and the identity reaches
# the installation's signing step through the environment.
staging=$(mktemp -d "$out/.staging.XXXXXX")
trap 'rm -rf "$staging"' EXIT
DRAVIK_RELEASE_IDENTITY=$identity cpack -G DEB --config "$build/CPackConfig.cmake" -B "$staging" \
  >"$staging/cpack.log" 2>&1 || {
  cat "$staging/cpack.log" >&2
  echo "package: cpack failed" >&2
  exit 1
}
debs=("$staging"/*.deb)
if ((${#debs[@]} != 1)) || [ ! -f "${debs[0]}" ]; then
  cat "$staging/cpack.log" >&2
  echo "package: cpack made no single .deb" >&2
  exit 1
fi
mv -f "${debs[0]}" "$out/"
echo "$out/$(basename "${debs[0]}")"
