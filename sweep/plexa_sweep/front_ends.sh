#!/bin/sh
# One run with front ends, started in the run's folder and namespace:
#   front_ends.sh CTL SCENARIO|- RECORDING|- SIMULATOR ARGS...
# The simulator runs with -gui, so it waits for a front end before it schedules a boot.
# The player queues its timed commands before it joins the event port, so the run cannot
# begin without them; a recorder joins only once the player has, for the same reason.
# Every program's exit status goes to the file "statuses", one "name status" a line; a
# front end that fails ends the simulator (SIGINT), which would otherwise wait for it.
ctl=$1 scenario=$2 recording=$3
shift 3
: >statuses
"$@" >stdout 2>stderr </dev/null &
sim=$!

player=
if [ "$scenario" != - ]; then
  "$ctl" play "$scenario" >play.out 2>play.err </dev/null &
  player=$!
fi

recorder=
if [ "$recording" != - ]; then
  if [ -n "$player" ]; then
    # The player is on the event port once the simulator's end of a connection to 10585
    # (hex 2959) is established; bounded at 30 s, and over if the player has gone.
    n=0
    while kill -0 "$player" 2>/dev/null && [ $n -lt 3000 ] &&
      ! grep -qE '^ *[0-9]+: [0-9A-F]+:2959 [0-9A-F]+:[0-9A-F]+ 01 ' /proc/net/tcp; do
      n=$((n + 1))
      sleep 0.01
    done
  fi
  "$ctl" record "$recording" >record.out 2>record.err </dev/null &
  recorder=$!
fi

stop_sim() { kill -0 "$sim" 2>/dev/null && kill -INT "$sim"; }
for name in play record; do
  if [ $name = play ]; then pid=$player; else pid=$recorder; fi
  [ -n "$pid" ] || continue
  wait "$pid"
  rc=$?
  echo "$name $rc" >>statuses
  [ $rc -eq 0 ] || stop_sim
done
wait "$sim"
rc=$?
echo "plexa $rc" >>statuses
exit $rc
