#!/usr/bin/env bash
# Makes (or finds) a Debian tree for the system tests with mmdebstrap, kept in a cache
# folder of root's and named by a hash of its release, mirror and package list, so a second
# run skips the download and a changed list makes a new tree (replacing the old one of the
# same kind). Prints the tree's path.
#
#   make_tree.sh KIND RELEASE DEB
#
#   KIND     plain: systemd, logind, polkit and the package's dependencies;
#            desktops: the same plus every laptop power manager Debian ships (KDE PowerDevil,
#            GNOME gsd-power, XFCE, Cinnamon and MATE), Xvfb, dbus-run-session and
#            python3-dbusmock (tests/system/desktops.sh)
#   RELEASE  bookworm or trixie
#   DEB      the package whose Depends the tree must satisfy (it installs offline)
#
# Environment: DRAVIK_SYSTEM_TEST_CACHE (default /var/cache/dravik-system-tests),
# DRAVIK_SYSTEM_TEST_MIRROR (default http://deb.debian.org/debian).
# Exits 77 with the reason when there is neither a cached tree nor a reachable mirror.
set -euo pipefail
kind=$1
release=$2
deb=$3
cache=${DRAVIK_SYSTEM_TEST_CACHE:-/var/cache/dravik-system-tests}
mirror=${DRAVIK_SYSTEM_TEST_MIRROR:-http://deb.debian.org/debian}

# The package's dependencies, as names (first of any alternatives).
deb_depends() {
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/:any//; s/[[:space:]]//g' |
    grep . | sort -u
}

# What the desktop tests run: each manager as Debian ships it for a laptop, the tools each
# desktop changes its own settings with, an X server, a session bus and the UPower mock
# (csd-power reads the schema org.cinnamon.SessionManager, which comes with cinnamon-session).
desktop_packages() {
  printf '%s\n' powerdevil gnome-settings-daemon xfce4-power-manager cinnamon-settings-daemon \
    mate-power-manager upower xvfb xauth dbus-x11 dbus-bin python3-dbusmock libglib2.0-bin \
    dconf-gsettings-backend dconf-cli xfconf libcap2-bin cinnamon-session
  case "$release" in
  bookworm) echo libkf5config-bin ;;
  trixie) echo libkf6config-bin ;;
  esac
}

packages=$({
  printf '%s\n' systemd systemd-sysv dbus libpam-systemd polkitd pkexec passwd procps \
    util-linux bsdutils findutils python3-dbusmock
  deb_depends
  if [ "$kind" = desktops ]; then desktop_packages; fi
} | sort -u)
case "$kind" in
plain)
  name=$release
  key=$(printf '%s\n%s\n%s\n' "$release" "$mirror" "$packages" | sha256sum | cut -c1-16)
  ;;
desktops)
  name=desktops-$release
  key=$(printf '%s\n%s\n%s\n%s\n' "$kind" "$release" "$mirror" "$packages" | sha256sum | cut -c1-16)
  ;;
*)
  echo "make_tree: unknown kind '$kind' (plain or desktops)" >&2
  exit 2
  ;;
esac
tree=$cache/$name-$key

# The cache becomes a container's root: root's alone, or not used at all.
if [ -e "$cache" ] || [ -L "$cache" ]; then
  if [ -L "$cache" ] || [ ! -d "$cache" ] || [ "$(stat -c %u "$cache")" != 0 ] ||
    (($(stat -c '0%a' "$cache") & 022)); then
    echo "make_tree: $cache must be a folder of root's that no one else may write" >&2
    exit 1
  fi
fi
if [ -d "$tree" ]; then
  echo "$tree"
  exit 0
fi

command -v mmdebstrap >/dev/null 2>&1 ||
  { echo "SKIPPED: mmdebstrap is missing (scripts/setup.sh installs it)"; exit 77; }
host=$(sed -E 's#^[a-z]+://([^/:]+).*#\1#' <<<"$mirror")
if ! timeout 10 bash -c "exec 3<>/dev/tcp/$host/80" 2>/dev/null &&
  ! timeout 10 bash -c "exec 3<>/dev/tcp/$host/443" 2>/dev/null; then
  echo "SKIPPED: no Debian mirror reachable ($mirror) and no cached $name tree in $cache"
  exit 77
fi
echo "[$(date -u +%H:%M:%S)] making a $name tree with mmdebstrap (cached in $tree)" >&2
mkdir -p "$cache"
chmod 0700 "$cache"
# Only trees of this kind and release are replaced ("trixie-<hex>" never matches
# "desktops-trixie-<hex>").
rm -rf "$cache/$name"-[0-9a-f]* "$cache/.$name"-[0-9a-f]*
log=$(mktemp /tmp/dravik-mmdebstrap.XXXXXX)
started=$SECONDS
if ! mmdebstrap --quiet --variant=minbase --include="$(paste -sd, <<<"$packages")" \
  "$release" "$cache/.$name-$key" "$mirror" >"$log" 2>&1; then
  cat "$log" >&2
  rm -rf "$cache/.$name-$key" "$log"
  echo "make_tree: mmdebstrap failed" >&2
  exit 1
fi
rm -f "$log"
mv "$cache/.$name-$key" "$tree"
echo "[$(date -u +%H:%M:%S)] made $tree in $((SECONDS - started)) s" >&2
echo "$tree"
