#!/bin/sh
# One run with a front end, started in the run's folder and namespace:
#   front_ends.sh CTL play SCENARIO SIMULATOR ARGS...
#   front_ends.sh CTL record FILE SIMULATOR ARGS...
# The simulator runs with -gui: it waits for the front end before it schedules a boot, and
# the player queues its timed commands before it joins the event port, so the run cannot
# begin without them. Both exit statuses go to the file "statuses", one "name status" a
# line; a front end that fails ends the simulator (SIGINT), which would wait for it.
# Both end with this shell, however it ends (the sweep's runner made it so for the shell):
# each is killed when the shell is gone, and does not start when the shell went first.
me=$$
ctl=$1 what=$2 file=$3
shift 3
: >statuses
# The subshells exec at once, so each program's parent is this shell.
(exec setpriv --pdeathsig KILL -- sh -c '[ "$PPID" = "$0" ] || exit 137; exec "$@"' "$me" "$@" \
  >stdout 2>stderr </dev/null) &
sim=$!
(exec setpriv --pdeathsig KILL -- sh -c '[ "$PPID" = "$0" ] || exit 137; exec "$@"' "$me" "$ctl" "$what" "$file" \
  >"$what.out" 2>"$what.err" </dev/null)
rc=$?
echo "$what $rc" >>statuses
if [ $rc -ne 0 ] && kill -0 "$sim" 2>/dev/null; then
  kill -INT "$sim"
fi
wait "$sim"
rc=$?
echo "plexa $rc" >>statuses
exit $rc
