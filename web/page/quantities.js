// What the page can tell of each node beyond its LEDs: its radio's state, the attributes its
// application sets and the run's declared figures, each under one key ("attr:hops",
// "fig:Energy.energy_total", "radio"), so the Selected panel, the node table and the colours
// read them alike. A colour scale maps a key's values over the nodes to colours, with its legend.

export const RADIO_STATES = ["off", "listening", "receiving", "transmitting"];
export const ATTRIBUTE_TEXT = 1;
export const ATTRIBUTE_NODE = 2;
const FIGURE_NETWORK = 5;
const FIGURE_TIME = 1;

// Every key the run has given values for so far: the radio state, the attributes in the order
// they were first seen, then the figures in the order the run declared them. `numeric`: a
// number that a scale can colour; the others (texts, node relations, the radio's state) are
// categories.
export function quantities(model) {
  const out = [];
  if (model.radioStateKnown) out.push({ key: "radio", label: "radio", title: "the radio's state", numeric: false });
  for (const [name, kind] of model.attributeNames) {
    out.push({ key: `attr:${name}`, label: name, title: `attribute ${name}`, numeric: kind !== ATTRIBUTE_TEXT && kind !== ATTRIBUTE_NODE });
  }
  for (const [id, f] of model.figures) {
    if (f.kind === FIGURE_NETWORK) continue;
    const [module, name] = id.split(".", 2);
    out.push({ key: `fig:${id}`, label: name, module, title: `${id}${f.kind === FIGURE_TIME ? " (s)" : ""}`, numeric: true });
  }
  return out;
}

// The node's value for the key: a number, a text, or null when none is known. A node relation
// is its other node's number; none is "none" (the root of a routing tree has no parent).
export function valueOf(model, key, node) {
  if (key === "radio") {
    const s = model.radioState[node];
    return s < 0 ? null : RADIO_STATES[s] || String(s);
  }
  if (key.startsWith("attr:")) {
    const a = model.attributes.get(node);
    const v = a && a.get(key.slice(5));
    if (!v) return null;
    if (v.kind === ATTRIBUTE_NODE) return v.value === null ? "none" : v.value;
    return v.value;
  }
  if (key.startsWith("fig:")) {
    const f = model.figures.get(key.slice(4));
    const v = f && f.values[node];
    return v === undefined || v === null ? null : v;
  }
  return null;
}

// Numbers with as many digits as they need, up to four significant ones past the point.
export function formatValue(v) {
  if (v === null || v === undefined) return "–";
  if (typeof v !== "number") return String(v);
  if (Number.isInteger(v)) return v.toLocaleString("en");
  const a = Math.abs(v);
  if (a >= 1000) return Math.round(v).toLocaleString("en");
  if (a >= 1) return String(Number(v.toPrecision(5)));
  return String(Number(v.toPrecision(4)));
}

// Viridis from its blue on: the dark end would vanish on the page's dark ground.
const STOPS = [[72, 40, 120], [62, 74, 137], [49, 104, 142], [38, 130, 142], [31, 158, 137],
  [53, 183, 121], [110, 206, 88], [181, 222, 43], [253, 231, 37]];
const CATEGORIES = ["#58b4f0", "#ff965a", "#b48cff", "#3ddc84", "#ff6f9c", "#e8d44d", "#4dd6c8", "#c8c8c8"];
export const NO_VALUE = "#2a3646";

function ramp(f) {
  const x = Math.min(1, Math.max(0, f)) * (STOPS.length - 1);
  const i = Math.min(STOPS.length - 2, Math.floor(x));
  const k = x - i;
  const c = STOPS[i].map((a, j) => Math.round(a + (STOPS[i + 1][j] - a) * k));
  return `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
}

// One key's colours over the given nodes: numbers on the ramp from their least to their
// greatest, anything else as categories (the most frequent first, the rest as one "other").
export class ColourScale {
  constructor(model, key, nodes, numeric) {
    this.key = key;
    this.numeric = numeric;
    this.values = new Map();
    let lo = Infinity;
    let hi = -Infinity;
    const counts = new Map();
    for (const n of nodes) {
      const v = valueOf(model, key, n);
      if (v === null) continue;
      if (numeric && typeof v === "number" && Number.isFinite(v)) {
        lo = Math.min(lo, v);
        hi = Math.max(hi, v);
        this.values.set(n, v);
      } else if (!numeric) {
        counts.set(v, (counts.get(v) || 0) + 1);
        this.values.set(n, v);
      }
    }
    this.lo = lo;
    this.hi = hi;
    const order = [...counts.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).map(([v]) => v);
    this.categories = new Map(order.slice(0, CATEGORIES.length - 1).map((v, i) => [v, CATEGORIES[i]]));
    this.other = order.length > this.categories.size;
  }

  // The node's colour, or null when it has no value.
  colour(node) {
    const v = this.values.get(node);
    if (v === undefined) return null;
    if (!this.numeric) return this.categories.get(v) || CATEGORIES[CATEGORIES.length - 1];
    return ramp(this.hi > this.lo ? (v - this.lo) / (this.hi - this.lo) : 1);
  }

  // The legend's contents, into `el`: the ramp between the least and greatest value, or the
  // categories' swatches.
  legend(el, label) {
    el.replaceChildren();
    const add = (tag, cls, text) => {
      const e = document.createElement(tag);
      if (cls) e.className = cls;
      if (text !== undefined) e.textContent = text;
      el.append(e);
      return e;
    };
    const swatch = (colour, text) => {
      const dot = document.createElement("i");
      dot.className = "dot";
      dot.style.background = colour;
      add("span", "").append(dot, text);
    };
    add("span", "scale-name", label);
    if (this.values.size === 0) {
      add("span", "", "no node has a value yet");
      return;
    }
    if (this.numeric) {
      add("span", "scale-end", formatValue(this.lo));
      const bar = add("i", "scale-ramp");
      bar.style.background = `linear-gradient(to right, ${STOPS.map((c) => `rgb(${c.join(", ")})`).join(", ")})`;
      add("span", "scale-end", formatValue(this.hi));
    } else {
      for (const [v, c] of this.categories) swatch(c, formatValue(v));
      if (this.other) swatch(CATEGORIES[CATEGORIES.length - 1], "other");
    }
    swatch(NO_VALUE, "none");
  }
}
