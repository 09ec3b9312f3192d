#!/usr/bin/env bash
# Builds what the side-by-side benchmark needs, strips the daemon, dravik-session and the probe
# client as a package would ship them, signs the stripped copies with the build's development
# identity (as the build signs them), installs the two clients set-group-ID as the package
# installs dravik-session, and prints one table (bench/signed-path/SignedPathBench.cc).
# Run as root from the repository:
#   bash bench/signed-path/run.sh [build-dir] [-- --messages N --lids N]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
[ "${1:-}" ] && shift
[ "${1:-}" = "--" ] && shift
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target signed_path_bench QuellanSleepService dravik-session \
  QuellanSleepServiceCrashTest dravik-probe-client dravik-codesign

work=$(mktemp -d /tmp/dravik-signed-path-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
codesign="$build/tools/codesign/dravik-codesign"
team=$(cd "$build/dev-identity" && ls -d team-* | head -1)
sign() {  # program identifier
  strip --strip-all -o "$work/$(basename "$1")" "$1"
  "$codesign" sign --cert "$build/dev-identity/$team" --identifier "$2" "$work/$(basename "$1")"
}
sign "$build/bin/QuellanSleepService" dravik.sleep-service
sign "$build/bin/dravik-session" dravik
sign "$build/bin/dravik-probe-client" dravik
# The package installs dravik-session set-group-ID to a group that grants nothing (the
# kernel then keeps its memory closed to its user from its start, and the daemon's check
# before each message can leave out the code-page scan); the probe client that times
# `status` is installed alike. The package's group when there is one, nogroup otherwise.
group=dravik
getent group "$group" >/dev/null || group=nogroup
for client in dravik-session dravik-probe-client; do
  chgrp "$group" "$work/$client"
  chmod 2755 "$work/$client"
done
ls -l "$build/bin/QuellanSleepService" "$work/QuellanSleepService" \
  "$build/bin/dravik-session" "$work/dravik-session" "$work/dravik-probe-client" |
  awk '{print $1, $5, $9}'

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r)"
"$build/bench/signed-path/signed_path_bench" \
  --daemon "$work/QuellanSleepService" --session "$work/dravik-session" \
  --test-daemon "$build/test-bin/QuellanSleepServiceCrashTest" --probe "$work/dravik-probe-client" \
  "$@"
