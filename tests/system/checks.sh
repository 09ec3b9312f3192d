# The system tests' checks (sourced by system_test.sh once the container runs; helpers in
# lib.sh). Each check_<name> is one behaviour, run in a subshell with errexit: the first
# failing command fails it. Each starts from the baseline (restore_baseline): the package
# installed, its unit enabled and active, no session, no lock of the daemon's. A new check is
# a function here and a name in all_checks.

all_checks=(
  installed_and_ready
  hardening_in_force
  lock_for_a_begun_session
  session_locked_when_the_lid_closes
  session_ends_with_its_client
  daemon_killed_mid_session
  stop_mid_session
  companion_status
  companion_as_root
  companion_through_polkit
  reinstall_mid_session
  remove_mid_session
  purge_mid_session
)

readonly deb_in_container=/opt/dravik-test/dravik.deb
readonly unit=dravik-sleep-service.service

apt_get() {
  ct env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0 "$@"
}

package_installed() {
  [ "$(ct dpkg-query -W -f='${Status}' dravik 2>/dev/null || true)" = "install ok installed" ]
}

# The package installed, its unit enabled and active, no session tool left, no lock.
restore_baseline() {
  ct pkill -KILL -u 1000 -x dravik-session 2>/dev/null || true
  ct pkill -KILL -u 1000 -x quellan-compat-cli 2>/dev/null || true
  ct pkill -KILL -u 1000 -x pkttyagent 2>/dev/null || true
  package_installed || apt_get install "$deb_in_container" >/dev/null
  [ "$(ct systemctl is-enabled "$unit" 2>/dev/null || true)" = enabled ] ||
    ct systemctl enable --quiet "$unit"
  [ "$(ct systemctl is-active "$unit" 2>/dev/null || true)" = active ] ||
    ct systemctl restart "$unit"
  await_active 30 && await_no_lock 10
}

# Ends the session tool with $1 (a signal) and waits for it; the daemon's lock must go and
# its journal settle.
end_session_with() {
  signal_session "$1"
  await_job "$session_job" 30 >/dev/null || true
  await_no_lock 10
  journal_settled
}

check_installed_and_ready() {
  apt_get install "$deb_in_container"
  package_installed
  [ "$(ct systemctl is-enabled "$unit")" = enabled ]
  await_active 30
  local props
  props=$(ct systemctl show "$unit" -p Type -p ActiveState -p SubState -p NRestarts)
  # Type=notify: systemd counts the unit active only once the daemon said READY=1.
  for want in Type=notify ActiveState=active SubState=running NRestarts=0; do
    expect_in "$props" "$want"
  done
  ct sh -c 'for s in /run/dravik/*.sock; do test -S "$s" && exit 0; done; ls -l /run/dravik; exit 1'
  # dravik-session set-group-ID to the system group dravik, through dpkg's statoverride.
  [ "$(ct stat -c '%A %U %G' /usr/bin/dravik-session)" = "-rwxr-sr-x root dravik" ] ||
    fail "dravik-session is $(ct stat -c '%A %U %G' /usr/bin/dravik-session)"
  local status
  status=$(as_console_user 'dravik-session --language en status')
  echo "$status"
}

check_hardening_in_force() {
  local pid status
  pid=$(daemon_pid)
  ((pid > 0))
  status=$(ct cat "/proc/$pid/status")
  # CAP_SYS_PTRACE (19) and CAP_CHECKPOINT_RESTORE (40), nothing else.
  local caps=0000010000080000
  for want in "CapPrm:	$caps" "CapEff:	$caps" "CapBnd:	$caps" "CapAmb:	0000000000000000" \
    "NoNewPrivs:	1" "Seccomp:	2"; do
    expect_in "$status" "$want"
  done
  # The inheritable set is 0 under systemd 252 and the bounding set under 257: never more
  # (and, without ambient capabilities, it grants nothing across an exec).
  local inheritable
  inheritable=$(awk '/^CapInh:/ { print $2 }' <<<"$status")
  (((0x$inheritable & ~0x$caps) == 0)) || fail "CapInh $inheritable"
  # The readings of the unit's drop-in are the daemon's alone.
  [ "$(ct nsenter --target "$pid" --mount cat /sys/class/power_supply/BAT0/capacity)" = 80 ]
  if ct test -e /sys/class/power_supply/BAT0; then fail "the container sees the daemon's readings"; fi
  # ProtectSystem=strict: only its own directories are writable.
  ct nsenter --target "$pid" --mount findmnt -n -o OPTIONS --target /usr | grep -qE '(^|,)ro(,|$)'
}

check_lock_for_a_begun_session() {
  begin_session
  local line what who why mode uid pid
  line=$(daemon_lock)
  IFS='|' read -r what who why mode uid pid <<<"$line"
  [ "$what" = sleep:idle:handle-lid-switch ] || fail "lock for '$what'"
  [ "$who" = Quellan ] && [ "$mode" = block ] && [ "$uid" = 0 ] || fail "lock: $line"
  [ "$pid" = "$(daemon_pid)" ] || fail "lock held by $pid, not the daemon"
  [ -n "$why" ]
  # The journal records the running session until it ends.
  [ -n "$(ct find /var/lib/dravik -type f)" ] || fail "no journal while a session runs"
  end_session_with TERM
}

# UPower's lid, from a stand-in on the container's system bus (python3-dbusmock's upower
# template; the real upower is masked and has no lid here): the daemon reads the lid as closed
# when logind or UPower says so. Started on first use, with the lid open and a charged
# battery; stop_upower_stand_in stops it.
upower_stand_in() {
  if [ "$(ct systemctl is-active dravik-test-upower.service || true)" != active ]; then
    ct systemd-run --quiet --collect --unit=dravik-test-upower -p Type=dbus \
      -p BusName=org.freedesktop.UPower /usr/bin/python3 -m dbusmock --system -t upower
    ct busctl call org.freedesktop.UPower /org/freedesktop/UPower/devices/DisplayDevice \
      org.freedesktop.DBus.Mock UpdateProperties 'sa{sv}' org.freedesktop.UPower.Device 4 \
      IsPresent b true State u 1 Percentage d 80 Type u 2
  fi
}
set_upower_lid() {
  ct busctl call org.freedesktop.UPower /org/freedesktop/UPower org.freedesktop.DBus.Mock \
    UpdateProperties 'sa{sv}' org.freedesktop.UPower 2 LidIsPresent b true LidIsClosed b "$1"
}
stop_upower_stand_in() {
  ct systemctl stop dravik-test-upower.service 2>/dev/null || true
}

# The lid closed during a session: the daemon keeps its lock and locks the console user's
# session through logind, once for the closing (logind's Lock signal on the session's object);
# the lid opened again ends the session.
check_session_locked_when_the_lid_closes() {
  upower_stand_in
  set_upower_lid false
  local session path monitor rc=0
  session=$(ct busctl get-property org.freedesktop.login1 /org/freedesktop/login1/seat/seat0 \
    org.freedesktop.login1.Seat ActiveSession)
  path=$(awk '{ gsub(/"/, ""); print $3 }' <<<"$session")
  [ -n "$path" ] && [ "$path" != / ] || fail "seat0 has no active session: $session"
  ct rm -f /run/dravik-test/out/lock-signals
  monitor=$(ct sh -c "dbus-monitor --system \"type='signal',interface='org.freedesktop.login1.Session',member='Lock'\" \
    >/run/dravik-test/out/lock-signals 2>&1 & echo \$!")
  journal_mark
  begin_session
  # The body returns at its first failure (errexit does not hold in a function run in an
  # || list); the stand-in and the monitor go either way.
  lid_closed_in_a_session "$path" || rc=$?
  ct kill "$monitor" 2>/dev/null || true
  set_upower_lid false >/dev/null 2>&1 || true
  stop_upower_stand_in
  await_job "$session_job" 30 >/dev/null || true
  return "$rc"
}

lid_closed_in_a_session() {
  local path=$1 deadline=$((SECONDS + 15))
  set_upower_lid true || return 1
  until daemon_journal | grep -qF "Console session locked"; do
    ((SECONDS < deadline)) || { fail "the daemon did not lock the session"; return 1; }
    sleep 0.2
  done
  until ct grep -qF "path=$path;" /run/dravik-test/out/lock-signals; do
    ((SECONDS < deadline)) || { fail "no Lock signal on $path: $(ct cat /run/dravik-test/out/lock-signals)"; return 1; }
    sleep 0.2
  done
  # Still once after two more ticks, with the lid closed and the daemon's lock held.
  sleep 2.5
  daemon_lock >/dev/null || { fail "the lock went while the lid was closed"; return 1; }
  [ "$(daemon_journal | grep -cF "Console session locked")" = 1 ] ||
    { fail "the session was not locked once"; return 1; }
  [ "$(ct grep -cF "member=Lock" /run/dravik-test/out/lock-signals)" = 1 ] ||
    { fail "not one Lock signal: $(ct cat /run/dravik-test/out/lock-signals)"; return 1; }
  set_upower_lid false || return 1
  await_no_lock 10 || return 1
  journal_settled || return 1
  expect_in "$(daemon_journal)" "Session ended: lid reopened"
}

# Every way the client can leave: each must end the session, release the lock and settle the
# journal, with the daemon still running (the same process).
check_session_ends_with_its_client() {
  local way before failures=0
  for way in INT TERM KILL renewals; do
    before=$(daemon_pid)
    if [ "$way" = renewals ]; then
      # The tool stops renewing after one renewal (5 s) and ends the session itself.
      session_job=$(as_console_user_start 'exec dravik-session --language en begin --renewals 1 --quiet-renewals')
      await_lock 15
      await_job "$session_job" 30 >/dev/null || true
      await_no_lock 10 && journal_settled || { echo "way out: $way" >&2; failures=$((failures + 1)); }
    else
      begin_session
      end_session_with "$way" || { echo "way out: $way" >&2; failures=$((failures + 1)); }
    fi
    [ "$(daemon_pid)" = "$before" ] || { echo "the daemon restarted after $way" >&2; failures=$((failures + 1)); }
  done
  ((failures == 0))
}

check_daemon_killed_mid_session() {
  begin_session
  local old new deadline
  old=$(daemon_pid)
  ct kill -KILL "$old"
  # The kernel drops the lock with the process; systemd restarts the daemon (on-failure).
  deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    new=$(daemon_pid)
    [ "$new" != "$old" ] && [ "$new" != 0 ] && [ "$(ct systemctl is-active "$unit")" = active ] && break
    sleep 0.2
  done
  [ "$new" != "$old" ] && [ "$new" != 0 ] || fail "systemd did not restart the daemon"
  await_no_lock 10
  journal_settled
  local rc=0
  await_job "$session_job" 30 >/dev/null || rc=$?
  ((rc != 0 && rc != 124)) || fail "the session tool ended with $rc after the daemon died"
  # The new daemon serves sessions.
  begin_session
  end_session_with TERM
}

check_stop_mid_session() {
  begin_session
  ct systemctl stop "$unit"
  [ "$(ct systemctl is-active "$unit" || true)" = inactive ]
  await_no_lock 10
  journal_settled
  # SIGTERM is a clean stop: the daemon exits 0.
  local props
  props=$(ct systemctl show "$unit" -p Result -p ExecMainStatus)
  expect_in "$props" Result=success
  expect_in "$props" ExecMainStatus=0
  await_job "$session_job" 30 >/dev/null || true
  ct systemctl start "$unit"
  begin_session
  end_session_with TERM
}

# Runs quellan-compat-cli ACTION as the console user with a polkit agent (AGENT: answer, the
# right password; wrong, a wrong one at every prompt; cancel, the agent goes away at the
# prompt; none, no agent). The program starts stopped, the agent registers for its pid (pkttyagent --process,
# run as the user on a terminal of its own, through script), then the program runs. The
# script is bash for the job runner or systemd-run.
companion_script() {
  printf 'ACTION=%q AGENT=%q PASSWORD=%q\n' "$1" "$2" "$password"
  cat <<'EOF'
bash -c 'kill -STOP $$; exec /usr/bin/quellan-compat-cli "$1"' companion "$ACTION" &
cli=$!
for ((i = 0; i < 200; i++)); do
  [ "$(cut -d' ' -f3 "/proc/$cli/stat" 2>/dev/null)" = T ] && break
  sleep 0.05
done
agent=""
if [ "$AGENT" != none ]; then
  dir=$(mktemp -d)
  mkfifo "$dir/registered"
  feed() {
    local sent=0 prompts
    while [ ! -e "$dir/done" ]; do
      prompts=$(grep -c Password "$dir/tty" 2>/dev/null || true)
      if ((prompts > sent)); then
        sent=$prompts
        case "$AGENT" in
        answer) printf '%s\n' "$PASSWORD" ;;
        wrong) printf '%s\n' "wrong-$PASSWORD" ;;
        cancel) pkill -TERM -u "$(id -u)" -x pkttyagent ;;
        esac
      fi
      sleep 0.1
    done
  }
  feed | script -qfec "exec pkttyagent --process $cli --notify-fd 3 3>$dir/registered" \
    "$dir/tty" >/dev/null 2>&1 &
  agent=$!
  read -r _ <"$dir/registered" || true
fi
kill -CONT "$cli"
wait "$cli"
rc=$?
if [ -n "$agent" ]; then
  touch "$dir/done"
  kill "$agent" 2>/dev/null
  wait 2>/dev/null
  sed 's/^/agent: /' "$dir/tty" >&2
  rm -rf "$dir"
fi
exit "$rc"
EOF
}

# The companion's status action: "status" where its usage names one, else "refresh".
companion_status_action() {
  if ct quellan-compat-cli 2>&1 | grep -q '[ |]status'; then echo status; else echo refresh; fi
}

check_companion_status() {
  local out
  out=$(as_console_user "exec quellan-compat-cli $(companion_status_action)")
  expect_in "$out" "state: enabled"
  expect_in "$out" "ready: true"
}

# Run as root, the companion reports the unit's real state from systemd.
check_companion_as_root() {
  local out real failures=0
  out=$(ct quellan-compat-cli "$(companion_status_action)") || true
  expect_in "$out" "state: enabled" || failures=$((failures + 1))
  out=$(ct quellan-compat-cli remove) || true
  real=$(ct systemctl is-enabled "$unit" || true)
  case "$real" in
  enabled) expect_in "$out" "state: enabled" || failures=$((failures + 1)) ;;
  *) expect_in "$out" "state: notRegistered" || failures=$((failures + 1)) ;;
  esac
  ((failures == 0))
}

# Install and removal through the real polkit, as the console user inside its session and
# from outside any session, with an agent that answers, one that refuses and none. A row:
# where action agent before after status, where "after" is the unit's state that must
# follow (enabled: enabled and active; disabled: neither) and status the exit status
# (0, fail = not 0, any). A refused removal leaves the daemon serving sessions.
check_companion_through_polkit() {
  local rows=(
    "session remove wrong enabled enabled fail"
    "session remove cancel enabled enabled fail"
    "session remove none enabled enabled fail"
    "session remove answer enabled disabled 0"
    "session install wrong disabled disabled any"
    "session install none disabled disabled any"
    "session install answer disabled enabled 0"
    "outside remove wrong enabled enabled fail"
    "outside remove answer enabled disabled 0"
    "outside install none disabled disabled any"
    "outside install answer disabled enabled 0"
  )
  local row where action agent before after status out rc failures=0 problem
  for row in "${rows[@]}"; do
    read -r where action agent before after status <<<"$row"
    if [ "$before" = enabled ]; then
      ct systemctl enable --now --quiet "$unit"
      await_active 30
    else
      ct systemctl disable --now --quiet "$unit"
    fi
    rc=0
    if [ "$where" = session ]; then
      out=$(as_console_user "$(companion_script "$action" "$agent")" 150) || rc=$?
    else
      companion_script "$action" "$agent" | ct_with_input sh -c 'cat >/run/dravik-test/outside.sh'
      out=$(as_user_outside_session bash /run/dravik-test/outside.sh 2>&1) || rc=$?
    fi
    problem=""
    case "$status" in
    0) ((rc == 0)) || problem+=" exit $rc;" ;;
    fail)
      # The unit's state may be shown as it is (a refused removal leaves it enabled), but
      # never as a success, and the refusal is what the message says.
      ((rc != 0)) || problem+=" exit 0;"
      for claim in "ready: true" "兼容组件已就绪"; do
        if grep -qF "$claim" <<<"$out"; then problem+=" printed '$claim';"; fi
      done
      grep -qE '^message: .*(authoris|not permitted|denied|refused)' <<<"$out" ||
        problem+=" no refusal in the message;"
      ;;
    esac
    local enabled active
    enabled=$(ct systemctl is-enabled "$unit" || true)
    active=$(ct systemctl is-active "$unit" || true)
    if [ "$after" = enabled ]; then
      [ "$enabled" = enabled ] && [ "$active" = active ] || problem+=" unit $enabled/$active;"
      if [ "$action" = remove ]; then
        # The refused removal left the daemon serving sessions.
        (begin_session && end_session_with TERM) >/dev/null 2>&1 ||
          problem+=" no session after the refusal;"
      fi
    else
      [ "$enabled" != enabled ] && [ "$active" != active ] || problem+=" unit $enabled/$active;"
    fi
    if [ -n "$problem" ]; then
      echo "case '$row':$problem" >&2
      sed 's/^/  | /' <<<"$out" >&2
      failures=$((failures + 1))
    else
      echo "case '$row': ok"
    fi
  done
  ((failures == 0))
}

check_reinstall_mid_session() {
  begin_session
  local old
  old=$(daemon_pid)
  apt_get install --reinstall "$deb_in_container"
  await_no_lock 10
  journal_settled
  await_active 30
  [ "$(ct systemctl is-enabled "$unit")" = enabled ]
  [ "$(daemon_pid)" != "$old" ] || fail "the daemon was not restarted"
  await_job "$session_job" 30 >/dev/null || true
  # The new daemon serves sessions.
  begin_session
  end_session_with TERM
}

check_remove_mid_session() {
  begin_session
  apt_get remove dravik
  await_no_lock 10
  journal_settled
  [ "$(ct systemctl is-active "$unit" || true)" != active ]
  if ct test -e /usr/libexec/dravik/QuellanSleepService; then fail "the daemon is left"; fi
  await_job "$session_job" 30 >/dev/null || true
}

check_purge_mid_session() {
  begin_session
  apt_get purge dravik
  await_no_lock 10
  [ "$(ct systemctl is-active "$unit" || true)" != active ]
  if ct test -e /var/lib/dravik; then fail "/var/lib/dravik is left after purge"; fi
  if ct dpkg-statoverride --list /usr/bin/dravik-session; then
    fail "dravik-session's statoverride is left after purge"
  fi
  if ct test -e "/usr/lib/systemd/system/$unit"; then fail "the unit is left after purge"; fi
  [ -z "$(ct dpkg-query -W -f='${Status}' dravik 2>/dev/null | grep -v 'not-installed' || true)" ] ||
    fail "dpkg still knows dravik: $(ct dpkg-query -W -f='${Status}' dravik)"
  await_job "$session_job" 30 >/dev/null || true
}
