#!/usr/bin/env bash
# Builds plexa, optimised, in build/ and runs a small sample: 3 nodes for 5 simulated seconds,
# all booting within the first second (the default boot window of 10 seconds would show
# node 0 alone), with their counters and LEDs. It installs only what building plexa needs;
# the front ends and the tests are left out of its configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLEXA_TESTS=OFF -DPLEXA_TOOLS=OFF -DPLEXA_WEB=OFF >/dev/null
cmake --build build --target plexa
echo "3 nodes, all booted within the first second: about once a simulated second each counts up and shows the three low bits of its count on its green, red and yellow LEDs."
DBG=usr1,led ./build/plexa -b=1 -t=5 3
