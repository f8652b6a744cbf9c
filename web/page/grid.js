// The network: one tile per node on a canvas, with its three LEDs, its number, its counter
// and whether it is on, off or not booted yet. Only the tiles that changed are drawn again, so a thousand nodes
// blinking at full speed cost a few hundred small fills a frame.
import { GREEN, RED, YELLOW, POWER_OFF, POWER_NOT_BOOTED, POWER_ON } from "./model.js";

const LEDS = [
  [GREEN, "#3ddc84", "rgba(61, 220, 132, 0.28)"],
  [RED, "#ff5a5a", "rgba(255, 90, 90, 0.28)"],
  [YELLOW, "#ffd24a", "rgba(255, 210, 74, 0.28)"],
];
const BACKGROUND = "#151b23";

export class GridView {
  constructor(canvas, model, selection) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.model = model;
    this.selection = selection;
    this.size = 0;
    this.cols = 1;
    this.ox = 0;
    this.oy = 0;
    this.needFull = true;
    new ResizeObserver(() => { this.needFull = true; }).observe(canvas.parentElement);
  }

  // The largest square tile that fits all nodes into the box.
  layout() {
    const box = this.canvas.parentElement;
    const w = box.clientWidth;
    const h = box.clientHeight;
    const dpr = window.devicePixelRatio || 1;
    this.canvas.width = Math.max(1, Math.round(w * dpr));
    this.canvas.height = Math.max(1, Math.round(h * dpr));
    this.ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const n = Math.max(1, this.model.nodeCount);
    const pad = 12;
    let best = 0;
    let bestCols = 1;
    for (let cols = 1; cols <= n; cols++) {
      const rows = Math.ceil(n / cols);
      const size = Math.min((w - 2 * pad) / cols, (h - 2 * pad) / rows);
      if (size > best) {
        best = size;
        bestCols = cols;
      }
    }
    this.size = Math.min(Math.floor(best), 132);
    this.cols = bestCols;
    const rows = Math.ceil(n / bestCols);
    this.ox = Math.floor((w - this.size * bestCols) / 2);
    this.oy = Math.floor((h - this.size * rows) / 2);
    this.width = w;
    this.height = h;
  }

  tileOrigin(node) {
    return [this.ox + (node % this.cols) * this.size, this.oy + Math.floor(node / this.cols) * this.size];
  }

  // Centre of one LED of a node's tile, in CSS pixels of the canvas.
  ledCenter(node, led) {
    const [x, y] = this.tileOrigin(node);
    const g = this.geometry();
    const i = LEDS.findIndex(([bit]) => bit === led);
    return { x: x + g.inset + g.ledX[i], y: y + g.inset + g.ledY, r: g.ledR };
  }

  geometry() {
    const s = this.size;
    const gap = Math.max(2, Math.round(s * 0.08));
    const inner = s - gap;
    const ledR = Math.max(1.5, inner * (inner >= 40 ? 0.085 : 0.12));
    const step = inner / 4;
    return {
      gap, inner, inset: gap / 2, ledR,
      ledX: [step, 2 * step, 3 * step],
      ledY: inner >= 40 ? inner * 0.66 : inner * 0.55,
      labels: inner >= 26, counter: inner >= 50,
    };
  }

  hit(clientX, clientY) {
    const r = this.canvas.getBoundingClientRect();
    const x = clientX - r.left - this.ox;
    const y = clientY - r.top - this.oy;
    if (x < 0 || y < 0 || this.size === 0) return -1;
    const col = Math.floor(x / this.size);
    const node = Math.floor(y / this.size) * this.cols + col;
    return col < this.cols && node < this.model.nodeCount ? node : -1;
  }

  // What the tile says in place of the counter: a node that has not booted has none.
  caption(node) {
    const power = this.model.power[node];
    if (power === POWER_OFF) return "off";
    if (power === POWER_NOT_BOOTED) return "not booted";
    const counter = this.model.counters[node];
    return Number.isNaN(counter) ? "–" : String(counter);
  }

  drawTile(node, g) {
    const ctx = this.ctx;
    const m = this.model;
    const [x0, y0] = this.tileOrigin(node);
    const x = x0 + g.inset;
    const y = y0 + g.inset;
    const s = g.inner;
    const power = m.power[node];
    const selected = this.selection.has(node);
    ctx.fillStyle = BACKGROUND;
    ctx.fillRect(x0, y0, this.size, this.size);

    const radius = Math.min(8, s * 0.14);
    ctx.beginPath();
    ctx.roundRect(x + 0.5, y + 0.5, s - 1, s - 1, radius);
    ctx.fillStyle = power === POWER_OFF ? "#10151c" : power === POWER_NOT_BOOTED ? "#121820" : "#1f2935";
    ctx.fill();
    if (selected) {
      ctx.lineWidth = 2;
      ctx.strokeStyle = "#58b4f0";
      ctx.setLineDash([]);
    } else if (power === POWER_OFF) {
      ctx.lineWidth = 1;
      ctx.strokeStyle = "#4a5566";
      ctx.setLineDash([3, 3]);
    } else {
      ctx.lineWidth = 1;
      ctx.strokeStyle = "#2c3646";
      ctx.setLineDash([]);
    }
    ctx.stroke();
    ctx.setLineDash([]);

    if (g.labels) {
      const font = Math.max(9, Math.min(14, Math.round(s * 0.17)));
      ctx.font = `600 ${font}px ui-monospace, "DejaVu Sans Mono", monospace`;
      ctx.textBaseline = "top";
      ctx.textAlign = "left";
      ctx.fillStyle = selected ? "#9ad4ff" : power !== POWER_ON ? "#5d6878" : "#c4ccd6";
      ctx.fillText(String(node), x + s * 0.1, y + s * 0.1);
      if (g.counter && power !== POWER_NOT_BOOTED) {
        ctx.textAlign = "right";
        ctx.fillStyle = "#7d8898";
        ctx.font = `${font - 1}px ui-monospace, "DejaVu Sans Mono", monospace`;
        ctx.fillText(this.caption(node), x + s * 0.9, y + s * 0.1);
      }
    }
    if (power === POWER_NOT_BOOTED) {
      // No LEDs to show yet: a node that has not booted is not one whose LEDs are off.
      if (g.counter) {
        ctx.textAlign = "center";
        ctx.textBaseline = "middle";
        ctx.fillStyle = "#5d6878";
        ctx.font = `${Math.max(9, Math.min(12, Math.round(s * 0.12)))}px system-ui, sans-serif`;
        ctx.fillText(this.caption(node), x + s / 2, y + g.ledY);
      }
      return;
    }

    const leds = power === POWER_OFF ? 0 : m.leds[node];
    for (let i = 0; i < 3; i++) {
      const [bit, on, glow] = LEDS[i];
      const cx = x + g.ledX[i];
      const cy = y + g.ledY;
      if (leds & bit) {
        ctx.beginPath();
        ctx.arc(cx, cy, g.ledR * 1.45, 0, 2 * Math.PI);
        ctx.fillStyle = glow;
        ctx.fill();
        ctx.beginPath();
        ctx.arc(cx, cy, g.ledR, 0, 2 * Math.PI);
        ctx.fillStyle = on;
        ctx.fill();
      } else {
        ctx.beginPath();
        ctx.arc(cx, cy, g.ledR, 0, 2 * Math.PI);
        ctx.fillStyle = "#0b0f14";
        ctx.fill();
        ctx.lineWidth = 1;
        ctx.strokeStyle = "#344052";
        ctx.stroke();
      }
    }
  }

  // Draws what changed since the last frame; everything after a resize or a new layout.
  draw() {
    const m = this.model;
    const dirty = m.takeDirty();
    if (m.layoutChanged) {
      m.layoutChanged = false;
      this.needFull = true;
    }
    if (this.needFull) {
      this.needFull = false;
      this.layout();
      const ctx = this.ctx;
      ctx.fillStyle = BACKGROUND;
      ctx.fillRect(0, 0, this.width, this.height);
      if (m.nodeCount === 0) {
        ctx.fillStyle = "#8a96a6";
        ctx.font = "14px system-ui, sans-serif";
        ctx.textAlign = "center";
        ctx.textBaseline = "middle";
        ctx.fillText(m.status === "waiting" ? "Waiting for a simulation…" : "No nodes yet", this.width / 2, this.height / 2);
        return;
      }
      const g = this.geometry();
      for (let n = 0; n < m.nodeCount; n++) this.drawTile(n, g);
      return;
    }
    if (dirty.length === 0) return;
    const g = this.geometry();
    for (const n of dirty) {
      if (n < m.nodeCount) this.drawTile(n, g);
    }
  }

  redraw() { this.needFull = true; }
}
