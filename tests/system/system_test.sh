#!/usr/bin/env bash
# The system tests: the Debian package installed on a Debian release booted with systemd as
# PID 1 under systemd-nspawn, with the real logind, polkit and system bus, and checked there
# (checks.sh). docs/system-tests.md says what they cover.
#
#   system_test.sh RELEASE SOURCE_DIR BUILD_DIR [CHECK...]
#
#   RELEASE     bookworm (Debian 12: this machine's own root, through an overlay) or trixie
#               (Debian 13: a tree made by mmdebstrap, kept in $DRAVIK_SYSTEM_TEST_CACHE,
#               default /var/cache/dravik-system-tests, keyed by its package list)
#   SOURCE_DIR  the repository (scripts/package.sh)
#   BUILD_DIR   a normal build tree with the package's programs built
#   CHECK...    only these checks (names of checks.sh's check_* functions, without the
#               prefix); default: all, in checks.sh's order
#
# Environment: DRAVIK_SYSTEM_TEST_MIRROR (default http://deb.debian.org/debian) for
# mmdebstrap; DRAVIK_SYSTEM_TEST_KEEP=1 keeps the container's console log and work folder;
# DRAVIK_SYSTEM_TEST_TRACE=1 traces each check (set -x); DRAVIK_SYSTEM_TEST_PAUSE=1 stops
# before the checks, with the container up, until a file it names is removed.
#
# Exits 0 when every check passed, 1 when one failed, 77 (CTest's skip) with the reason
# printed when this machine cannot boot a container. Nothing it does reaches the host's
# systemd, logind or power state: the container has its own network namespace, its /sys is
# read-only (checked before the package is installed), and its suspend units are stand-ins
# that only record. Mounts live in a mount namespace of its own; the container's processes
# in a cgroup folder of its own, emptied and removed at the end, as is the work folder.
set -euo pipefail

skip() {
  echo "SKIPPED: $*"
  exit 77
}

if [ "${1:-}" != --inside ]; then
  suite=plain
  if [ "${1:-}" = --desktops ]; then
    suite=desktops
    shift
  fi
  (($# >= 3)) || {
    echo "usage: system_test.sh [--desktops] bookworm|trixie SOURCE_DIR BUILD_DIR [CHECK...]" >&2
    exit 2
  }
  release=$1
  case "$release" in
  bookworm | trixie) ;;
  *)
    echo "system_test: unknown release '$release' (bookworm or trixie)" >&2
    exit 2
    ;;
  esac
  source_dir=$(cd "$2" && pwd)
  build_dir=$(cd "$3" && pwd)

  # What booting a container takes; without it the tests are skipped, never passed.
  [ "$(id -u)" -eq 0 ] || skip "the system tests boot a container and need root"
  for tool in systemd-nspawn nsenter unshare mount python3 cpack dpkg-deb; do
    command -v "$tool" >/dev/null 2>&1 ||
      skip "$tool is missing (scripts/setup.sh installs what the system tests need)"
  done
  [ -x "$build_dir/tools/codesign/dravik-codesign" ] ||
    skip "$build_dir has no dravik-codesign: build the tree first"
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
    skip "the kernel has no overlay file system"
  # A cgroup folder of our own in each hierarchy systemd uses: the named systemd v1 one and
  # the unified one of a hybrid layout, or the root of a unified-only one.
  cgroup_name=dravik-system-test-$suite-$release-$$
  cgroups=()
  if [ -d /sys/fs/cgroup/systemd ] && [ -d /sys/fs/cgroup/unified ]; then
    cgroups=(/sys/fs/cgroup/systemd/"$cgroup_name" /sys/fs/cgroup/unified/"$cgroup_name")
  elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    cgroups=(/sys/fs/cgroup/"$cgroup_name")
  else
    skip "no cgroup hierarchy for systemd (neither hybrid nor unified) under /sys/fs/cgroup"
  fi
  if [ "$release" = trixie ] || [ "$suite" = desktops ]; then
    command -v mmdebstrap >/dev/null 2>&1 ||
      skip "mmdebstrap is missing (scripts/setup.sh installs it)"
  fi

  work=$(mktemp -d /tmp/dravik-system-test.XXXXXX)
  chmod 0700 "$work"

  # Everything left behind is undone here, whatever happened inside: the container's
  # processes (the whole cgroup folder, killed and waited for), the folders, the work folder.
  cleanup() {
    local rc=$? cg pid i
    for ((i = 0; i < 50; i++)); do
      local left=""
      for cg in "${cgroups[@]}"; do
        [ -d "$cg" ] || continue
        while IFS= read -r pid; do
          [ -n "$pid" ] && left+=" $pid"
        done < <(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)
      done
      [ -z "$left" ] && break
      # shellcheck disable=SC2086
      kill -KILL $left 2>/dev/null || true
      sleep 0.1
    done
    for cg in "${cgroups[@]}"; do
      [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
      [ -d "$cg" ] && echo "system_test: could not remove $cg" >&2
    done
    if [ "${DRAVIK_SYSTEM_TEST_KEEP:-}" = 1 ]; then
      echo "system_test: kept $work"
    else
      rm -rf "$work"
    fi
    exit "$rc"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  for cg in "${cgroups[@]}"; do
    mkdir "$cg" 2>/dev/null || skip "cannot make the cgroup folder $cg"
  done

  export DRAVIK_SYSTEM_TEST_CGROUPS="${cgroups[*]}"
  # A mount namespace of its own: the overlay and the tmpfs vanish with it.
  # In the background, so that a signal reaches the inner run at once (bash runs a trap only
  # once the command in the foreground ends).
  unshare --mount --propagation private -- bash "$0" --inside "$suite" "$release" "$source_dir" \
    "$build_dir" "$work" "${@:4}" &
  inner=$!
  trap 'kill -TERM "$inner" 2>/dev/null' INT TERM
  rc=0
  while :; do
    wait "$inner" && rc=0 || rc=$?
    kill -0 "$inner" 2>/dev/null || break
  done
  exit "$rc"
fi

# ---- inside the private mount namespace ----
shift
suite=$1
shift
release=$1
source_dir=$2
build_dir=$3
work=$4
shift 4
read -r -a cgroups <<<"$DRAVIK_SYSTEM_TEST_CGROUPS"
here=$source_dir/tests/system
readonly user=tester
# The console user's password: made up for this run, never stored outside the container.
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
readonly password

log() { echo "[$(date -u +%H:%M:%S)] $*"; }

# Stops the container: a poweroff through its systemd, then whatever is left is killed by
# the outer cleanup (the cgroup folder).
nspawn_pid=""
stop_container() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 100; i++)); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  umount -R "$work/mnt" 2>/dev/null || true
}
trap stop_container EXIT
# A check runs in the background (check_pid): a signal stops the container at once, which
# ends every command the check waits for.
check_pid=""
interrupted() {
  echo "system_test: interrupted" >&2
  stop_container
  [ -n "$check_pid" ] && kill -KILL "$check_pid" 2>/dev/null
  exit 130
}
trap interrupted INT TERM

# ---- the package ----
log "building the package from $build_dir"
mkdir -p "$work/identity" "$work/out"
"$build_dir/tools/codesign/dravik-codesign" dev-identity --dir "$work/identity" \
  --team Q7TX2KM9RZ >/dev/null
deb=$(bash "$source_dir/scripts/package.sh" --identity "$work/identity" --build "$build_dir" \
  --out "$work/out" --no-build)
rm -rf "$work/identity"

# ---- the root ----
mkdir -p "$work/mnt"
mount -t tmpfs -o mode=0700 dravik-system-test "$work/mnt"
# The tmpfs on /run keeps nspawn's own runtime files in this namespace.
mount -t tmpfs -o mode=0755 dravik-system-test-run /run
mkdir -p "$work/mnt/upper" "$work/mnt/work" "$work/mnt/root"

case "$suite/$release" in
plain/bookworm)
  lower=/
  ;;
*)
  # A tree made by mmdebstrap (make_tree.sh) holds what the package pulls in, so it installs
  # without a network; the desktop suite's holds every desktop's power manager too.
  rc=0
  lower=$(bash "$here/make_tree.sh" "$suite" "$release" "$deb") || rc=$?
  if ((rc != 0)); then
    [ "$rc" = 77 ] && echo "$lower"
    exit "$rc"
  fi
  ;;
esac
root=$work/mnt/root
mount -t overlay dravik-system-test-root \
  -o "lowerdir=$lower,upperdir=$work/mnt/upper,workdir=$work/mnt/work" "$root"

log "preparing the $release root"
# shellcheck source=tests/system/prepare_root.sh
source "$here/prepare_root.sh"
prepare_root "$root" "$deb" "$password"
if [ "$suite" = desktops ]; then
  # shellcheck source=tests/system/desktops.sh
  source "$here/desktops.sh"
  prepare_desktops "$root"
fi

# ---- boot ----
log "booting $release"
nspawn_env=()
[ "$release" = trixie ] && nspawn_env=(SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1)
nspawn_args=()
[ "$suite" = desktops ] && nspawn_args=("$(desktop_nspawn_args "$root")")
(
  for cg in "${cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
  exec env "${nspawn_env[@]}" systemd-nspawn --quiet --directory="$root" --boot \
    --private-network --register=no --keep-unit --console=read-only \
    --capability=CAP_CHECKPOINT_RESTORE --machine="dravik-$release-$$" "${nspawn_args[@]}"
) >"$work/console.log" 2>&1 </dev/null &
nspawn_pid=$!

# The container's PID 1: the process of our cgroup folder that is pid 1 in its namespace.
leader=""
for ((i = 0; i < 300; i++)); do
  while IFS= read -r pid; do
    ns=$(awk '/^NSpid:/ { print NF, $NF }' "/proc/$pid/status" 2>/dev/null || true)
    if [ "${ns#* }" = 1 ] && [ "${ns%% *}" -ge 3 ]; then leader=$pid; fi
  done < <(find "${cgroups[0]}" -name cgroup.procs -exec cat {} + 2>/dev/null)
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$leader" ]; then
  cat "$work/console.log" >&2
  echo "system_test: the container did not start" >&2
  exit 1
fi

# shellcheck source=tests/system/lib.sh
source "$here/lib.sh"

# Before anything could suspend: the container must not reach the host's power state. (The
# desktop suite's /sys/power is a plain folder of the overlay's, never sysfs.)
if ! ct findmnt -n -o OPTIONS /sys | grep -qE '(^|,)ro(,|$)' ||
  { ct test -w /sys/power/state && [ "$(ct stat -f -c %T /sys/power/state)" = sysfs ]; } ||
  { [ "$suite" = desktops ] && [ "$(ct stat -f -c %T /sys/power/state)" = sysfs ]; }; then
  echo "system_test: /sys is writable inside the container; stopping before anything runs" >&2
  exit 1
fi

for ((i = 0; i < 300; i++)); do
  ct test -S /run/systemd/private && break
  sleep 0.1
done
state=$(ct timeout 90 systemctl is-system-running --wait || true)
case "$state" in
running) ;;
degraded)
  log "booted (degraded: $(ct systemctl --failed --no-legend --plain | awk '{print $1}' | paste -sd' '))"
  ;;
starting | initializing)
  # A unit of the host's that waits for what a container lacks (a cloud agent, a network)
  # need not stop the checks: logind and the bus are what they use.
  if [ "$(ct systemctl is-active systemd-logind.service dbus.socket | sort -u)" != active ]; then
    cat "$work/console.log" >&2
    echo "system_test: the container did not boot ($state)" >&2
    exit 1
  fi
  log "booted (still $state: $(ct systemctl list-jobs --no-legend --plain | awk '{print $2}' | paste -sd' '))"
  ;;
*)
  cat "$work/console.log" >&2
  echo "system_test: the container did not boot ($state)" >&2
  exit 1
  ;;
esac
# Every unit that would sleep is the stand-in that only records.
for unit in systemd-suspend systemd-hibernate systemd-hybrid-sleep systemd-suspend-then-hibernate; do
  ct systemctl cat "$unit.service" 2>/dev/null | grep -q 'never sleeps' ||
    { echo "system_test: $unit.service is not the stand-in" >&2; exit 1; }
done
can_suspend=$(ct busctl call org.freedesktop.login1 /org/freedesktop/login1 \
  org.freedesktop.login1.Manager CanSuspend 2>&1 | cut -d' ' -f2- || true)
log "logind's CanSuspend: ${can_suspend:-no answer}"
ct test -d /sys/class/power_supply/BAT0 &&
  { echo "system_test: the container sees a battery of the host's" >&2; exit 1; }

log "console user $user (uid 1000) in a seat0 session"
open_console_session

# A developer's look inside: the container waits, with the console user's session, until
# the named file is removed (enter it with nsenter --target PID --all).
if [ "${DRAVIK_SYSTEM_TEST_PAUSE:-}" = 1 ]; then
  touch "$work/paused"
  log "paused: container PID 1 is $leader; rm $work/paused to go on"
  while [ -e "$work/paused" ]; do sleep 1; done
fi

# ---- the checks ----
# shellcheck source=tests/system/checks.sh
source "$here/checks.sh"
# The desktop suite runs its own checks (desktops.sh) with the same helpers and baseline.
[ "$suite" = desktops ] && all_checks=("${desktop_checks[@]}")
if (($#)); then
  selected=("$@")
else
  selected=("${all_checks[@]}")
fi
failed=()
# Every check but the first of all starts from the package installed and running.
[ "${selected[0]}" = installed_and_ready ] || restore_baseline >/dev/null
for name in "${selected[@]}"; do
  declare -F "check_$name" >/dev/null || { echo "system_test: no check '$name'" >&2; exit 2; }
  log "check $name"
  journal_mark
  # A subshell with errexit of its own: the first failing command fails the check.
  (
    set -e
    [ "${DRAVIK_SYSTEM_TEST_TRACE:-}" = 1 ] && set -x
    "check_$name"
  ) &
  check_pid=$!
  wait "$check_pid" && rc=0 || rc=$?
  check_pid=""
  if ((rc == 0)); then
    log "  passed $name"
  else
    log "  FAILED $name"
    echo "---- the daemon's journal during $name ----"
    daemon_journal | tail -n 40 || true
    failed+=("$name")
  fi
  restore_baseline || { log "could not restore the baseline after $name"; failed+=("(baseline)"); break; }
done
ct test -e /var/log/dravik-test-sleeps && log "recorded sleeps: $(ct cat /var/log/dravik-test-sleeps | paste -sd' ')"
if ((${#failed[@]})); then
  log "$release: ${#failed[@]} check(s) failed: ${failed[*]}"
  exit 1
fi
log "$release: every check passed"
