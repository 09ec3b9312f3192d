#!/usr/bin/env bash
# The package tests' fixture (CTest FIXTURES_SETUP / FIXTURES_CLEANUP):
#
#   package_fixture.sh make CODESIGN SOURCE_DIR BUILD_DIR WORK
#       a throwaway release identity in a new temporary folder (its path in
#       WORK/identity-path), and the package built from BUILD_DIR with scripts/package.sh
#       into WORK/out; WORK is made afresh
#   package_fixture.sh clean WORK
#       deletes that identity
#
# `make` exits 77 (CTest's skip) when a tool that packaging needs is missing.
set -euo pipefail

forget_identity() {
  local work=$1
  if [ -f "$work/identity-path" ]; then
    rm -rf "$(cat "$work/identity-path")"
    rm -f "$work/identity-path"
  fi
}

case "${1:-}" in
make)
  codesign=$2
  source_dir=$3
  build_dir=$4
  work=$5
  for tool in cpack dpkg-deb dpkg-shlibdeps file gzip; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skipped: $tool is missing (scripts/setup.sh installs it)"
      exit 77
    fi
  done
  forget_identity "$work"
  rm -rf "$work"
  mkdir -p "$work"
  chmod 0700 "$work"
  identity=$(mktemp -d /tmp/dravik-release-identity.XXXXXX)
  echo "$identity" >"$work/identity-path"
  "$codesign" dev-identity --dir "$identity" --team Q7TX2KM9RZ
  # The tree as the build left it: other tests read its programs meanwhile.
  bash "$source_dir/scripts/package.sh" --identity "$identity" --build "$build_dir" \
    --out "$work/out" --no-build
  ;;
clean)
  forget_identity "$2"
  ;;
*)
  echo "usage: package_fixture.sh make CODESIGN SOURCE_DIR BUILD_DIR WORK | clean WORK" >&2
  exit 2
  ;;
esac
