#!/bin/bash
# The console user's session process in the system-test container (started by systemd-run
# with PAMName=login, so logind makes it seat0's active local session). It runs every job
# root drops into /run/dravik-test/jobs (root's folder) as a child of its own, inside the
# session, and leaves the job's output and exit status in /run/dravik-test/out (its own).
jobs=/run/dravik-test/jobs
out=/run/dravik-test/out
cd "$HOME" || exit 1
while :; do
  for job in "$jobs"/*.job; do
    [ -e "$job" ] || continue
    name=$(basename "$job" .job)
    [ -e "$out/$name.taken" ] && continue
    : >"$out/$name.taken"
    (
      bash "$job" >"$out/$name.out" 2>"$out/$name.err" </dev/null
      echo $? >"$out/$name.rc.new"
      mv "$out/$name.rc.new" "$out/$name.rc"
    ) &
  done
  sleep 0.1
done
