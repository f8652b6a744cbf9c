// The network at its nodes' positions: each node a disc with its LEDs, the links between
// them (thicker for better ones), and the radio traffic of the last simulated second: a
// sender flashes, and arrows fade from it to the nodes that received its packet and, in
// another colour, to the neighbours that missed it. The selected nodes' neighbours are
// ringed; with onlySelected, only their traffic is drawn: the packets they sent, and the
// arrows to them. Zoom and pan as on the tile grid. The links are drawn once into a layer
// of their own, so a frame costs the nodes and the arrows only. Two choices of the user's
// change what it shows: the routing tree (every node's "parent" relation as an arrow to its
// parent, over everything else, the links and the traffic dimmed under it), and a colour
// scale that fills each disc by a figure or an attribute in place of its LEDs.
import { GREEN, MAX_NODES, RED, YELLOW, POWER_OFF, POWER_NOT_BOOTED, POWER_ON } from "./model.js";
import { TICKS_PER_SECOND } from "./timefmt.js";
import { attachPanZoom, panZoomMethods } from "./panzoom.js";
import { ATTRIBUTE_NODE, NO_VALUE } from "./quantities.js";

const BACKGROUND = "#151b23";
const FACE_ON = "#2a3646";
const FACE_OFF = "#10151c";
const FACE_NOT_BOOTED = "#161d27";
const LED_COLOURS = [[GREEN, "#3ddc84"], [RED, "#ff5a5a"], [YELLOW, "#ffd24a"]];
const MIX = ["#2a3442", "#3ddc84", "#ff5a5a", "#c8b058", "#ffd24a", "#9edc62", "#ff965a", "#f0c890"];
export const RECEIVED_COLOUR = [88, 180, 240]; // the accent blue
export const MISSED_COLOUR = [255, 123, 114];  // the error red
const SELECTED = "#58b4f0";
const NEIGHBOUR = "#ffd24a";
export const TREE_COLOUR = "#e27bff"; // a hue no LED, arrow or ring has
const UNDER_TREE = 0.3; // what is left of the links and the traffic while the tree is shown
const PAD = 28;
const MAX_ARROWS = 3000; // per frame: the newest packets' arrows
const FRAME_BITS_BYTES = 7; // header and checksum around the data

// A frame's chance to arrive whole over a link, for the line's width: its bits are
// Manchester-coded, so a 4-byte packet is about 200 bits on the air.
function quality(prob) {
  return Math.pow(1 - Math.min(1, Math.max(0, prob)), 20 + 16 * (FRAME_BITS_BYTES + 4));
}

export class NetworkView {
  constructor(canvas, model, selection) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.model = model;
    this.selection = selection;
    this.links = document.createElement("canvas");
    this.width = 0;
    this.height = 0;
    this.needFit = true;
    this.needLinks = true;
    this.arrows = []; // what the last frame drew, for tests: [from, to, received, alpha]
    this.onlySelected = false;
    this.showTree = false;
    this.tree = []; // what the last frame drew of the routing tree, for tests: [child, parent]
    this.frames = 0; // frames drawn, for tests: an unchanged picture is not drawn again
    this.colours = null; // a ColourScale: discs filled by its values in place of their LEDs
    this.scale = 1;
    this.ox = 0;
    this.oy = 0;
    this.radius = 6;
    new ResizeObserver(() => { this.needFit = true; }).observe(canvas.parentElement);

    attachPanZoom(this, canvas);
  }

  viewChanged() { this.needLinks = true; }

  // Positions into the box, the same scale on both axes; y grows downwards, as the
  // topology tool's rows do.
  fit() {
    const box = this.canvas.parentElement;
    const w = box.clientWidth;
    const h = box.clientHeight;
    const dpr = window.devicePixelRatio || 1;
    for (const c of [this.canvas, this.links]) {
      c.width = Math.max(1, Math.round(w * dpr));
      c.height = Math.max(1, Math.round(h * dpr));
    }
    this.dpr = dpr;
    this.width = w;
    this.height = h;
    const t = this.model.topology;
    const nodes = t ? t.nodes : [];
    let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
    for (const n of nodes) {
      x0 = Math.min(x0, t.x[n]); x1 = Math.max(x1, t.x[n]);
      y0 = Math.min(y0, t.y[n]); y1 = Math.max(y1, t.y[n]);
    }
    if (!nodes.length) x0 = x1 = y0 = y1 = 0;
    const spanX = Math.max(x1 - x0, 1e-9);
    const spanY = Math.max(y1 - y0, 1e-9);
    // Room for a disc's radius at the edges: about the spacing between nodes.
    const spacing = Math.sqrt((Math.max(spanX, 1e-9) * Math.max(spanY, spanX / Math.max(1, nodes.length))) /
      Math.max(1, nodes.length));
    const inner = (v, pad) => Math.max(1, v - 2 * pad);
    const sx = x1 > x0 ? inner(w, PAD) / spanX : Infinity;
    const sy = y1 > y0 ? inner(h, PAD) / spanY : Infinity;
    this.scale = Math.min(sx, sy);
    if (!Number.isFinite(this.scale)) this.scale = 1;
    this.ox = (w - (x1 - x0) * this.scale) / 2 - x0 * this.scale;
    this.oy = (h - (y1 - y0) * this.scale) / 2 - y0 * this.scale;
    this.baseRadius = Math.max(3, Math.min(22, spacing * this.scale * 0.3));
    this.clampPan();
  }

  // A node's centre on screen, in CSS pixels of the canvas; null without a position.
  nodeCenter(node) {
    const t = this.model.topology;
    if (!t || !t.has[node]) return null;
    return {
      x: this.panX + (this.ox + t.x[node] * this.scale) * this.zoom,
      y: this.panY + (this.oy + t.y[node] * this.scale) * this.zoom,
    };
  }

  // The same names as the tile grid's, so that tests and the page treat both alike.
  tileCenter(node) { return this.nodeCenter(node); }

  nodeRadius() { return Math.min(60, this.baseRadius * Math.sqrt(this.zoom)); }

  ledCenter(node, led) {
    const c = this.nodeCenter(node);
    const r = this.nodeRadius();
    if (r < 7) return { x: c.x, y: c.y, r };
    const i = LED_COLOURS.findIndex(([bit]) => bit === led);
    return { x: c.x + (i - 1) * r * 0.5, y: c.y + r * 0.15, r: r * 0.2 };
  }

  hit(clientX, clientY) {
    if (this.dragged) return -1;
    const t = this.model.topology;
    if (!t) return -1;
    const rect = this.canvas.getBoundingClientRect();
    const x = clientX - rect.left;
    const y = clientY - rect.top;
    const reach = Math.max(8, this.nodeRadius() * 1.3);
    let best = -1;
    let bestD = reach;
    for (const n of t.nodes) {
      const c = this.nodeCenter(n);
      const d = Math.hypot(c.x - x, c.y - y);
      if (d <= bestD) {
        best = n;
        bestD = d;
      }
    }
    return best;
  }

  caption(node) {
    const power = this.model.power[node];
    if (power === POWER_OFF) return "off";
    if (power === POWER_NOT_BOOTED) return "not booted";
    const counter = this.model.counters[node];
    return Number.isNaN(counter) ? "–" : String(counter);
  }

  // Every selected node's neighbours: the nodes its links reach.
  highlighted() {
    const t = this.model.topology;
    const out = new Set();
    if (!t) return out;
    for (const s of this.selection) for (const n of t.neighbours(s)) if (!this.selection.has(n)) out.add(n);
    return out;
  }

  drawLinks() {
    const ctx = this.links.getContext("2d");
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    ctx.clearRect(0, 0, this.width, this.height);
    const t = this.model.topology;
    if (!t) return;
    const zoomWidth = Math.sqrt(this.zoom);
    // A pair drawn once, from its better direction; one that hears the other only one way is dashed.
    for (const [key, prob] of t.links) {
      const a = Math.floor(key / MAX_NODES);
      const b = key % MAX_NODES;
      if (!t.has[a] || !t.has[b] || prob >= 1) continue;
      const back = t.links.get(t.key(b, a));
      if (back !== undefined && back < 1 && (back < prob || (back === prob && b < a))) continue;
      const q = Math.max(quality(prob), back !== undefined && back < 1 ? quality(back) : 0);
      const pa = this.nodeCenter(a);
      const pb = this.nodeCenter(b);
      ctx.beginPath();
      ctx.moveTo(pa.x, pa.y);
      ctx.lineTo(pb.x, pb.y);
      ctx.lineWidth = (0.5 + 3 * q) * zoomWidth;
      ctx.strokeStyle = `rgba(138, 150, 166, ${0.25 + 0.45 * q})`;
      ctx.setLineDash(back === undefined || back >= 1 ? [4, 4] : []);
      ctx.stroke();
    }
    ctx.setLineDash([]);
  }

  drawNode(node, r, ring) {
    const ctx = this.ctx;
    const m = this.model;
    const c = this.nodeCenter(node);
    if (c.x < -r || c.y < -r || c.x > this.width + r || c.y > this.height + r) return;
    const power = m.power[node];
    const leds = power === POWER_ON ? m.leds[node] : 0;
    ctx.beginPath();
    ctx.arc(c.x, c.y, r, 0, 2 * Math.PI);
    const scaled = this.colours !== null;
    ctx.fillStyle = power === POWER_OFF ? FACE_OFF : power === POWER_NOT_BOOTED ? FACE_NOT_BOOTED : FACE_ON;
    if (scaled) ctx.fillStyle = this.colours.colour(node) || NO_VALUE;
    else if (r < 7 && power === POWER_ON && leds) ctx.fillStyle = MIX[leds];
    ctx.fill();
    ctx.lineWidth = ring ? 2.5 : 1;
    ctx.strokeStyle = ring || (power === POWER_OFF ? "#4a5566" : "#3a4658");
    ctx.setLineDash(power === POWER_OFF && !ring ? [3, 2] : []);
    ctx.stroke();
    ctx.setLineDash([]);
    if (r >= 7 && power === POWER_ON && !scaled) {
      for (const [bit, colour] of LED_COLOURS) {
        const p = this.ledCenter(node, bit);
        ctx.beginPath();
        ctx.arc(p.x, p.y, p.r, 0, 2 * Math.PI);
        ctx.fillStyle = leds & bit ? colour : "#0b0f14";
        ctx.fill();
      }
    }
    if (r >= 9) {
      ctx.font = `600 ${Math.round(Math.min(13, Math.max(9, r * 0.55)))}px ui-monospace, "DejaVu Sans Mono", monospace`;
      ctx.textAlign = "center";
      ctx.textBaseline = "bottom";
      ctx.fillStyle = ring === SELECTED ? "#9ad4ff" : power === POWER_ON ? "#c4ccd6" : "#5d6878";
      if (scaled) {
        // Light digits on a dark rim read on every colour of the scale.
        ctx.textBaseline = "middle";
        ctx.lineWidth = 3;
        ctx.strokeStyle = "rgba(13, 17, 23, 0.8)";
        ctx.strokeText(String(node), c.x, c.y);
        ctx.fillStyle = ring === SELECTED ? "#9ad4ff" : "#f2f5f8";
        ctx.fillText(String(node), c.x, c.y);
      } else {
        ctx.fillText(String(node), c.x, c.y - r * 0.15);
      }
    }
  }

  // An arrow from the edge of one disc to the edge of the other.
  drawArrow(a, b, r, rgb, alpha, dashed) {
    const ctx = this.ctx;
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const d = Math.hypot(dx, dy);
    if (d < 2 * r + 2) return;
    const ux = dx / d;
    const uy = dy / d;
    const sx = a.x + ux * (r + 1);
    const sy = a.y + uy * (r + 1);
    const ex = b.x - ux * (r + 2);
    const ey = b.y - uy * (r + 2);
    const head = Math.max(5, Math.min(12, r * 0.8));
    ctx.strokeStyle = ctx.fillStyle = `rgba(${rgb[0]}, ${rgb[1]}, ${rgb[2]}, ${alpha})`;
    ctx.lineWidth = 1.5;
    ctx.setLineDash(dashed ? [5, 4] : []);
    ctx.beginPath();
    ctx.moveTo(sx, sy);
    ctx.lineTo(ex - ux * head * 0.6, ey - uy * head * 0.6);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.beginPath();
    ctx.moveTo(ex, ey);
    ctx.lineTo(ex - ux * head - uy * head * 0.5, ey - uy * head + ux * head * 0.5);
    ctx.lineTo(ex - ux * head + uy * head * 0.5, ey - uy * head - ux * head * 0.5);
    ctx.closePath();
    ctx.fill();
  }

  // The newest packets of the last simulated second, newest last.
  recentPackets() {
    const s = this.model.radio;
    const out = [];
    if (!TICKS_PER_SECOND) return out;
    const since = this.model.time - TICKS_PER_SECOND;
    for (let q = s.next - 1; q >= s.first && out.length < MAX_ARROWS; q--) {
      if (s.time(q) < since) break;
      out.push(q);
    }
    return out.reverse();
  }

  // What a frame shows besides the nodes (which say so through the model's dirty list) and
  // the view (through needLinks). A frame that would draw the same picture is skipped: with
  // thousands of arrows a frame costs tens of milliseconds, and frames drawn back to back
  // keep the page from taking in its messages (a seek's state waited most of a second).
  frameKey() {
    const m = this.model;
    let selected = 0;
    for (const n of this.selection) selected = (selected * 31 + n + 1) | 0;
    return `${m.time} ${m.radio.first} ${m.radio.next} ${TICKS_PER_SECOND} ${this.showTree} ${this.onlySelected} ` +
      `${this.selection.size} ${selected}`;
  }

  draw() {
    const m = this.model;
    // A frame that draws draws every node: the discs are few next to the tile grid's.
    let due = m.takeDirty().length > 0;
    if (m.layoutChanged || m.topologyChanged) {
      m.layoutChanged = false;
      m.topologyChanged = false;
      this.needFit = true;
    }
    if (this.needFit) {
      this.needFit = false;
      this.fit();
      this.needLinks = true;
    }
    if (this.needLinks) {
      this.needLinks = false;
      this.drawLinks();
      due = true;
    }
    const key = this.frameKey();
    if (!due && key === this.drawnKey && this.colours === this.drawnColours && m.radio === this.drawnRadio) return;
    this.drawnKey = key;
    this.drawnColours = this.colours;
    this.drawnRadio = m.radio;
    this.frames++;
    const ctx = this.ctx;
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    ctx.fillStyle = BACKGROUND;
    ctx.fillRect(0, 0, this.width, this.height);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = this.showTree ? UNDER_TREE : 1;
    ctx.drawImage(this.links, 0, 0);
    ctx.globalAlpha = 1;
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    const t = m.topology;
    if (!t) return;
    const r = this.nodeRadius();

    // The selected nodes' links to their neighbours, over the others.
    const near = this.highlighted();
    ctx.strokeStyle = "rgba(255, 210, 74, 0.55)";
    ctx.lineWidth = 2;
    for (const s of this.selection) {
      const a = this.nodeCenter(s);
      if (!a) continue;
      for (const n of t.neighbours(s)) {
        const b = this.nodeCenter(n);
        if (!b) continue;
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        ctx.stroke();
      }
    }

    const s = m.radio;
    const sel = this.selection;
    // Only the selected nodes' traffic: a packet that one of them sent, or that reached or missed one.
    const theirs = (q) => {
      if (sel.has(s.from(q))) return true;
      const { rx, miss } = s.extra(q);
      return rx.some((n) => sel.has(n)) || miss.some((n) => sel.has(n));
    };
    const recent = this.onlySelected ? this.recentPackets().filter(theirs) : this.recentPackets();
    const drawn = (from, to) => !this.onlySelected || sel.has(from) || sel.has(to);
    // Senders flash under their discs: a ring that widens and fades.
    for (const q of recent) {
      const age = Math.min(1, Math.max(0, (m.time - s.time(q)) / TICKS_PER_SECOND));
      const c = this.nodeCenter(s.from(q));
      if (!c) continue;
      ctx.beginPath();
      ctx.arc(c.x, c.y, r * (1.15 + 0.6 * age), 0, 2 * Math.PI);
      ctx.lineWidth = 2;
      ctx.strokeStyle = `rgba(230, 240, 255, ${(this.showTree ? UNDER_TREE / 2 : 0.8) * (1 - age)})`;
      ctx.stroke();
    }
    // Under the tree the discs step back too, unless they show the colours asked for.
    ctx.globalAlpha = this.showTree && this.colours === null ? 0.5 : 1;
    for (const n of t.nodes) this.drawNode(n, r, this.selection.has(n) ? SELECTED : near.has(n) ? NEIGHBOUR : null);
    ctx.globalAlpha = 1;

    this.arrows = [];
    const dim = this.showTree ? UNDER_TREE : 1;
    for (const q of recent) {
      const alpha = dim * (1 - Math.min(1, Math.max(0, (m.time - s.time(q)) / TICKS_PER_SECOND)));
      if (alpha <= 0.02 * dim) continue;
      const from = s.from(q);
      const a = this.nodeCenter(from);
      if (!a) continue;
      const { rx, miss } = s.extra(q);
      for (const n of rx) {
        const b = drawn(from, n) && this.nodeCenter(n);
        if (b) this.drawArrow(a, b, r, RECEIVED_COLOUR, alpha, false);
        if (b) this.arrows.push([from, n, true, alpha]);
      }
      for (const n of miss) {
        const b = drawn(from, n) && this.nodeCenter(n);
        if (b) this.drawArrow(a, b, r, MISSED_COLOUR, alpha, true);
        if (b) this.arrows.push([from, n, false, alpha]);
      }
    }
    this.tree = [];
    if (this.showTree) this.drawTree(r);
  }

  // Each node's arrow to its parent, sized by the discs: thick with large heads on a small
  // network, hairlines with small heads on a dense one, always on a dark rim so that it
  // stands out of the links and discs under it.
  drawTree(r) {
    const m = this.model;
    const ctx = this.ctx;
    const width = Math.min(3.5, Math.max(1.6, r * 0.3));
    const edges = [];
    for (const [node, attrs] of m.attributes) {
      const p = attrs.get("parent");
      if (!p || p.kind !== ATTRIBUTE_NODE || p.value === null || p.value === node) continue;
      const a = this.nodeCenter(node);
      const b = this.nodeCenter(p.value);
      if (a && b) edges.push([node, p.value, a, b]);
    }
    const shapes = [];
    for (const [child, parent, a, b] of edges) {
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      const d = Math.hypot(dx, dy);
      if (d < 1) continue;
      const ux = dx / d;
      const uy = dy / d;
      // From the child's rim to the parent's; where discs nearly touch, from the child's centre.
      let from = r + 1;
      const to = r + 1.5;
      if (d - from - to < 6) from = 0;
      const len = d - from - to;
      if (len <= 1) continue;
      const head = Math.max(3, Math.min(12, r * 0.9, len * 0.6));
      shapes.push({ sx: a.x + ux * from, sy: a.y + uy * from, ex: b.x - ux * to, ey: b.y - uy * to, ux, uy, head });
      this.tree.push([child, parent]);
    }
    const path = (k, grow) => {
      const { sx, sy, ex, ey, ux, uy } = k;
      const head = k.head + grow;
      ctx.beginPath();
      ctx.moveTo(sx, sy);
      ctx.lineTo(ex - ux * head * 0.7, ey - uy * head * 0.7);
      ctx.stroke();
      ctx.beginPath();
      ctx.moveTo(ex + ux * grow * 0.5, ey + uy * grow * 0.5);
      ctx.lineTo(ex - ux * head - uy * head * 0.55, ey - uy * head + ux * head * 0.55);
      ctx.lineTo(ex - ux * head + uy * head * 0.55, ey - uy * head - ux * head * 0.55);
      ctx.closePath();
      ctx.fill();
    };
    ctx.lineCap = "round";
    ctx.lineJoin = "round";
    ctx.strokeStyle = ctx.fillStyle = "rgba(13, 17, 23, 0.85)";
    ctx.lineWidth = width + 3;
    for (const k of shapes) path(k, 1.5);
    ctx.strokeStyle = ctx.fillStyle = TREE_COLOUR;
    ctx.lineWidth = width;
    for (const k of shapes) path(k, 0);
    ctx.lineCap = "butt";
    ctx.lineJoin = "miter";
  }

  redraw() {
    this.needLinks = true;
  }
}

Object.assign(NetworkView.prototype, panZoomMethods);
