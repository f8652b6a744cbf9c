#!/usr/bin/env bash
# Changes one line of the hot path at a time in a copy of the tree, builds the copy and runs
# the unit and end-to-end suite against it: a suite that passes a broken kernel is not done.
# Prints each mutation with "caught" (and the first tests that failed) or "SURVIVED", and
# exits non-zero when one survives, no longer applies (the code it names has changed) or
# does not build. A tool to run by hand after changing the kernel and before a release; CI
# does not run it. Takes a few minutes.
#
#   scripts/mutate.sh [-l] [NAME...]    -l lists the mutations; NAMEs pick some of them
#
# The copy holds the tracked files as they are in the working tree, in build-mutate/ (or
# $PLEXA_MUTATE_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Each mutation: its name and file on one line, then the text, then what replaces it, each
# indented by two spaces. The text must occur in the file exactly once; \n is a line end.
mutations=$(cat <<'END'
tick-reinsert-time platform/pc/hpl.cc
  event->time += data->interval;\n  if (!queue_insert_event_inline
  event->time += data->interval + 1;\n  if (!queue_insert_event_inline

traced-tick-reinsert-time platform/pc/hpl.cc
  event->time += data->interval;\n  reinsert_and_interrupt
  event->time += data->interval + 1;\n  reinsert_and_interrupt

stale-tick-handled platform/pc/hpl.cc
  if (data->valid == 0) return event_cleanup(event);
  if (data->valid == 0 && false) return event_cleanup(event);

reprogram-time platform/pc/hpl.cc
  fill_clock_tick(event, n, zir_now(), static_cast<int>(ticks));
  fill_clock_tick(event, n, zir_now() + 1, static_cast<int>(ticks));

expiry-margin system/TimerM.cc
  if (left <= 2) {
  if (left <= 1) {

sink-tie-rule platform/pc/heap_array.h
  "orq %[mask], %[t]
  "orq $0, %[t]

sink-two-level-choice platform/pc/heap_array.h
  "cmovcq %[r], %[g]
  "cmovncq %[r], %[g]

insert-tie-rule platform/pc/heap_array.h
  if (above < e_top) break;
  if (above < (e & ~HEAP_NUMBER_MASK)) break;

wide-sink-tie-rule platform/pc/heap_array.cc
  child += !(keys[child] < keys[child + 1]);
  child += keys[child + 1] < keys[child];

packed-key-range platform/pc/heap_array.h
  (static_cast<uint64_t>(key) >> HEAP_KEY_BITS)
  (static_cast<uint64_t>(key) >> (HEAP_KEY_BITS + 1))

heap-growth platform/pc/heap_array.cc
  int new_size = old_size * 2 + 1;
  int new_size = old_size * 2;

reserved-number platform/pc/events.cc
  if (n < event_record_reserved_number)
  if (n <= event_record_reserved_number)

drop-rule platform/pc/event_queue_run.h
  if (!zir_state.moteOn[event->mote] && !event->force) return;
  if (!zir_state.moteOn[event->mote] && !event->force && false) return;

inbox-unread platform/pc/event_queue.h
  if (queue_inbox_pending.load(std::memory_order_acquire)) queue_take_inbox(queue);
  if (false) queue_take_inbox(queue);

time-limit platform/pc/Quil.cc
  static_cast<uint64_t>(zir_now()) >= max_run_time;
  static_cast<uint64_t>(zir_now()) > max_run_time;

payload-length platform/pc/external_comm.cc
  if (msg->payLoadLen >= record) return true;
  if (msg->payLoadLen > record) return true;
END
)

names() { grep -E '^[a-z]' <<<"$mutations" | cut -d' ' -f1; }
if [ "${1:-}" = -l ]; then
  names
  exit 0
fi
chosen=("$@")
if [ ${#chosen[@]} -eq 0 ]; then mapfile -t chosen < <(names); fi
for name in "${chosen[@]}"; do
  names | grep -qx -- "$name" || { echo "mutate.sh: no mutation named $name" >&2; exit 2; }
done

work=${PLEXA_MUTATE_DIR:-$root/build-mutate}
src=$work/src
build=$work/build
rm -rf "$src"
mkdir -p "$src"
git ls-files -z | xargs -0 cp --parents -t "$src"
printf '%s\n' "$mutations" >"$work/mutations"
jobs=$(nproc)

# Applies mutation NAME to the copy; 1 when its text does not occur exactly once there.
apply() {
  python3 - "$1" "$src" "$work/mutations" <<'END'
import os, sys
name, src, table = sys.argv[1:]
lines = open(table).read().split("\n")
i = next(k for k, line in enumerate(lines) if line.split(" ")[0] == name)
path = os.path.join(src, lines[i].split(" ")[1])
old, new = (lines[i + j][2:].replace("\\n", "\n") for j in (1, 2))
text = open(path).read()
if text.count(old) != 1:
    sys.exit(1)
open(path, "w").write(text.replace(old, new))
END
}

# 0 when the whole suite passes; otherwise the first failing tests are in $work/failed.
suite() {
  : >"$work/failed"
  local part
  for part in "-E ^e2e_" "-R ^e2e_"; do  # the unit tests first: they are quick
    # shellcheck disable=SC2086
    if ! ctest --test-dir "$build" --no-tests=error -j "$jobs" --stop-on-failure $part >"$work/ctest.log" 2>&1; then
      sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' "$work/ctest.log" | head -3 | paste -sd, >"$work/failed"
      return 1
    fi
  done
}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXA_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
if ! suite; then
  echo "mutate.sh: the suite fails without any mutation ($(cat "$work/failed")); nothing to learn" >&2
  exit 1
fi

status=0
for name in "${chosen[@]}"; do
  file=$(grep -E "^$name " <<<"$mutations" | cut -d' ' -f2)
  cp "$src/$file" "$work/original"
  if ! apply "$name"; then
    printf '%-26s does not apply: its text is not in %s exactly once\n' "$name" "$file"
    status=1
    continue
  fi
  if ! cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1; then
    printf '%-26s does not build\n' "$name"
    status=1
  elif suite; then
    printf '%-26s SURVIVED\n' "$name"
    status=1
  else
    printf '%-26s caught   (%s)\n' "$name" "$(cat "$work/failed")"
  fi
  cp "$work/original" "$src/$file"  # the copy's own text again, for the next one
done
exit $status
