// The network: one tile per node on a canvas, with its three LEDs, its number, its counter
// and whether it is on, off or not booted yet. Where each tile lies is the layout's
// business (a grid today; any layout that gives each node a square will do), and the view
// zooms and pans over it: the wheel zooms around the pointer, dragging pans. Only the
// tiles that changed are drawn again, and only those in view; a tile drawn a few pixels
// wide is a few rectangles, so ten thousand nodes blinking at once stay cheap. Given a
// colour scale, a tile is filled by its node's value in place of its LEDs.
import { GREEN, RED, YELLOW, POWER_OFF, POWER_NOT_BOOTED, POWER_ON } from "./model.js";
import { attachPanZoom, panZoomMethods } from "./panzoom.js";
import { NO_VALUE } from "./quantities.js";

const LEDS = [
  [GREEN, "#3ddc84", "rgba(61, 220, 132, 0.28)"],
  [RED, "#ff5a5a", "rgba(255, 90, 90, 0.28)"],
  [YELLOW, "#ffd24a", "rgba(255, 210, 74, 0.28)"],
];
const BACKGROUND = "#151b23";
const TILE_ON = "#1f2935";
const TILE_OFF = "#10151c";
const TILE_NOT_BOOTED = "#121820";
const LED_DARK = "#0b0f14";
const MAX_TILE = 132; // CSS pixels, at zoom 1
const PAD = 12;
// A tile too small for three LEDs shows one colour: the mix of the LEDs it has lit.
const MIX = ["#2a3442", "#3ddc84", "#ff5a5a", "#c8b058", "#ffd24a", "#9edc62", "#ff965a", "#f0c890"];

// Nodes in rows and columns, numbered left to right: the largest square tile that fits
// them all into the box.
export class GridLayout {
  constructor() {
    this.size = 0;
    this.cols = 1;
    this.ox = 0;
    this.oy = 0;
    this.count = 0;
  }

  fit(count, w, h) {
    const n = Math.max(1, count);
    let best = 0;
    let bestCols = 1;
    // The best column count is near sqrt(n * w / h); looking around it is enough.
    const guess = Math.max(1, Math.round(Math.sqrt((n * Math.max(1, w - 2 * PAD)) / Math.max(1, h - 2 * PAD))));
    for (let cols = Math.max(1, guess - 3); cols <= Math.min(n, guess + 3); cols++) {
      const rows = Math.ceil(n / cols);
      const size = Math.min((w - 2 * PAD) / cols, (h - 2 * PAD) / rows);
      if (size > best) {
        best = size;
        bestCols = cols;
      }
    }
    // Whole pixels while tiles are large enough for them to matter.
    this.size = Math.min(best >= 8 ? Math.floor(best) : best, MAX_TILE);
    this.cols = bestCols;
    this.count = count;
    const rows = Math.ceil(n / bestCols);
    this.ox = Math.floor((w - this.size * bestCols) / 2);
    this.oy = Math.floor((h - this.size * rows) / 2);
  }

  // Top-left corner of a node's square, in layout pixels.
  origin(node) {
    return [this.ox + (node % this.cols) * this.size, this.oy + Math.floor(node / this.cols) * this.size];
  }

  // The node whose square holds the point, or -1.
  at(x, y) {
    const col = Math.floor((x - this.ox) / this.size);
    const row = Math.floor((y - this.oy) / this.size);
    if (x < this.ox || y < this.oy || col >= this.cols || this.size === 0) return -1;
    const node = row * this.cols + col;
    return node < this.count ? node : -1;
  }

  // The nodes whose squares may meet the rectangle, as a list of [first, last] runs.
  runsIn(x0, y0, x1, y1) {
    if (this.size === 0) return [];
    const c0 = Math.max(0, Math.floor((x0 - this.ox) / this.size));
    const c1 = Math.min(this.cols - 1, Math.floor((x1 - this.ox) / this.size));
    const r0 = Math.max(0, Math.floor((y0 - this.oy) / this.size));
    const r1 = Math.floor((y1 - this.oy) / this.size);
    const runs = [];
    for (let r = r0; r <= r1 && r * this.cols < this.count; r++) {
      if (c0 > c1) break;
      runs.push([r * this.cols + c0, Math.min(this.count - 1, r * this.cols + c1)]);
    }
    return runs;
  }
}

export class GridView {
  constructor(canvas, model, selection) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.model = model;
    this.selection = selection;
    this.layout = new GridLayout();
    this.needFull = true;
    this.colours = null; // a ColourScale, or null for the LEDs
    this.width = 0;
    this.height = 0;
    new ResizeObserver(() => { this.needFull = true; }).observe(canvas.parentElement);

    attachPanZoom(this, canvas);
  }

  viewChanged() { this.needFull = true; }

  fit() {
    const box = this.canvas.parentElement;
    const w = box.clientWidth;
    const h = box.clientHeight;
    const dpr = window.devicePixelRatio || 1;
    this.canvas.width = Math.max(1, Math.round(w * dpr));
    this.canvas.height = Math.max(1, Math.round(h * dpr));
    this.ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    this.width = w;
    this.height = h;
    this.layout.fit(this.model.nodeCount, w, h);
    this.clampPan();
  }

  // A node's tile on screen: top-left corner and side, in CSS pixels of the canvas.
  tile(node) {
    const [x, y] = this.layout.origin(node);
    return { x: this.panX + x * this.zoom, y: this.panY + y * this.zoom, size: this.layout.size * this.zoom };
  }

  tileCenter(node) {
    const t = this.tile(node);
    return { x: t.x + t.size / 2, y: t.y + t.size / 2 };
  }

  // Centre of one LED of a node's tile, in CSS pixels of the canvas.
  ledCenter(node, led) {
    const t = this.tile(node);
    const g = this.geometry(t.size);
    const i = LEDS.findIndex(([bit]) => bit === led);
    if (g.mixed) return { x: t.x + t.size / 2, y: t.y + t.size / 2, r: t.size / 2 };
    return { x: t.x + g.inset + g.ledX[i], y: t.y + g.inset + g.ledY, r: g.ledR };
  }

  geometry(size) {
    const gap = size >= 8 ? Math.max(2, Math.round(size * 0.08)) : size >= 3 ? 1 : 0;
    const inner = size - gap;
    const ledR = Math.max(1.5, inner * (inner >= 40 ? 0.085 : 0.12));
    const step = inner / 4;
    return {
      gap, inner, inset: gap / 2, ledR,
      ledX: [step, 2 * step, 3 * step],
      ledY: inner >= 40 ? inner * 0.66 : inner * 0.55,
      mixed: inner < 9, // one colour for the three LEDs
      plain: inner < 20, // rectangles only: no rounded corners, circles or text
      labels: inner >= 26, counter: inner >= 50,
    };
  }

  hit(clientX, clientY) {
    if (this.dragged) return -1;
    const r = this.canvas.getBoundingClientRect();
    const x = (clientX - r.left - this.panX) / this.zoom;
    const y = (clientY - r.top - this.panY) / this.zoom;
    return this.layout.at(x, y);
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
    const t = this.tile(node);
    if (t.x + t.size < 0 || t.y + t.size < 0 || t.x > this.width || t.y > this.height) return;
    const ctx = this.ctx;
    const m = this.model;
    const power = m.power[node];
    const selected = this.selection.has(node);
    const leds = power === POWER_OFF ? 0 : m.leds[node];
    ctx.fillStyle = BACKGROUND;
    ctx.fillRect(t.x, t.y, t.size, t.size);
    const x = t.x + g.inset;
    const y = t.y + g.inset;
    const s = g.inner;
    const scaled = this.colours !== null;
    let face = power === POWER_OFF ? TILE_OFF : power === POWER_NOT_BOOTED ? TILE_NOT_BOOTED : TILE_ON;
    if (scaled) face = this.colours.colour(node) || NO_VALUE;

    if (g.plain) {
      ctx.fillStyle = selected ? "#58b4f0" : face;
      ctx.fillRect(x, y, s, s);
      if (power !== POWER_ON || scaled) return;
      if (g.mixed) {
        if (leds === 0) return;
        const k = selected ? Math.max(1, s * 0.2) : 0;
        ctx.fillStyle = MIX[leds];
        ctx.fillRect(x + k, y + k, s - 2 * k, s - 2 * k);
        return;
      }
      const d = Math.max(2, Math.floor(s / 4));
      for (let i = 0; i < 3; i++) {
        const [bit, on] = LEDS[i];
        ctx.fillStyle = leds & bit ? on : LED_DARK;
        ctx.fillRect(x + g.ledX[i] - d / 2, y + g.ledY - d / 2, d, d);
      }
      return;
    }

    const radius = Math.min(8, s * 0.14);
    ctx.beginPath();
    ctx.roundRect(x + 0.5, y + 0.5, s - 1, s - 1, radius);
    ctx.fillStyle = face;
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
      if (scaled) {
        // Light digits on a dark rim read on every colour of the scale.
        ctx.lineWidth = 3;
        ctx.strokeStyle = "rgba(13, 17, 23, 0.8)";
        ctx.strokeText(String(node), x + s * 0.1, y + s * 0.1);
        ctx.fillStyle = selected ? "#9ad4ff" : "#f2f5f8";
      }
      ctx.fillText(String(node), x + s * 0.1, y + s * 0.1);
      if (g.counter && power !== POWER_NOT_BOOTED) {
        ctx.textAlign = "right";
        ctx.fillStyle = scaled ? "#f2f5f8" : "#7d8898";
        ctx.font = `${font - 1}px ui-monospace, "DejaVu Sans Mono", monospace`;
        if (scaled) ctx.strokeText(this.caption(node), x + s * 0.9, y + s * 0.1);
        ctx.fillText(this.caption(node), x + s * 0.9, y + s * 0.1);
      }
    }
    if (scaled) return;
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
        ctx.fillStyle = LED_DARK;
        ctx.fill();
        ctx.lineWidth = 1;
        ctx.strokeStyle = "#344052";
        ctx.stroke();
      }
    }
  }

  // Draws what changed since the last frame; everything in view after a resize, a new
  // layout, a zoom or a pan.
  draw() {
    const m = this.model;
    const dirty = m.takeDirty();
    if (m.layoutChanged) {
      m.layoutChanged = false;
      this.needFull = true;
    }
    if (this.needFull) {
      this.needFull = false;
      this.fit();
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
      const g = this.geometry(this.layout.size * this.zoom);
      const z = this.zoom;
      const runs = this.layout.runsIn(-this.panX / z, -this.panY / z, (this.width - this.panX) / z,
        (this.height - this.panY) / z);
      for (const [first, last] of runs) {
        for (let n = first; n <= last; n++) this.drawTile(n, g);
      }
      return;
    }
    if (dirty.length === 0) return;
    const g = this.geometry(this.layout.size * this.zoom);
    for (const n of dirty) {
      if (n < m.nodeCount) this.drawTile(n, g);
    }
  }

  redraw() { this.needFull = true; }
}

Object.assign(GridView.prototype, panZoomMethods);
