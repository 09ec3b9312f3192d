#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo, the screenshots, the
# Debian package (scripts/package.sh) and the system tests (tests/system: a container booted
# from this machine's root, so polkit must be installed here too) need.
# Safe to run again: packages already present are skipped, and apt is only called when
# something is missing. Needs root (CI and the developer machines run as root).
# The desktops' own settings tools (xfconf-query, kreadconfig5/kwriteconfig5, gsettings with
# dconf and MATE's power manager schema) are for dravik-session's desktop lid tests; Cinnamon's
# schema comes only with its whole settings daemon (34 packages), so its case is skipped here.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libasio-dev libsodium-dev
  qt6-base-dev qt6-svg-dev libgl-dev fonts-wqy-microhei xvfb xauth
  clang libclang-rt-14-dev libsystemd-dev dbus python3-dbusmock
  systemd dpkg-dev file groff-base desktop-file-utils lintian
  systemd-container mmdebstrap polkitd pkexec procps
  xfconf libxfconf-0-3 libkf5config-bin mate-power-manager-common
  dconf-gsettings-backend dconf-service libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: root is needed to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
