#!/usr/bin/env bash
# Builds plexa and plexa-web, starts a 25-node run with -gui and the bridge beside it at
# real time, and prints the address to open in a browser. Ctrl-C ends both. The bridge
# paces the run (the page's speed control), so the simulator runs without -l: its own
# pacing would race to make up for every pause.
#   scripts/web.sh                          25 nodes, real time, DBG=usr1,led
#   PLEXA_RUN="-b=30 100" scripts/web.sh    other simulator options and node count
#   scripts/web.sh --speed 10               options of plexa-web: ten times real time
#   scripts/web.sh --listen 0.0.0.0:8585    reachable from other hosts, with a token
#   PLEXA_APP=plexa-radiocount PLEXA_RUN="-rf=grid.nss 100" DBG=usr1,led,packet,crc \
#     scripts/web.sh --positions grid.pos   another application, at the nodes' positions
# The simulator's own output goes to build/web-run.log.
set -euo pipefail
cd "$(dirname "$0")/.."
app=${PLEXA_APP:-plexa}
# A name, not a path: the binary is taken from build/.
if [[ ! $app =~ ^plexa(-[a-z0-9]+)*$ || $app =~ ^plexa-(web|ctl|sweep|topo)$ ]]; then
  echo "scripts/web.sh: PLEXA_APP names a simulator binary (plexa, plexa-radiocount, ...), not \"$app\"" >&2
  exit 2
fi
scripts/setup.sh web
cmake -S . -B build -G Ninja -DPLEXA_WEB=ON >/dev/null
cmake --build build --target "$app" plexa-web

run=${PLEXA_RUN:-25}
export DBG=${DBG-usr1,led}
sim=
web=
stop() {
  trap - EXIT INT TERM
  [ -n "$sim" ] && kill -INT "$sim" 2>/dev/null
  [ -n "$web" ] && kill -INT "$web" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop EXIT INT TERM

# The bridge first: it waits for the run, and the run (-gui) waits for it.
./build/web/plexa-web --speed 1 "$@" &
web=$!
# shellcheck disable=SC2086  # PLEXA_RUN is a list of options
"./build/$app" -gui $run >build/web-run.log 2>&1 &
sim=$!
echo "scripts/web.sh: $app -gui $run (DBG=$DBG), output in build/web-run.log; Ctrl-C ends it" >&2
wait -n "$sim" "$web" || true
