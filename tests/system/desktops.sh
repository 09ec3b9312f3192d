# The desktop suite of the system tests (sourced by system_test.sh --desktops; helpers in
# lib.sh and checks.sh): each laptop power manager Debian ships, run as the console user in a
# fresh seat0 session of its own under dbus-run-session on Xvfb, with the lid action it ships
# by default for a laptop, a mocked UPower lid on the container's real system bus, and the
# real logind and polkit. For each manager, one check runs four steps and prints one result
# row:
#
#   a  the lid closes, no session: the machine suspends (one sleep recorded)
#   b  the lid closes during a session (dravik-session begin): no suspend, no polkit check
#      of an ignore-inhibit or pkexec action, no pm-utils suspend
#   c  the session ends with the lid still closed (the client ends it: SIGINT to the tool):
#      exactly one suspend
#   d  the lid reopens during a session: the session ends; the next closing suspends as in a
#
# The container has no lid device: logind's LidClosed is always false and logind never acts
# on a lid by itself. Where logind owns the lid (GNOME) a suspend cannot be seen; the check
# reads the proxy instead: no handle-lid-switch block lock but the daemon's while the session
# runs and none after it, so logind would act.
#
# Recording: the systemd sleep units are stand-ins (prepare_root.sh) that append to
# /var/log/dravik-test-sleeps, and so are pm-suspend, pm-hibernate and pm-suspend-hybrid (the
# path xfce4-pm-helper and the older managers take past logind); logind reads a plain
# /sys/power of its own (so it answers CanSuspend and runs the stand-in); a polkit rule logs
# every action polkit is asked about with its subject; pkttyagent, run as the user for the
# manager's process and answering nothing, records any prompt.

# Plasma's major version on each release (PowerDevil 5.27 on Debian 12, 6.3 on Debian 13).
kde_version=5
[ "$release" = trixie ] && kde_version=6

desktop_checks=(desktop_kde desktop_gnome desktop_xfce desktop_cinnamon desktop_mate)

readonly sleeps_file=/var/log/dravik-test-sleeps
# How long a step waits for a manager to act on the lid (each waits the whole time, so a
# second suspend is seen too).
readonly desktop_settle=${DRAVIK_DESKTOP_SETTLE:-8}

# Adds what the desktop checks need to a prepared root (its upper layer only).
prepare_desktops() {
  local root=$1 tool

  # pm-utils' programs, which xfce4-pm-helper and older managers run to suspend without
  # logind: stand-ins that only record.
  for tool in pm-suspend pm-hibernate pm-suspend-hybrid; do
    printf '#!/bin/sh\n# Stand-in: records the request, never sleeps.\necho %s >>%s\n' \
      "$tool" "$sleeps_file" >"$root/usr/sbin/$tool"
    chmod 0755 "$root/usr/sbin/$tool"
  done

  # logind answers CanSuspend and Suspend only with a writable /sys/power/state, and the
  # container's /sys has no power folder: nspawn binds this plain folder there
  # (desktop_nspawn_args); what logind writes goes nowhere, the suspend itself is the
  # stand-in unit.
  local power=$root/opt/dravik-test/sys-power
  install -d -m 0755 "$power"
  echo "freeze mem disk" >"$power/state"
  echo "s2idle [deep]" >"$power/mem_sleep"
  echo "[platform] shutdown reboot suspend" >"$power/disk"

  # Every action polkit is asked about, with its subject, in the journal (identifier
  # dravik-test-check; polkitd's own log of a rule's polkit.log() sits in a buffer).
  cat >"$root/etc/polkit-1/rules.d/00-dravik-test-log.rules" <<'EOF'
// The desktop tests: log every check (the rule decides nothing).
polkit.addRule(function (action, subject) {
    polkit.spawn(["/usr/bin/logger", "-t", "dravik-test-check", action.id +
                  " user=" + subject.user + " pid=" + subject.pid +
                  " session=" + subject.session + " local=" + subject.local +
                  " active=" + subject.active]);
});
EOF
  chmod 0644 "$root/etc/polkit-1/rules.d/00-dravik-test-log.rules"

  # UPower: the real one is masked (prepare_root.sh); this mock owns its name on the system
  # bus, on battery with a discharging battery and a lid, so every manager uses its battery
  # settings (what a laptop in a bag has).
  cat >"$root/etc/systemd/system/dravik-test-upower.service" <<'EOF'
[Unit]
Description=The desktop tests' UPower (python3-dbusmock), with a lid set through its Mock interface

[Service]
Type=dbus
BusName=org.freedesktop.UPower
ExecStart=/usr/bin/python3 -m dbusmock --system --template upower -p "{\"OnBattery\": true, \"LidIsPresent\": true, \"LidIsClosed\": false}"
EOF

  # Root (the checks) may call the mock's own interface, which UPower's bus policy does not
  # name.
  cat >"$root/etc/dbus-1/system.d/dravik-test-upower-mock.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root">
    <allow send_destination="org.freedesktop.UPower" send_interface="org.freedesktop.DBus.Mock"/>
  </policy>
</busconfig>
EOF

  # XFCE's power manager reads the display's power management (DPMS) at start, and 4.18
  # aborts on a display without it. No X server Debian ships offers DPMS headless (Xvfb,
  # Xephyr, Xnest, Xvnc, Xwayland and Xorg's dummy driver have none), so the manager gets
  # libXext's DPMS calls answered by a stand-in (dpms-standin.c), preloaded into it alone:
  # it runs with its display power management as shipped.
  install -d -m 0755 "$root/opt/dravik-test/lib"
  cc -shared -fPIC -O2 -o "$root/opt/dravik-test/lib/dpms-standin.so" "$here/dpms-standin.c"
  chmod 0644 "$root/opt/dravik-test/lib/dpms-standin.so"

  # What Cinnamon's session gives csd-power on a laptop (manager_display_setup,
  # manager_bus_setup): the panel marked built-in on the X server, Muffin's display list.
  install -m 0755 "$here/panel_output.py" "$root/opt/dravik-test/panel_output.py"
  install -m 0644 "$here/muffin_display_config.py" "$root/opt/dravik-test/muffin_display_config.py"

  # PowerDevil's file capability (cap_wake_alarm) is more than the container grants: copied
  # without it.
  local powerdevil=$root/usr/lib/x86_64-linux-gnu/libexec/org_kde_powerdevil
  if [ -f "$powerdevil" ]; then
    cp "$powerdevil" "$powerdevil.new" && mv "$powerdevil.new" "$powerdevil"
  fi
}

# nspawn's options for the desktop suite: the plain /sys/power (prepare_desktops).
desktop_nspawn_args() {
  echo "--bind=$1/opt/dravik-test/sys-power:/sys/power"
}

# The mocked UPower: started once, with a battery at 80 % discharging.
start_upower_mock() {
  [ "$(ct systemctl is-active dravik-test-upower.service || true)" = active ] && return 0
  ct systemctl start dravik-test-upower.service
  ct busctl call org.freedesktop.UPower /org/freedesktop/UPower org.freedesktop.DBus.Mock \
    AddDischargingBattery ssdx BAT0 "Test battery" 80 7200 >/dev/null
  # SetupDisplayDevice(type, state, percentage, energy, energy_full, energy_rate,
  # time_to_empty, time_to_full, is_present, icon_name, warning_level)
  ct busctl call org.freedesktop.UPower /org/freedesktop/UPower org.freedesktop.DBus.Mock \
    SetupDisplayDevice uuddddxxbsu 2 2 80 40 50 10 7200 0 true battery-good-symbolic 1 >/dev/null
  # DRAVIK_DESKTOP_POWER=ac: on external power instead, the battery charging (the managers'
  # AC lid actions).
  if [ "${DRAVIK_DESKTOP_POWER:-battery}" = ac ]; then
    ct busctl call org.freedesktop.UPower /org/freedesktop/UPower org.freedesktop.DBus.Mock \
      UpdateProperties 'sa{sv}' org.freedesktop.UPower 1 OnBattery b false >/dev/null
    ct busctl call org.freedesktop.UPower /org/freedesktop/UPower org.freedesktop.DBus.Mock \
      SetupDisplayDevice uuddddxxbsu 2 1 80 40 50 10 0 3600 true battery-good-charging-symbolic 1 >/dev/null
  fi
}

# Sets the mocked lid: closed (true) or open (false); UPower emits PropertiesChanged.
set_lid() {
  ct busctl call org.freedesktop.UPower /org/freedesktop/UPower org.freedesktop.DBus.Mock \
    UpdateProperties 'sa{sv}' org.freedesktop.UPower 1 LidIsClosed b "$1" >/dev/null
}

# Sleeps recorded so far: the systemd stand-ins' (logind suspended) and pm-utils' apart.
count_sleeps() {
  ct sh -c "grep -c '^systemd-' $sleeps_file 2>/dev/null || true"
}
count_pm() {
  ct sh -c "grep -c '^pm-' $sleeps_file 2>/dev/null || true"
}

# The actions polkit is asked about, as the system bus carries them: busctl monitor on
# polkit's name, started once per boot into a file; polkit_mark notes how far it is,
# polkit_checks prints the action of each CheckAuthorization since (one per line). (The
# polkit rule's journal lines add each subject, for a person reading the journal.)
readonly polkit_monitor=/run/dravik-test/polkit.monitor
start_polkit_monitor() {
  start_bus_monitor polkit "$polkit_monitor" org.freedesktop.PolicyKit1
}
polkit_mark() {
  polkit_offset=$(ct stat -c %s "$polkit_monitor" 2>/dev/null || echo 0)
  lock_offset=$(ct stat -c %s "$lock_monitor" 2>/dev/null || echo 0)
  prompt_mark=$(count_prompts)
}
count_prompts() {
  ct sh -c 'grep -c "AUTHENTICATING FOR" /run/dravik-test/out/agent.tty 2>/dev/null || true'
}

# logind's Lock signals to a session (what locks the screen), recorded the same way; noted,
# not judged: how many came since polkit_mark.
readonly lock_monitor=/run/dravik-test/lock.monitor
start_lock_monitor() {
  start_bus_monitor lock "$lock_monitor" \
    --match "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Session',member='Lock'"
}

# `busctl monitor --system` with the remaining arguments, once per boot, as the unit
# dravik-test-$1-monitor writing into the file $2.
start_bus_monitor() {
  local monitor_unit=dravik-test-$1-monitor monitor_file=$2
  shift 2
  [ "$(ct systemctl is-active "$monitor_unit.service" || true)" = active ] && return 0
  ct systemd-run --quiet --unit="$monitor_unit" -p StandardOutput=file:"$monitor_file" \
    busctl monitor --system "$@"
  sleep 1
}
session_locks() {
  ct tail -c +$((lock_offset + 1)) "$lock_monitor" | grep -c 'Member=Lock' || true
}
polkit_checks() {
  sleep 1
  ct tail -c +$((polkit_offset + 1)) "$polkit_monitor" |
    awk '/Member=CheckAuthorization/ { want = 1; next }
         want && match($0, /STRING "[a-z][A-Za-z0-9_-]*(\.[A-Za-z0-9_-]+)+"/) {
           print substr($0, RSTART + 8, RLENGTH - 9); want = 0 }'
}

# The handle-lid-switch block locks held by anyone but the daemon, as inhibitors prints them.
other_lid_locks() {
  local pid
  pid=$(daemon_pid)
  inhibitors | awk -F'|' -v pid="$pid" '$4 == "block" && $1 ~ /handle-lid-switch/ && $6 != pid'
}

# How each manager runs: its program, the desktop it names, and how to find its process.
# (XFCE's debug trace goes to stdout: line-buffered, or a manager killed at the end loses it.)
manager_command() {
  case "$1" in
  kde) echo "QT_QPA_PLATFORM=xcb QT_LOGGING_RULES=org.kde.powerdevil*.debug=true XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true /usr/lib/x86_64-linux-gnu/libexec/org_kde_powerdevil" ;;
  gnome) echo "XDG_CURRENT_DESKTOP=GNOME /usr/libexec/gsd-power --verbose" ;;
  xfce) echo "XDG_CURRENT_DESKTOP=XFCE LD_PRELOAD=/opt/dravik-test/lib/dpms-standin.so stdbuf -oL xfce4-power-manager --no-daemon --debug" ;;
  cinnamon) echo "XDG_CURRENT_DESKTOP=X-Cinnamon /usr/lib/x86_64-linux-gnu/cinnamon-settings-daemon/csd-power --verbose" ;;
  mate) echo "XDG_CURRENT_DESKTOP=MATE mate-power-manager --verbose" ;;
  esac
}
manager_process() {
  case "$1" in
  kde) echo org_kde_powerde ;;
  gnome) echo gsd-power ;;
  xfce) echo xfce4-power-man ;;
  cinnamon) echo csd-power ;;
  mate) echo mate-power-mana ;;
  esac
}

# What a manager needs of its display and session bus beyond Xvfb and a bus, as shell lines run
# as the user: on the display once it is up (DISPLAY set), and on the bus before the manager.
# Cinnamon tells the laptop's panel from external displays: csd-power does not act on the lid
# while an external display is on, and holds logind's lid lock meanwhile. csd-power 5.6 reads the
# displays from RandR, where a panel's output has ConnectorType "Panel" (or an eDP/LVDS name) and
# Xvfb's one output, "screen", has neither: panel_output.py sets the property (and stays
# connected, so that the X server does not reset and drop it). csd-power 6.4 reads them from
# Muffin, Cinnamon's window manager, on the session bus (org.cinnamon.Muffin.DisplayConfig), and
# until that name appears takes no lock and never acts on the lid: python3-dbusmock stands in
# for Muffin with the built-in panel alone (muffin_display_config.py).
manager_display_setup() {
  [ "$1" = cinnamon ] || return 0
  echo "python3 /opt/dravik-test/panel_output.py >/run/dravik-test/out/panel.log 2>&1 &
for ((i = 0; i < 100; i++)); do grep -q ConnectorType /run/dravik-test/out/panel.log 2>/dev/null && break; sleep 0.1; done"
}
manager_bus_setup() {
  [ "$1" = cinnamon ] && [ "$release" = trixie ] || return 0
  echo "python3 -m dbusmock --session --template /opt/dravik-test/muffin_display_config.py >/run/dravik-test/out/displayconfig.log 2>&1 & "
}

# Starts the manager as the console user in its (fresh) session: Xvfb, a session bus of its
# own (dbus-run-session), the manager, and a polkit agent for the manager's process that
# answers nothing and records any prompt in /run/dravik-test/out/agent.tty.
start_manager() {
  local name=$1 i
  if [ "$name" = xfce ]; then
    # XFCE ships "lock screen" as its lid action on battery and AC: here the lid suspends
    # (1), as for a user who chose that. Its display power management stays as shipped
    # (on), answered by the DPMS stand-in (prepare_desktops).
    as_console_user 'mkdir -p ~/.config/xfce4/xfconf/xfce-perchannel-xml
cat >~/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-power-manager.xml <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-power-manager" version="1.0">
  <property name="xfce4-power-manager" type="empty">
    <property name="lid-action-on-battery" type="uint" value="1"/>
    <property name="lid-action-on-ac" type="uint" value="1"/>
  </property>
</channel>
EOF' >/dev/null
  fi
  if [ "$name" = kde ] && [ "$kde_version" = 6 ]; then
    # PowerDevil 6 ships "do nothing" as its lid action when systemd names a virtual machine
    # or a container (Virtualization, here systemd-nspawn), and "Sleep" on a machine logind
    # can suspend: its profiles get the latter, what it picks on a laptop.
    as_console_user 'mkdir -p ~/.config
cat >~/.config/powerdevilrc <<EOF
[AC][SuspendAndShutdown]
LidAction=1

[Battery][SuspendAndShutdown]
LidAction=1

[LowBattery][SuspendAndShutdown]
LidAction=1
EOF' >/dev/null
  fi
  as_console_user_start "
export DISPLAY=:7 XDG_SESSION_TYPE=x11
Xvfb :7 -nolisten tcp -screen 0 1280x800x24 >/run/dravik-test/out/xvfb.log 2>&1 &
for ((i = 0; i < 100; i++)); do [ -e /tmp/.X11-unix/X7 ] && break; sleep 0.1; done
$(manager_display_setup "$name")
exec dbus-run-session -- sh -c 'echo \"\$DBUS_SESSION_BUS_ADDRESS\" >/run/dravik-test/out/bus; $(manager_bus_setup "$name")exec env $(manager_command "$name")' >/run/dravik-test/out/manager.log 2>&1" >/dev/null
  manager_pid=""
  for ((i = 0; i < 100; i++)); do
    manager_pid=$(ct pgrep -u 1000 -x "$(manager_process "$name")" || true)
    [ -n "$manager_pid" ] && break
    sleep 0.2
  done
  [ -n "$manager_pid" ] || { ct cat /run/dravik-test/out/manager.log >&2; return 1; }
  # dravik-session runs in the desktop's environment, as from a terminal of that desktop.
  session_env="export DISPLAY=:7 DBUS_SESSION_BUS_ADDRESS='$(ct cat /run/dravik-test/out/bus)' $(manager_command "$name" | grep -oE '(XDG_CURRENT_DESKTOP|KDE_FULL_SESSION)=[^ ]+' | paste -sd' ')"
  [ "$name" = kde ] && session_env+=" KDE_SESSION_VERSION=$kde_version"
  as_console_user_start "sleep infinity | script -qfec 'exec pkttyagent --process $manager_pid' /run/dravik-test/out/agent.tty >/dev/null 2>&1" >/dev/null
  # Time to read its settings and UPower before the lid moves.
  sleep "$desktop_settle"
  ct kill -0 "$manager_pid" || { ct cat /run/dravik-test/out/manager.log >&2; return 1; }
}

# Stops the manager, its X server and agent with the session they ran in.
stop_manager() {
  close_console_session
}

# One step's observation, printed after a label: new suspends, pm-utils calls, polkit
# checks, prompts. Sets $seen_sleeps, $seen_pm, $seen_polkit, $seen_prompt.
observe() {
  local before_sleeps=$1 before_pm=$2
  seen_sleeps=$(($(count_sleeps) - before_sleeps))
  seen_pm=$(($(count_pm) - before_pm))
  seen_polkit=$(polkit_checks | awk '{print $1}' | sort | uniq -c | awk '{printf "%s%s×%s", sep, $2, $1; sep=","}')
  seen_prompt=$(($(count_prompts) - ${prompt_mark:-0}))
}

# Runs steps a-d for one manager and prints its row; fails when a step did not give what it
# should. A row: manager|release|a|b|c|d|what was seen.
run_desktop() {
  local name=$1 row=() notes="" result s0 p0 lid_locks
  open_console_session
  start_upower_mock
  start_polkit_monitor
  start_lock_monitor
  set_lid false
  if ! start_manager "$name" 2>"$work/manager.err"; then
    notes+="the manager did not start: $(grep -E 'free\(\)|ERROR|abort|Segmentation' "$work/manager.err" | head -n 2 | paste -sd' ')"
    echo "desktop result: $name|$release|fail|fail|fail|fail|$notes"
    echo "$name|$release|fail|fail|fail|fail|$notes" >>"$work/desktop-results"
    tail -n 20 "$work/manager.err" | sed 's/^/  manager: /'
    row=(fail fail fail fail)
    desktop_verdict
    return
  fi
  notes+="locks at start: [$(inhibitors | awk -F'|' '$5 == 1000 { print $2 ":" $1 ":" $4 }' | paste -sd' ')]"

  # a: no session, the lid closes.
  s0=$(count_sleeps); p0=$(count_pm); polkit_mark
  set_lid true
  sleep "$desktop_settle"
  lid_locks=$(other_lid_locks)
  observe "$s0" "$p0"
  result=fail
  if [ "$name" = gnome ]; then
    ((seen_sleeps == 0 && seen_pm == 0)) && [ -z "$lid_locks" ] && result=proxy-pass
  else
    ((seen_sleeps == 1 && seen_pm == 0)) && result=pass
  fi
  row+=("$result")
  notes+="; a: sleeps=$seen_sleeps pm=$seen_pm polkit=[$seen_polkit] prompts=$seen_prompt"
  set_lid false
  sleep 2

  # b-d need a session; a refused begin fails them, with the tool's words.
  s0=$(count_sleeps); p0=$(count_pm); polkit_mark
  if begin_session 2>"$work/begin.err"; then
    desktop_steps_in_session
  else
    row+=(fail fail fail)
    notes+="; b-d: begin refused: $(grep -v '^$' "$work/begin.err" | tail -n 2 | paste -sd' ')"
  fi

  ct cat /run/dravik-test/out/manager.log >"$work/desktop-$name.log" 2>/dev/null || true
  # What XFCE asked of the display's power management (the DPMS stand-in's lines), in order,
  # repeats counted.
  if [ "$name" = xfce ]; then
    notes+="; dpms: [$(sed -n 's/^dpms-standin: //p' "$work/desktop-$name.log" | uniq -c |
      awk '{ n = $1; $1 = ""; printf "%s%s%s", sep, substr($0, 2), (n > 1 ? "×" n : ""); sep = "," }')]"
  fi
  stop_manager
  local line
  line="$name|$release|${row[0]}|${row[1]}|${row[2]}|${row[3]}|$notes"
  echo "desktop result: $line"
  echo "$line" >>"$work/desktop-results"
  ct tail -n 15 /run/dravik-test/out/manager.log 2>/dev/null | sed 's/^/  manager: /' || true
  desktop_verdict
}

# Judges run_desktop's row: a step fails the check unless it is a known limit of this harness
# or this manager (desktop_known_limit); a known limit that no longer shows is said, never
# failed.
desktop_verdict() {
  local step i reason bad=0
  for i in 0 1 2 3; do
    step=$(printf '%s' abcd | cut -c$((i + 1)))
    reason=$(desktop_known_limit "$name" "$release" "$step")
    if [ "${row[$i]}" = fail ]; then
      if [ -n "$reason" ]; then
        echo "  $name $step: known limit: $reason"
      else
        echo "  $name $step: FAILED"
        bad=1
      fi
    elif [ -n "$reason" ]; then
      echo "  $name $step: passed although listed as a known limit ($reason)"
    fi
  done
  return "$bad"
}

# Prints why step $3 of manager $1 on release $2 is known not to give what it should here
# (measured; docs/desktops.md), or nothing.
desktop_known_limit() {
  case "$1/$2/$3" in
  # none at present: "manager/release/step") echo "why" ;;
  esac
}

# Steps b, c and d of run_desktop (its variables), from a session just begun.
desktop_steps_in_session() {
  local result lid_locks i ended
  # b: the lid closes during a session (counted from before the begin: run_desktop's marks).
  set_lid true
  sleep "$desktop_settle"
  lid_locks=$(other_lid_locks)
  observe "$s0" "$p0"
  result=pass
  ((seen_sleeps == 0 && seen_pm == 0)) || result=fail
  grep -qE 'ignore-inhibit|pkexec|org\.xfce\.power|org\.mate\.power|plugins\.power' <<<"$seen_polkit" && result=fail
  ((seen_prompt == 0)) || result=fail
  [ "$name" = gnome ] && [ -n "$lid_locks" ] && result=fail
  daemon_lock >/dev/null || result=fail
  row+=("$result")
  notes+="; b: sleeps=$seen_sleeps pm=$seen_pm polkit=[$seen_polkit] prompts=$seen_prompt other-lid-locks=[$(cut -d'|' -f2 <<<"$lid_locks" | paste -sd,)] session-locks=$(session_locks)"

  # c: the client ends the session with the lid still closed.
  s0=$(count_sleeps); p0=$(count_pm); polkit_mark
  signal_session INT
  await_job "$session_job" 30 >/dev/null || true
  sleep "$desktop_settle"
  lid_locks=$(other_lid_locks)
  observe "$s0" "$p0"
  result=fail
  if [ "$name" = gnome ]; then
    ((seen_sleeps <= 1 && seen_pm == 0)) && [ -z "$lid_locks" ] && ! daemon_lock >/dev/null 2>&1 && result=proxy-pass
  else
    ((seen_sleeps == 1 && seen_pm == 0)) && result=pass
  fi
  row+=("$result")
  notes+="; c: sleeps=$seen_sleeps pm=$seen_pm polkit=[$seen_polkit] prompts=$seen_prompt daemon: $(daemon_journal | grep -m1 'Session ended' || echo '(no ending logged)')"
  set_lid false
  sleep 2

  # d: the lid reopens during a session; then the next closing suspends as in a.
  if ! begin_session 2>"$work/begin.err"; then
    row+=(fail)
    notes+="; d: begin refused: $(grep -v '^$' "$work/begin.err" | tail -n 2 | paste -sd' ')"
    return 0
  fi
  set_lid true
  sleep 3
  set_lid false
  result=fail
  for ((i = 0; i < desktop_settle * 2; i++)); do
    if ct test -e "/run/dravik-test/out/$session_job.rc"; then result=pass; break; fi
    sleep 0.5
  done
  ended=$result
  [ "$ended" = pass ] || { signal_session KILL; await_job "$session_job" 30 >/dev/null || true; }
  await_no_lock 10 || true
  s0=$(count_sleeps); p0=$(count_pm); polkit_mark
  set_lid true
  sleep "$desktop_settle"
  lid_locks=$(other_lid_locks)
  observe "$s0" "$p0"
  if [ "$name" = gnome ]; then
    { ((seen_sleeps == 0 && seen_pm == 0)) && [ -z "$lid_locks" ]; } || result=fail
    [ "$result" = pass ] && result=proxy-pass
  else
    ((seen_sleeps == 1 && seen_pm == 0)) || result=fail
  fi
  row+=("$result")
  notes+="; d: session ended on reopening: $ended; then sleeps=$seen_sleeps pm=$seen_pm polkit=[$seen_polkit]"
  set_lid false

}

check_desktop_kde() { run_desktop kde; }
check_desktop_gnome() { run_desktop gnome; }
check_desktop_xfce() { run_desktop xfce; }
check_desktop_cinnamon() { run_desktop cinnamon; }
check_desktop_mate() { run_desktop mate; }
