#!/usr/bin/env bash
# Builds plexa and runs a small sample: 3 nodes for 5 simulated seconds, showing the
# counters and their LEDs.
set -euo pipefail
cd "$(dirname "$0")/.."
PLEXA_FUZZ=0 scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLEXA_TESTS=OFF >/dev/null
cmake --build build --target plexa
DBG=usr1,led ./build/plexa -t=5 3
