# Helpers for the system tests' checks (sourced by system_test.sh after the container is up).
#
# The container is entered with nsenter into the namespaces of its PID 1 ($leader); every
# command inside starts with an empty environment and /dev/null as input. The console user
# (uid 1000, $user) runs a small job runner as its seat0 session's process (session-agent.sh):
# a command given to as_console_user runs as a child of that process, so it belongs to the
# session as a desktop program would (logind and polkit see an active local session).

readonly container_path=/usr/sbin:/usr/bin:/sbin:/bin

# Runs a command as root inside the container.
ct() {
  ct_with_input "$@" </dev/null
}

# The same, reading this shell's standard input.
ct_with_input() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid -- \
    /usr/bin/env -i PATH="$container_path" LANG=C.UTF-8 TERM=dumb "$@"
}

# Runs a shell script (one argument, bash syntax) as the console user inside its session and
# waits for it (at most $2 seconds, default 60). Prints its standard output, then its
# standard error; returns its exit status (124 when it did not end in time).
as_console_user() {
  local script=$1 limit=${2:-60} name
  name=$(submit_job "$script")
  await_job "$name" "$limit"
}

# The same without waiting: prints the job's name for await_job.
as_console_user_start() {
  submit_job "$1"
}

submit_job() {
  local name
  name=job-$(date +%s%N)
  # Written aside, then moved: the runner never sees half a job.
  printf '%s\n' "$1" | ct_with_input sh -c "cat >/run/dravik-test/jobs/.$name && mv /run/dravik-test/jobs/.$name /run/dravik-test/jobs/$name.job"
  echo "$name"
}

# Waits for a job (at most $2 seconds), prints its output and returns its exit status.
await_job() {
  local name=$1 limit=${2:-60}
  local deadline=$((SECONDS + limit))
  while ! ct test -e "/run/dravik-test/out/$name.rc"; do
    if ((SECONDS >= deadline)); then
      echo "(job $name still running after ${limit}s)" >&2
      ct cat "/run/dravik-test/out/$name.out" "/run/dravik-test/out/$name.err" 2>/dev/null || true
      return 124
    fi
    sleep 0.2
  done
  ct cat "/run/dravik-test/out/$name.out" "/run/dravik-test/out/$name.err" 2>/dev/null || true
  return "$(ct cat "/run/dravik-test/out/$name.rc")"
}

# Runs a command as the console user outside any session: a transient system service of
# that uid, which logind counts in no session.
as_user_outside_session() {
  ct systemd-run --quiet --wait --pipe --collect --uid=1000 --gid=1000 \
    -p SupplementaryGroups=sudo -E HOME=/home/"$user" -E LANG=C.UTF-8 -- "$@"
}

# The daemon's main pid (0 when it does not run).
daemon_pid() {
  ct systemctl show -p MainPID --value dravik-sleep-service.service
}

# logind's inhibitor locks, one line each: what|who|why|mode|uid|pid.
inhibitors() {
  ct busctl --json=short call org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.login1.Manager ListInhibitors |
    python3 -c '
import json, sys
for row in json.load(sys.stdin)["data"][0]:
    print("|".join(str(v) for v in row))'
}

# The daemon's lock as logind lists it: the "Quellan" block lock held by the daemon's pid.
# Prints its line; fails when there is none.
daemon_lock() {
  local pid
  pid=$(daemon_pid)
  inhibitors | awk -F'|' -v pid="$pid" '$2 == "Quellan" && $4 == "block" && $6 == pid'  | grep .
}

# Waits until the daemon's lock is gone (at most $1 seconds, default 10).
await_no_lock() {
  local deadline=$((SECONDS + ${1:-10}))
  while ((SECONDS < deadline)); do
    inhibitors | awk -F'|' '$2 == "Quellan"' | grep -q . || return 0
    sleep 0.2
  done
  echo "the daemon's lock is still listed:" >&2
  inhibitors >&2
  return 1
}

# Waits until the daemon holds its lock (at most $1 seconds, default 10, or until the job
# named $2 has ended).
await_lock() {
  local deadline=$((SECONDS + ${1:-10}))
  while ((SECONDS < deadline)); do
    daemon_lock >/dev/null && return 0
    [ -n "${2:-}" ] && ct test -e "/run/dravik-test/out/$2.rc" && break
    sleep 0.2
  done
  echo "no lock of the daemon's ($(daemon_pid)) is listed:" >&2
  inhibitors >&2
  return 1
}

# Marks the journal; daemon_journal prints the daemon's lines logged since the last mark.
journal_mark() {
  journal_cursor=$(ct journalctl --no-pager -n 0 --show-cursor -o cat | sed -n 's/^-- cursor: //p')
}
daemon_journal() {
  local args=(--no-pager -o cat -u dravik-sleep-service.service)
  [ -n "${journal_cursor:-}" ] && args+=(--after-cursor "$journal_cursor")
  ct journalctl "${args[@]}"
}

# The session journal is settled when /var/lib/dravik holds no file.
journal_settled() {
  local files
  files=$(ct find /var/lib/dravik -type f 2>/dev/null || true)
  if [ -n "$files" ]; then
    echo "the daemon's journal is not settled: $files" >&2
    return 1
  fi
}

# Waits until the unit is active (at most $1 seconds, default 30).
await_active() {
  local deadline=$((SECONDS + ${1:-30}))
  while ((SECONDS < deadline)); do
    [ "$(ct systemctl is-active dravik-sleep-service.service)" = active ] && return 0
    sleep 0.2
  done
  echo "dravik-sleep-service is $(ct systemctl is-active dravik-sleep-service.service)" >&2
  return 1
}

# Begins a session as the console user in its session and waits for the daemon's lock.
# Sets $session_job (the job whose output is the tool's) and $session_pid (the tool's pid).
# $session_env, when set, is a line of shell run first (the desktop suite's environment).
begin_session() {
  session_job=$(as_console_user_start "${session_env:-}"'
dravik-session --language en begin --quiet-renewals &
echo $! >/run/dravik-test/out/session.pid
wait $!')
  local i
  for ((i = 0; i < 50; i++)); do
    session_pid=$(ct cat /run/dravik-test/out/session.pid 2>/dev/null || true)
    [ -n "$session_pid" ] && break
    sleep 0.2
  done
  ct rm -f /run/dravik-test/out/session.pid
  if ! await_lock 15 "$session_job"; then
    echo "dravik-session begin:" >&2
    ct cat "/run/dravik-test/out/$session_job.out" "/run/dravik-test/out/$session_job.err" >&2 || true
    return 1
  fi
}

# Sends a signal to the session tool (its pid as the container sees it).
signal_session() {
  ct kill -s "$1" "$session_pid"
}

# Fails with a message.
fail() {
  echo "FAILED: $*" >&2
  return 1
}

# Expects $1 (text) to contain $2.
expect_in() {
  if ! grep -qF -- "$2" <<<"$1"; then
    echo "expected to find: $2" >&2
    echo "in: $1" >&2
    return 1
  fi
}

# Expects $1 (text) not to contain $2.
expect_not_in() {
  if grep -qF -- "$2" <<<"$1"; then
    echo "did not expect: $2" >&2
    echo "in: $1" >&2
    return 1
  fi
}

# Ends the console user's sessions and every process of that user (a session's processes
# live in its scope, not in the unit that started it).
close_console_session() {
  local i
  ct systemctl stop dravik-test-console.service 2>/dev/null || true
  ct loginctl terminate-user "$user" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    ct pgrep -u 1000 >/dev/null || break
    sleep 0.1
  done
  ct pkill -KILL -u 1000 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    [ -z "$(ct loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null || true)" ] && break
    sleep 0.1
  done
}

# Opens a fresh seat0 session of the console user: session-agent.sh started with
# PAMName=login, which logind makes seat0's active local session (checked: user 1000, active,
# not remote, class user). A session already open is closed first (a second seat0 session
# would take the seat, and when it ended seat0 would have none). Sets $session.
open_console_session() {
  local i props
  if [ "$(ct systemctl is-active dravik-test-console.service 2>/dev/null || true)" != inactive ]; then
    close_console_session
  fi
  ct systemctl reset-failed dravik-test-console.service 2>/dev/null || true
  ct rm -rf /run/dravik-test/jobs /run/dravik-test/out
  ct install -d -m 0755 /run/dravik-test /run/dravik-test/jobs
  ct install -d -m 0755 -o 1000 -g 1000 /run/dravik-test/out
  ct systemd-run --quiet --unit=dravik-test-console --uid=1000 --gid=1000 -p PAMName=login \
    -E XDG_SEAT=seat0 -E XDG_SESSION_CLASS=user -E XDG_SESSION_TYPE="${console_session_type:-wayland}" \
    -E LANG=C.UTF-8 /bin/bash /opt/dravik-test/session-agent.sh
  session=""
  for ((i = 0; i < 100; i++)); do
    session=$(ct loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null || true)
    [ -n "$session" ] && break
    sleep 0.1
  done
  [ -n "$session" ] || { echo "system_test: seat0 has no active session" >&2; return 1; }
  props=$(ct loginctl show-session "$session" -p User -p Active -p Remote -p Class)
  for want in User=1000 Active=yes Remote=no Class=user; do
    grep -qx "$want" <<<"$props" || { echo "system_test: session $session: $props" >&2; return 1; }
  done
}
