// Simulated time as the simulator writes it: hours:minutes:seconds.hundred-millionths.
// The tick rate is the bridge's, from its first message; until then there is no time to show.
export let TICKS_PER_SECOND = 0;

export function setTicksPerSecond(ticks) {
  if (Number.isInteger(ticks) && ticks > 0) TICKS_PER_SECOND = ticks;
}

export function timeText(ticks) {
  if (!TICKS_PER_SECOND) return "–";
  const t = Math.max(0, Math.floor(ticks));
  const seconds = Math.floor(t / TICKS_PER_SECOND);
  const fraction = Math.round(((t % TICKS_PER_SECOND) * 1e8) / TICKS_PER_SECOND);
  const minutes = Math.floor(seconds / 60);
  return `${Math.floor(minutes / 60)}:${minutes % 60}:${seconds % 60}.${String(fraction).padStart(8, "0")}`;
}

// Short labels for an axis: "12 s", "1:05", "250 ms".
export function axisLabel(ticks, step) {
  const s = ticks / TICKS_PER_SECOND;
  if (step < TICKS_PER_SECOND) {
    const digits = step < TICKS_PER_SECOND / 100 ? 3 : step < TICKS_PER_SECOND / 10 ? 2 : 1;
    return `${s.toFixed(digits)} s`;
  }
  if (s < 600) return `${Math.round(s)} s`;
  const m = Math.floor(s / 60);
  return `${Math.floor(m / 60)}:${String(m % 60).padStart(2, "0")}:${String(Math.round(s % 60)).padStart(2, "0")}`;
}
