#!/usr/bin/env bash
# Builds everything and runs every test, in passes that each have a build folder of their own:
#   normal  build-test  the unit tests and the end-to-end runs of the real binary
#   asan    build-asan  the same under AddressSanitizer with UndefinedBehaviorSanitizer
#   tsan    build-tsan  the same under ThreadSanitizer
#   fuzz    build-fuzz  each fuzz target for PLEXA_FUZZ_SECONDS (10) seconds
# The passes run side by side, each logging to <folder>/test.log; each prints one line when it
# is done, the output of what failed follows, and the last line is "N passed, M failed" over
# all passes, with the names of the failed tests above it. A CTest test counts as one test, a
# fuzz target as one, and a pass that cannot build, or whose runs leave a sanitizer report, as
# one failure more. Exits with 0 only when nothing failed.
# PLEXA_SANITIZERS=0 skips the two sanitizer passes, PLEXA_FUZZ=0 the fuzz pass; both together
# are the quick path. PLEXA_NETNS=OFF runs the tests that bind the fixed ports one at a time
# even where network namespaces would let them run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Each pass runs in a process group of its own, so that an interrupt ends all of it: its
# build, its CTest and every test and simulator that these started.
set -m
pids=()
stop() {
  trap - INT TERM
  set +m
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  wait
  exit 130
}
trap stop INT TERM

# Tests that bind the fixed ports run in network namespaces of their own where the machine
# allows them, so the three CTest passes can run at once; elsewhere the port tests of a pass
# take turns through CTest's lock, and the passes take turns through $tmp/ports.
# PLEXA_NETNS=ON or OFF overrides what the machine allows.
netns=${PLEXA_NETNS:-AUTO}
if [ "$netns" = AUTO ]; then
  netns=OFF
  ! tests/support/in_netns.sh true 2>/dev/null || netns=ON
fi
if [ "$netns" = ON ]; then
  echo "== port tests: each in a network namespace of its own"
else
  echo "== port tests: without network namespaces, one at a time"
fi

# record PASS RESULT NAME: one line of the pass's results (pass, fail or skip).
record() { echo "$2 $3" >>"$tmp/$1.results"; }
seconds_since() { echo $((SECONDS - $1)); }

# Sanitizer reports go to files under $tmp/<pass>/ as well as failing the process that made
# them, so a report from a run that a test ended by a signal, or whose standard error a test
# does not read, still fails the pass.
sanitizer_options() {
  local reports=$tmp/$1
  mkdir -p "$reports"
  # Leak checking is off: model tables, link lists and dropped events are never freed by
  # design, and the process ends through _exit, where no leak check would run anyway.
  export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:log_path=$reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
  # halt_on_error: the run that races fails at its first report, with the report beside it.
  export TSAN_OPTIONS="halt_on_error=1:exitcode=86:second_deadlock_stack=1:log_path=$reports/tsan"
}

check_reports() {
  if compgen -G "$tmp/$1/*" >/dev/null; then
    record "$1" fail "sanitizer reports"
    { echo "== $1: sanitizer reports"; cat "$tmp/$1"/*; } >>"$tmp/$1.failures"
  fi
}

# build PASS DIR CMAKE-ARGS...: configures and builds; on failure records it with the log's end.
build() {
  local pass=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  : >"$dir/test.log"
  if ! { cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs" ${target:+--target "$target"}; } \
    >>"$dir/test.log" 2>&1; then
    record "$pass" fail "build"
    { echo "== $pass: build failed, the end of $dir/test.log:"; tail -n 60 "$dir/test.log"; } >>"$tmp/$pass.failures"
    return 1
  fi
}

# ctest_pass PASS DIR EXCLUDE CMAKE-ARGS...
ctest_pass() {
  local pass=$1 dir=$2 exclude=$3 began=$SECONDS
  shift 3
  local browser=ON
  [ "${PLEXA_BROWSER_TEST:-1}" = 1 ] || browser=OFF  # setup.sh installed no browser then
  build "$pass" "$dir" -DPLEXA_NETNS=$netns -DPLEXA_BROWSER_TEST=$browser "$@" || { echo "== $pass: build failed"; return; }
  local built=$(seconds_since "$began") status=0 ctest=(ctest)
  [ $netns = ON ] || ctest=(flock "$tmp/ports" ctest)
  "${ctest[@]}" --test-dir "$dir" --no-tests=error --output-on-failure -j "$jobs" -E "$exclude" \
    --output-junit "$PWD/$dir/junit.xml" >>"$dir/test.log" 2>&1 || status=$?
  if [ -f "$dir/junit.xml" ]; then
    python3 - "$dir/junit.xml" "$tmp/$pass.results" "$tmp/$pass.failures" "$pass" <<'EOF'
import sys, xml.etree.ElementTree as ET
junit, results, failures, pass_name = sys.argv[1:]
with open(results, "a") as res, open(failures, "a") as out:
    for case in ET.parse(junit).getroot().iter("testcase"):
        name, status = case.get("name"), case.get("status")
        skipped = case.find("skipped")
        if status == "disabled" or (skipped is not None and skipped.get("message", "").startswith("SKIP_")):
            res.write("skip %s\n" % name)
        elif status == "run" and case.find("failure") is None:
            res.write("pass %s\n" % name)
        else:
            res.write("fail %s\n" % name)
            text = (case.findtext("system-out") or "").splitlines()
            out.write("== %s: %s failed, the end of its output:\n" % (pass_name, name))
            out.write("".join(line + "\n" for line in text[-150:]))
EOF
  fi
  if [ "$status" != 0 ] && ! grep -q '^fail ' "$tmp/$pass.results" 2>/dev/null; then
    record "$pass" fail "ctest (status $status, see $dir/test.log)"
  fi
  check_reports "$pass"
  echo "== $pass: built in ${built} s, tested in $(seconds_since $((began + built))) s: $(tally "$pass")"
}

tally() {
  local f=$tmp/$1.results
  printf '%d passed, %d failed' "$(grep -c '^pass ' "$f" 2>/dev/null || true)" "$(grep -c '^fail ' "$f" 2>/dev/null || true)"
  local skipped
  skipped=$(grep -c '^skip ' "$f" 2>/dev/null || true)
  [ "$skipped" = 0 ] || printf ', %d skipped' "$skipped"
}

fuzz_pass() {
  local began=$SECONDS
  # The library is built with coverage for the fuzzer and with ASan and UBSan.
  CXX=clang++ target=plexa_fuzz build fuzz build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPLEXA_SANITIZE=address -DPLEXA_FUZZ=ON -DPLEXA_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link || { echo "== fuzz: build failed"; return; }
  local built=$(seconds_since "$began") corpus
  # Each target has its seeds in tests/fuzz/corpus/<target>/; the targets run at once, one
  # process each. New inputs go to a folder of their own: the committed corpus is only read.
  # An input that fails a target is kept in build-fuzz/artifacts/.
  mkdir -p build-fuzz/artifacts
  for corpus in tests/fuzz/corpus/*/; do
    local target
    target=$(basename "$corpus")
    (
      mkdir -p "$tmp/found/$target"
      status=0
      build-fuzz/tests/fuzz/fuzz_$target -max_total_time="${PLEXA_FUZZ_SECONDS:-10}" -timeout=5 \
        -rss_limit_mb=1024 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/fuzz_$target-" \
        "$tmp/found/$target" "$corpus" >"$tmp/fuzz_$target.log" 2>&1 || status=$?
      {
        echo "== fuzz_$target: $(grep -E '^(Done|stat::number_of_executed_units)' "$tmp/fuzz_$target.log" | tr '\n' ' ')"
        cat "$tmp/fuzz_$target.log"
      } >>build-fuzz/test.log
      if [ "$status" = 0 ]; then
        record fuzz pass "fuzz_$target"
      else
        record fuzz fail "fuzz_$target"
        { echo "== fuzz: fuzz_$target failed (status $status):"; tail -n 100 "$tmp/fuzz_$target.log"; } \
          >>"$tmp/fuzz_$target.failures"
      fi
    ) &
  done
  wait
  cat "$tmp"/fuzz_*.failures >>"$tmp/fuzz.failures" 2>/dev/null || true
  check_reports fuzz
  echo "== fuzz: built in ${built} s, ran in $(seconds_since $((began + built))) s: $(tally fuzz)"
}

passes=(normal)
logs=()
[ "${PLEXA_SANITIZERS:-1}" = 1 ] && passes+=(asan tsan)
[ "${PLEXA_FUZZ:-1}" = 1 ] && passes+=(fuzz)
declare -A folder=([normal]=build-test [asan]=build-asan [tsan]=build-tsan [fuzz]=build-fuzz)
for pass in "${passes[@]}"; do logs+=("${folder[$pass]}/test.log"); done
echo "== passes: ${passes[*]}, side by side; logs in ${logs[*]}"

began=$SECONDS
( ctest_pass normal build-test '^$' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXA_TESTS=ON ) &
pids+=($!)
if [ "${PLEXA_SANITIZERS:-1}" = 1 ]; then
  # -O1 with line tables only: a third less to compile, and reports still name the lines.
  # The checks of the documents and of the package look at files, not at the code, and run
  # in the normal pass alone (the applications guide builds its own, unsanitized copy).
  # Under ThreadSanitizer the runs that only check start-up and console output on one
  # thread (they pass there too, and run under ASan) are left out as well, to keep CI short.
  sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DPLEXA_BENCH=OFF)
  ( sanitizer_options asan; ctest_pass asan build-asan '^(docs_manual|docs_applications|package_install)$' -DPLEXA_SANITIZE=address "${sanitized[@]}" ) &
  pids+=($!)
  ( sanitizer_options tsan; ctest_pass tsan build-tsan '^(e2e_(cli|node_app)|docs_manual|docs_applications|package_install)$' -DPLEXA_SANITIZE=thread "${sanitized[@]}" ) &
  pids+=($!)
fi
if [ "${PLEXA_FUZZ:-1}" = 1 ]; then
  ( sanitizer_options fuzz; fuzz_pass ) &
  pids+=($!)
fi
wait

for pass in "${passes[@]}"; do
  [ ! -s "$tmp/$pass.failures" ] || cat "$tmp/$pass.failures"
done
echo "== all passes in $(seconds_since "$began") s"
passed=0
failed=0
for pass in "${passes[@]}"; do
  f=$tmp/$pass.results
  [ -f "$f" ] || record "$pass" fail "no results"
  while read -r result name; do
    case $result in
      pass) passed=$((passed + 1)) ;;
      fail) failed=$((failed + 1)); echo "failed: $pass $name" ;;
    esac
  done <"$f"
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
