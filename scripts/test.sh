#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests and the end-to-end runs of the
# real binary, then the same suite under AddressSanitizer with UndefinedBehaviorSanitizer
# and under ThreadSanitizer, then each fuzz target for a few seconds. Exits non-zero when
# any test fails or any sanitizer reports anything.
# PLEXA_SANITIZERS=0 skips the two sanitizer passes, PLEXA_FUZZ=0 the fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXA_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs"

# Sanitizer reports go to files under $logs as well as failing the process that made
# them, so a report from a run that a test ended by a signal, or whose standard error a
# test does not read, still fails this script.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
check_reports() {
  if compgen -G "$logs/*" >/dev/null; then
    echo "== sanitizer reports ($1):" >&2
    cat "$logs"/* >&2
    exit 1
  fi
}

# Leak checking is off: model tables, link lists and dropped events are never freed by
# design, and the process ends through _exit, where no leak check would run anyway.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
# halt_on_error: the run that races fails at its first report, with the report beside it.
export TSAN_OPTIONS="halt_on_error=1:exitcode=86:second_deadlock_stack=1:log_path=$logs/tsan"

if [ "${PLEXA_SANITIZERS:-1}" = 1 ]; then
  # -O1 with line tables only: a third less to compile, and reports still name the lines.
  # Under ThreadSanitizer the runs that only check start-up and console output on one
  # thread (they pass there too, and run under ASan) are left out, to keep CI short.
  for san in address thread; do
    case $san in
      address) dir=build-asan skip='^$' ;;
      thread) dir=build-tsan skip='^e2e_(cli|node_app)$' ;;
    esac
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXA_SANITIZE=$san \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DPLEXA_BENCH=OFF >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --no-tests=error --output-on-failure -j "$jobs" -E "$skip"
    check_reports "$san"
  done
fi

if [ "${PLEXA_FUZZ:-1}" = 1 ]; then
  # The library is built with coverage for the fuzzer and with ASan and UBSan.
  CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPLEXA_SANITIZE=address -DPLEXA_FUZZ=ON -DPLEXA_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
  cmake --build build-fuzz -j "$jobs" --target plexa_fuzz
  for target in lossy_file command dbg_modes options; do
    found=$(mktemp -d)  # new inputs go here; the committed corpus is only read
    status=0
    build-fuzz/tests/fuzz/fuzz_$target -max_total_time="${PLEXA_FUZZ_SECONDS:-10}" -timeout=5 \
      -rss_limit_mb=1024 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$logs/fuzz_$target-" \
      "$found" "tests/fuzz/corpus/$target" >"$found.log" 2>&1 || status=$?
    echo "== fuzz_$target: $(grep -E '^(Done|stat::number_of_executed_units)' "$found.log" | tr '\n' ' ')"
    if [ "$status" != 0 ]; then
      cat "$found.log" >&2
      exit 1
    fi
    rm -rf "$found" "$found.log"
    check_reports "fuzz_$target"
  done
fi
