// The timeline: for each selected node, its three LEDs over simulated time as bars, and
// once the run has told of its radio two rows of it beside them: when it transmitted, and
// when it received (a thin line while it listened; in red, a neighbour's frame it missed).
// The radio-state records say when a radio sent and received; without them the packets'
// frames do.
// The wheel zooms around the pointer, dragging scrolls; while it follows, the right edge
// is the time the page shows.
import { GREEN, RED, YELLOW } from "./model.js";
import { TICKS_PER_SECOND, axisLabel } from "./timefmt.js";

const LANES = [
  [GREEN, "#3ddc84", "G"],
  [RED, "#ff5a5a", "R"],
  [YELLOW, "#ffd24a", "Y"],
];
const TX_COLOUR = "#e6f0ff";
const RX_COLOUR = "#58b4f0";
const MISSED_COLOUR = "#ff7b72";
const LISTEN_COLOUR = "#3a4a5e";
const RADIO_RECEIVE = 2;
const RADIO_TRANSMIT = 3;
const RADIO_LISTEN = 1;
// Frames end at their packet's time and last at most this long (29 data bytes), in seconds.
const LONGEST_FRAME = 0.016;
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
    const lanes = this.lanes();
    const legend = document.getElementById("tl-legend");
    if (legend && legend.hidden !== (lanes === 3)) legend.hidden = lanes === 3;
    const { rowH, laneH } = this.rowGeometry(nodes.length, h);
    ctx.textBaseline = "middle";
    nodes.forEach((node, r) => {
      const top = 6 + r * rowH;
      ctx.fillStyle = "#c4ccd6";
      ctx.textAlign = "left";
      ctx.font = `600 ${Math.min(13, Math.max(10, rowH * 0.3))}px ui-monospace, "DejaVu Sans Mono", monospace`;
      ctx.fillText(`node ${node}`, 10, top + (lanes * laneH + 4) / 2);
      ctx.fillStyle = "#1b222c";
      ctx.fillRect(LABEL_WIDTH, top, pw, lanes * (laneH + 1) + 3);

      for (let l = 0; l < 3; l++) {
        const [bit, color] = LANES[l];
        ctx.fillStyle = color;
        const y = top + 2 + l * (laneH + 1);
        this.stretches(m.history[node], t0, t1, (s) => (s & bit) !== 0, (xa, xb) => ctx.fillRect(xa, y, xb - xa, laneH));
      }
    });
    if (lanes > 3) this.drawRadio(ctx, nodes, t0, t1, xOf, rowH, laneH, pw);
    // Before the moment the page was given its picture from, nothing is known.
    if (m.since > t0) {
      ctx.fillStyle = "rgba(13, 17, 23, 0.55)";
      ctx.fillRect(LABEL_WIDTH, 0, Math.min(pw, xOf(m.since) - LABEL_WIDTH), h - AXIS_HEIGHT);
    }
    if (this.selection.size > MAX_ROWS) {
      ctx.fillStyle = "#8a96a6";
      ctx.font = "11px system-ui, sans-serif";
      ctx.textAlign = "left";
      ctx.textBaseline = "top";
      ctx.fillText(`+${this.selection.size - MAX_ROWS} more`, 10, h - AXIS_HEIGHT + 5);
    }
  }

  // One bar per stretch that a node's history holds a state `on`, however many changes that
  // keep it on fall inside it: `bar(xa, xb)` for each one in view, at least a pixel wide.
  stretches(hist, t0, t1, on, bar) {
    if (!hist || hist.count === 0) return;
    const pw = this.plotWidth();
    const xOf = (t) => LABEL_WIDTH + ((t - t0) / this.span) * pw;
    const now = Math.max(this.model.time, hist.time(hist.count - 1));
    let since = -1;
    for (let i = Math.max(0, hist.indexAt(t0)); i <= hist.count; i++) {
      const at = i < hist.count ? hist.time(i) : now;
      const lit = i < hist.count && on(hist.state(i));
      if (lit && since < 0) since = at;
      if ((!lit || at > t1) && since >= 0) {
        const xa = Math.max(LABEL_WIDTH, xOf(since));
        const xb = Math.min(LABEL_WIDTH + pw, xOf(at));
        if (xb > LABEL_WIDTH && xa < LABEL_WIDTH + pw) bar(xa, Math.max(xa + 1, xb));
        since = -1;
      }
      if (at > t1) break;
    }
  }

  // The LEDs' three, and the radio's two once the run has told of its radio.
  lanes() { return this.model.radio.next > 0 || this.model.radioStateKnown ? 5 : 3; }

  rowGeometry(rows, h) {
    const lanes = this.lanes();
    const rowH = Math.min(lanes === 5 ? 70 : 54, (h - AXIS_HEIGHT - 8) / rows);
    return { rowH, laneH: Math.max(2, Math.floor((rowH - 8) / lanes)) };
  }

  // The radio's two rows: from the radio states where the records tell them, else each
  // packet's frame from its first bit to its end, on the sender's transmit row and on the
  // receive row of each node that received it; in red, on the receive row, the frames of a
  // neighbour's that a node missed.
  drawRadio(ctx, nodes, t0, t1, xOf, rowH, laneH, pw) {
    const m = this.model;
    const s = m.radio;
    const states = m.radioStateKnown;
    if (states) {
      nodes.forEach((node, r) => {
        const hist = m.radioHistory[node];
        const y = (lane) => 6 + r * rowH + 2 + lane * (laneH + 1);
        ctx.fillStyle = LISTEN_COLOUR;
        const thin = Math.max(1, Math.floor(laneH / 4));
        this.stretches(hist, t0, t1, (v) => v === RADIO_LISTEN, (xa, xb) =>
          ctx.fillRect(xa, y(4) + (laneH - thin) / 2, xb - xa, thin));
        ctx.fillStyle = TX_COLOUR;
        this.stretches(hist, t0, t1, (v) => v === RADIO_TRANSMIT, (xa, xb) => ctx.fillRect(xa, y(3), xb - xa, laneH));
        ctx.fillStyle = RX_COLOUR;
        this.stretches(hist, t0, t1, (v) => v === RADIO_RECEIVE, (xa, xb) => ctx.fillRect(xa, y(4), xb - xa, laneH));
      });
    }
    const row = new Map(nodes.map((n, r) => [n, r]));
    const bar = (r, lane, start, end, colour) => {
      const xa = Math.max(LABEL_WIDTH, xOf(start));
      const xb = Math.min(LABEL_WIDTH + pw, xOf(end));
      if (xb < LABEL_WIDTH || xa > LABEL_WIDTH + pw) return;
      ctx.fillStyle = colour;
      ctx.fillRect(xa, 6 + r * rowH + 2 + lane * (laneH + 1), Math.max(1, xb - xa), laneH);
    };
    const past = t1 + LONGEST_FRAME * TICKS_PER_SECOND;
    for (let q = s.seqAtOrAfter(t0); q < s.next && s.time(q) <= past; q++) {
      const end = s.time(q);
      const start = end - s.air(q);
      if (start > t1) continue;
      const { rx, miss } = s.extra(q);
      if (!states) {
        const from = row.get(s.from(q));
        if (from !== undefined) bar(from, 3, start, end, TX_COLOUR);
        for (const n of rx) {
          const r = row.get(n);
          if (r !== undefined) bar(r, 4, start, end, RX_COLOUR);
        }
      }
      for (const n of miss) {
        const r = row.get(n);
        if (r !== undefined) bar(r, 4, start, end, MISSED_COLOUR);
      }
    }
  }

  // Where a node's lane of one LED (its bit), or of its radio ("tx", "rx"), is drawn at a
  // simulated time, in CSS pixels of the canvas; null when the node or the time is not in view.
  laneAt(node, bit, time) {
    const nodes = [...this.selection].slice(0, MAX_ROWS);
    const r = nodes.indexOf(node);
    const l = bit === "tx" ? 3 : bit === "rx" ? 4 : LANES.findIndex(([b]) => b === bit);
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
