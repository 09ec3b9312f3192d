# Prepares a root for booting (sourced by system_test.sh): every change lands in the
# overlay's upper layer, never in the host's root nor in the cached tree.
#
#   prepare_root ROOT DEB PASSWORD

prepare_root() {
  local root=$1 deb=$2 secret=$3 unit

  # Debian's images stop maintainer scripts from starting services; the package's must.
  rm -f "$root/usr/sbin/policy-rc.d"
  # A machine of its own: its journal is never linked to the host's.
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$root/etc/machine-id"
  echo >>"$root/etc/machine-id"
  # No file systems of the host's, no consoles, no periodic jobs.
  : >"$root/etc/fstab"
  for unit in getty@tty1.service console-getty.service postgresql.service \
    systemd-timesyncd.service e2scrub_reap.service apt-daily.timer apt-daily-upgrade.timer \
    man-db.timer e2scrub_all.timer fstrim.timer dpkg-db-backup.timer upower.service \
    cloud-init-local.service cloud-init.service cloud-config.service cloud-final.service \
    google-guest-agent.service google-startup-scripts.service ssh.service docker.service \
    containerd.service unattended-upgrades.service; do
    ln -sfn /dev/null "$root/etc/systemd/system/$unit"
  done

  # Sleeping only records: stand-ins for every unit that would suspend or hibernate.
  for unit in systemd-suspend systemd-hibernate systemd-hybrid-sleep \
    systemd-suspend-then-hibernate; do
    cat >"$root/etc/systemd/system/$unit.service" <<EOF
[Unit]
Description=Stand-in for $unit: records the request, never sleeps
DefaultDependencies=no
Requires=sleep.target
After=sleep.target

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo $unit >>/var/log/dravik-test-sleeps'
EOF
  done

  # The console user: uid 1000, an administrator for polkit (group sudo), with a password.
  local taken
  taken=$(awk -F: '$3 == 1000 { print $1 }' "$root/etc/passwd")
  if [ -n "$taken" ]; then
    chroot "$root" userdel "$taken" >/dev/null 2>&1 || chroot "$root" userdel -f "$taken"
  fi
  taken=$(awk -F: '$3 == 1000 { print $1 }' "$root/etc/group")
  [ -n "$taken" ] && chroot "$root" groupdel "$taken"
  chroot "$root" useradd --uid 1000 --user-group --create-home --groups sudo \
    --shell /bin/bash "$user"
  printf '%s:%s\n' "$user" "$secret" | chroot "$root" chpasswd
  install -d -m 0755 "$root/etc/polkit-1/rules.d"
  cat >"$root/etc/polkit-1/rules.d/40-dravik-system-test.rules" <<'EOF'
// The system tests' console user is an administrator through group sudo.
polkit.addAdminRule(function (action, subject) {
    return ["unix-group:sudo"];
});
EOF
  chmod 0644 "$root/etc/polkit-1/rules.d/40-dravik-system-test.rules"

  # The checks' stand-in for UPower (python3-dbusmock's template, run as root on the
  # system bus) may take UPower's name: the real upower is masked above.
  install -d -m 0755 "$root/etc/dbus-1/system.d"
  cat >"$root/etc/dbus-1/system.d/dravik-test-upower.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root">
    <allow own="org.freedesktop.UPower"/>
  </policy>
  <policy context="default">
    <allow send_destination="org.freedesktop.UPower"/>
  </policy>
</busconfig>
EOF
  chmod 0644 "$root/etc/dbus-1/system.d/dravik-test-upower.conf"

  # The package and the console user's session process.
  install -d -m 0755 "$root/opt/dravik-test"
  install -m 0644 "$deb" "$root/opt/dravik-test/dravik.deb"
  install -m 0755 "$here/session-agent.sh" "$root/opt/dravik-test/session-agent.sh"

  # A laptop's /sys/class for the daemon alone: on AC with a charged battery, a cool thermal
  # zone, the built-in panel only, and a lid switch (an input device with SW_LID), whose
  # state logind reports (open: the container has no lid to close) and UPower (the checks'
  # stand-in closes it).
  local class=$root/opt/dravik-test/sys-class
  write_reading() { install -d -m 0755 "$(dirname "$class/$1")" && printf '%s\n' "$2" >"$class/$1"; }
  write_reading power_supply/AC/type Mains
  write_reading power_supply/AC/online 1
  write_reading power_supply/BAT0/type Battery
  write_reading power_supply/BAT0/present 1
  write_reading power_supply/BAT0/status Charging
  write_reading power_supply/BAT0/capacity 80
  write_reading thermal/thermal_zone0/type acpitz
  write_reading thermal/thermal_zone0/temp 45000
  write_reading thermal/thermal_zone0/trip_point_0_type critical
  write_reading thermal/thermal_zone0/trip_point_0_temp 105000
  write_reading drm/card0-eDP-1/status connected
  write_reading drm/card0-eDP-1/enabled enabled
  write_reading input/input0/name "Lid Switch"
  write_reading input/input0/capabilities/sw 1
  chmod -R go-w "$class"
  install -d -m 0755 "$root/etc/systemd/system/dravik-sleep-service.service.d"
  cat >"$root/etc/systemd/system/dravik-sleep-service.service.d/50-system-test.conf" <<'EOF'
# The system tests' laptop readings, for the daemon alone.
[Service]
BindReadOnlyPaths=/opt/dravik-test/sys-class:/sys/class
EOF
}
