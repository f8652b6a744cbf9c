// The timeline: for each selected node, its three LEDs over simulated time as bars.
// The wheel zooms around the pointer, dragging scrolls; while it follows, the right edge
// is the run's latest time.
import { GREEN, RED, YELLOW } from "./model.js";
import { TICKS_PER_SECOND, axisLabel } from "./timefmt.js";

const LANES = [
  [GREEN, "#3ddc84", "G"],
  [RED, "#ff5a5a", "R"],
  [YELLOW, "#ffd24a", "Y"],
];
const LABEL_WIDTH = 96; // "node 65534"
const AXIS_HEIGHT = 22;
const MAX_ROWS = 12;
const MIN_SPAN = 0.001; // seconds
const MAX_SPAN = 24 * 3600;

export class TimelineView {
  constructor(canvas, model, selection, followButton) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.model = model;
    this.selection = selection;
    this.followButton = followButton;
    this.spanSeconds = 12; // the tick rate comes with the bridge's first message
    this.end = 0;
    this.follow = true;
    this.dirty = true;
    new ResizeObserver(() => { this.dirty = true; }).observe(canvas.parentElement);

    canvas.addEventListener("wheel", (e) => {
      e.preventDefault();
      const factor = Math.exp(Math.sign(e.deltaY) * 0.2);
      this.zoom(factor, this.timeAtX(e.offsetX));
    }, { passive: false });
    canvas.addEventListener("pointerdown", (e) => {
      canvas.setPointerCapture(e.pointerId);
      canvas.classList.add("dragging");
      this.drag = { x: e.clientX, end: this.end };
    });
    canvas.addEventListener("pointermove", (e) => {
      if (!this.drag) return;
      const perPixel = this.span / Math.max(1, this.plotWidth());
      this.setFollow(false);
      this.end = Math.max(this.span * 0.02, this.drag.end - (e.clientX - this.drag.x) * perPixel);
      this.dirty = true;
    });
    const stop = () => {
      this.drag = null;
      canvas.classList.remove("dragging");
    };
    canvas.addEventListener("pointerup", stop);
    canvas.addEventListener("pointercancel", stop);
    followButton.addEventListener("click", () => this.setFollow(!this.follow));
  }

  get span() { return this.spanSeconds * TICKS_PER_SECOND; }

  plotWidth() { return this.canvas.parentElement.clientWidth - LABEL_WIDTH - 12; }

  timeAtX(x) { return this.end - this.span + ((x - LABEL_WIDTH) / Math.max(1, this.plotWidth())) * this.span; }

  zoom(factor, around) {
    const seconds = Math.min(MAX_SPAN, Math.max(MIN_SPAN, this.spanSeconds * factor));
    if (!this.follow && TICKS_PER_SECOND) {
      const right = (this.end - around) / this.span;
      this.end = around + right * seconds * TICKS_PER_SECOND;
    }
    this.spanSeconds = seconds;
    this.dirty = true;
  }

  setFollow(on) {
    this.follow = on;
    this.followButton.classList.toggle("on", on);
    this.dirty = true;
  }

  draw() {
    const m = this.model;
    if (!TICKS_PER_SECOND) return;
    if (this.follow) {
      const end = Math.max(m.time, this.span * 0.02);
      if (end !== this.end) this.dirty = true;
      this.end = end;
    }
    if (!this.dirty) return;
    this.dirty = false;

    const box = this.canvas.parentElement;
    const w = box.clientWidth;
    const h = box.clientHeight;
    const dpr = window.devicePixelRatio || 1;
    if (this.canvas.width !== Math.round(w * dpr) || this.canvas.height !== Math.round(h * dpr)) {
      this.canvas.width = Math.max(1, Math.round(w * dpr));
      this.canvas.height = Math.max(1, Math.round(h * dpr));
    }
    const ctx = this.ctx;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.fillStyle = "#151b23";
    ctx.fillRect(0, 0, w, h);

    const nodes = [...this.selection].slice(0, MAX_ROWS);
    const t0 = this.end - this.span;
    const t1 = this.end;
    const pw = this.plotWidth();
    const xOf = (t) => LABEL_WIDTH + ((t - t0) / this.span) * pw;

    this.drawAxis(ctx, t0, t1, xOf, w, h);
    if (nodes.length === 0) {
      ctx.fillStyle = "#8a96a6";
      ctx.font = "13px system-ui, sans-serif";
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText("Select nodes to see their LEDs over time", LABEL_WIDTH + pw / 2, (h - AXIS_HEIGHT) / 2);
      return;
    }
    const { rowH, laneH } = this.rowGeometry(nodes.length, h);
    ctx.textBaseline = "middle";
    nodes.forEach((node, r) => {
      const top = 6 + r * rowH;
      ctx.fillStyle = "#c4ccd6";
      ctx.textAlign = "left";
      ctx.font = `600 ${Math.min(13, Math.max(10, rowH * 0.3))}px ui-monospace, "DejaVu Sans Mono", monospace`;
      ctx.fillText(`node ${node}`, 10, top + (3 * laneH + 4) / 2);
      ctx.fillStyle = "#1b222c";
      ctx.fillRect(LABEL_WIDTH, top, pw, 3 * laneH + 4);

      const hist = m.history[node];
      if (!hist || hist.count === 0) return;
      const now = Math.max(m.time, hist.time(hist.count - 1));
      const first = Math.max(0, hist.indexAt(t0));
      // One bar per stretch that a lane stays on, however many changes of the other
      // lanes fall inside it.
      for (let l = 0; l < 3; l++) {
        const [bit, color] = LANES[l];
        ctx.fillStyle = color;
        const y = top + 2 + l * (laneH + 1);
        let since = -1;
        for (let i = first; i <= hist.count; i++) {
          const at = i < hist.count ? hist.time(i) : now;
          const on = i < hist.count && (hist.state(i) & bit) !== 0;
          if (on && since < 0) since = at;
          if ((!on || at > t1) && since >= 0) {
            const xa = Math.max(LABEL_WIDTH, xOf(since));
            const xb = Math.min(LABEL_WIDTH + pw, xOf(at));
            if (xb > LABEL_WIDTH && xa < LABEL_WIDTH + pw) ctx.fillRect(xa, y, Math.max(1, xb - xa), laneH);
            since = -1;
          }
          if (at > t1) break;
        }
      }
    });
    if (this.selection.size > MAX_ROWS) {
      ctx.fillStyle = "#8a96a6";
      ctx.font = "11px system-ui, sans-serif";
      ctx.textAlign = "left";
      ctx.textBaseline = "top";
      ctx.fillText(`+${this.selection.size - MAX_ROWS} more`, 10, h - AXIS_HEIGHT + 5);
    }
  }

  rowGeometry(rows, h) {
    const rowH = Math.min(54, (h - AXIS_HEIGHT - 8) / rows);
    return { rowH, laneH: Math.max(2, Math.floor((rowH - 8) / 3)) };
  }

  // Where a node's lane of one LED is drawn at a simulated time, in CSS pixels of the
  // canvas; null when the node or the time is not in view.
  laneAt(node, bit, time) {
    const nodes = [...this.selection].slice(0, MAX_ROWS);
    const r = nodes.indexOf(node);
    const l = LANES.findIndex(([b]) => b === bit);
    const pw = this.plotWidth();
    const x = LABEL_WIDTH + ((time - (this.end - this.span)) / this.span) * pw;
    if (r < 0 || l < 0 || !(x >= LABEL_WIDTH && x <= LABEL_WIDTH + pw)) return null;
    const { rowH, laneH } = this.rowGeometry(nodes.length, this.canvas.parentElement.clientHeight);
    return { x, y: 6 + r * rowH + 2 + l * (laneH + 1) + laneH / 2 };
  }

  drawAxis(ctx, t0, t1, xOf, w, h) {
    const pw = this.plotWidth();
    const perTick = this.span / Math.max(1, pw / 90);
    const steps = [1, 2, 5];
    let step = TICKS_PER_SECOND / 10000;
    for (let k = 0; step < perTick; k++) step = (TICKS_PER_SECOND / 10000) * steps[k % 3] * 10 ** Math.floor(k / 3);
    ctx.font = "11px system-ui, sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
      const x = Math.round(xOf(t)) + 0.5;
      ctx.fillStyle = "#222a36";
      ctx.fillRect(x, 0, 1, h - AXIS_HEIGHT);
      const label = axisLabel(t, step);
      if (t >= 0 && x - ctx.measureText(label).width / 2 > LABEL_WIDTH) {
        ctx.fillStyle = "#8a96a6";
        ctx.fillText(label, x, h - AXIS_HEIGHT + 5);
      }
    }
    ctx.fillStyle = "#283040";
    ctx.fillRect(LABEL_WIDTH, h - AXIS_HEIGHT, w - LABEL_WIDTH, 1);
  }

  redraw() { this.dirty = true; }
}
