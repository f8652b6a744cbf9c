// The page's picture of the run, as the bridge reads it from the nodes' messages: every
// node's LEDs, counter and power, each node's LED changes over simulated time, and the
// log. The page never reads the messages' text for meaning: the bridge says which LED a
// line lit and when what a node shows changed. Typed arrays throughout, so a long run at
// full speed costs little memory and no collection pauses.
import { setTicksPerSecond } from "./timefmt.js";

// Every node number the protocol can carry but the broadcast address (65535).
export const MAX_NODES = 65535;
export const GREEN = 1;
export const RED = 2;
export const YELLOW = 4;
export const POWER_NOT_BOOTED = 0;
export const POWER_ON = 1;
export const POWER_OFF = 2;

// One node's LED states (or radio states) over time: a ring of its latest changes.
export class LedHistory {
  constructor(capacity) {
    this.capacity = capacity;
    this.times = new Float64Array(capacity);
    this.states = new Uint8Array(capacity);
    this.head = 0; // oldest entry
    this.count = 0;
  }

  get last() { return this.count ? this.states[(this.head + this.count - 1) % this.capacity] : -1; }
  time(i) { return this.times[(this.head + i) % this.capacity]; }
  state(i) { return this.states[(this.head + i) % this.capacity]; }

  push(time, leds) {
    if (leds === this.last) return;
    if (this.count === this.capacity) {
      this.head = (this.head + 1) % this.capacity;
      this.count--;
    }
    const at = (this.head + this.count) % this.capacity;
    this.times[at] = time;
    this.states[at] = leds;
    this.count++;
  }

  // Index of the last entry at or before `time`, or -1.
  indexAt(time) {
    let lo = 0;
    let hi = this.count - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (this.time(mid) <= time) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return found;
  }
}

// The log: the latest `capacity` lines, each a time, a node and an interned text.
export class LogStore {
  constructor(capacity) {
    this.capacity = capacity;
    this.times = new Float64Array(capacity);
    this.nodes = new Uint16Array(capacity);
    this.textIds = new Uint32Array(capacity);
    this.first = 0; // sequence number of the oldest line kept
    this.next = 0; // sequence number of the next line
    this.lits = new Uint8Array(capacity); // per line: the LED it lit, 0 for other lines
    this.texts = [];
    this.ids = new Map();
  }

  intern(text) {
    let id = this.ids.get(text);
    if (id === undefined) {
      if (this.texts.length >= 4 * this.capacity) this.compact();
      id = this.texts.length;
      this.texts.push(text);
      this.ids.set(text, id);
    }
    return id;
  }

  // Texts that no kept line uses any more are dropped, so distinct texts cannot pile up.
  compact() {
    const keep = new Map();
    const texts = [];
    for (let s = this.first; s < this.next; s++) {
      const at = s % this.capacity;
      const text = this.texts[this.textIds[at]];
      let id = keep.get(text);
      if (id === undefined) {
        id = texts.length;
        texts.push(text);
        keep.set(text, id);
      }
      this.textIds[at] = id;
    }
    this.texts = texts;
    this.ids = keep;
    this.generation = (this.generation || 0) + 1; // filters keyed by text id start again
  }

  push(time, node, text, lit) {
    const id = this.intern(text);
    const at = this.next % this.capacity;
    this.times[at] = time;
    this.nodes[at] = node;
    this.textIds[at] = id;
    this.lits[at] = lit;
    this.next++;
    if (this.next - this.first > this.capacity) this.first++;
    return id;
  }

  get length() { return this.next - this.first; }
  time(seq) { return this.times[seq % this.capacity]; }
  node(seq) { return this.nodes[seq % this.capacity]; }
  textId(seq) { return this.textIds[seq % this.capacity]; }
  text(seq) { return this.texts[this.textIds[seq % this.capacity]]; }
  lit(seq) { return this.lits[seq % this.capacity]; }

  clear() {
    this.first = this.next = 0;
    this.texts = [];
    this.ids = new Map();
  }
}

// "3, 5-8" to a set of node numbers; null for an empty text or "all"; throws on anything else.
export function parseNodeList(text) {
  const t = text.trim();
  if (t === "" || t.toLowerCase() === "all") return null;
  const set = new Uint8Array(MAX_NODES);
  for (const part of t.split(/[\s,]+/).filter(Boolean)) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part);
    if (!m) throw new Error(`"${part}" is not a node or a range`);
    const a = Number(m[1]);
    const b = m[2] === undefined ? a : Number(m[2]);
    if (a > b || b >= MAX_NODES) throw new Error(`nodes run from 0 to ${MAX_NODES - 1}`);
    set.fill(1, a, b + 1);
  }
  return set;
}

// The log lines that the node and text filters let through, kept up to date as lines arrive.
export class LogFilter {
  constructor(store) {
    this.store = store;
    this.nodes = null;
    this.needle = "";
    this.index = [];
    this.start = 0;
    this.seen = 0; // lines up to here have been looked at
    this.textMatch = new Int8Array(0);
    this.generation = 0;
  }

  get active() { return this.nodes !== null || this.needle !== ""; }

  set(nodes, needle) {
    this.nodes = nodes;
    this.needle = needle.toLowerCase();
    this.rebuild();
  }

  rebuild() {
    this.index = [];
    this.start = 0;
    this.textMatch = new Int8Array(this.store.texts.length + 1024).fill(-1);
    this.generation = this.store.generation || 0;
    this.seen = this.store.first;
    this.update();
  }

  matchesText(id) {
    if (id >= this.textMatch.length) {
      const grown = new Int8Array(Math.max(id + 1, this.textMatch.length * 2)).fill(-1);
      grown.set(this.textMatch);
      this.textMatch = grown;
    }
    let m = this.textMatch[id];
    if (m < 0) {
      m = this.store.texts[id].toLowerCase().includes(this.needle) ? 1 : 0;
      this.textMatch[id] = m;
    }
    return m === 1;
  }

  // Takes in the lines that arrived since the last call, and forgets those the store dropped.
  update() {
    const s = this.store;
    if (!this.active) return;
    if ((s.generation || 0) !== this.generation) return this.rebuild();
    for (let q = Math.max(this.seen, s.first); q < s.next; q++) {
      if (this.nodes !== null && !this.nodes[s.node(q)]) continue;
      if (this.needle !== "" && !this.matchesText(s.textId(q))) continue;
      this.index.push(q);
    }
    this.seen = s.next;
    while (this.start < this.index.length && this.index[this.start] < s.first) this.start++;
    if (this.start > 65536 && this.start * 2 > this.index.length) {
      this.index = this.index.slice(this.start);
      this.start = 0;
    }
  }

  get length() { return this.active ? this.index.length - this.start : this.store.length; }
  seqAt(i) { return this.active ? this.index[this.start + i] : this.store.first + i; }
}

// Where the nodes stand and the links between them, from the bridge's topology message.
// It outlives runs: it is the bridge's, given at its start.
export class Topology {
  constructor(msg) {
    this.x = new Float64Array(MAX_NODES);
    this.y = new Float64Array(MAX_NODES);
    this.has = new Uint8Array(MAX_NODES);
    this.nodes = [];
    const p = msg.positions;
    for (let i = 0; i + 2 < p.length; i += 3) {
      const n = p[i];
      if (n >= MAX_NODES || this.has[n]) continue;
      this.has[n] = 1;
      this.x[n] = p[i + 1];
      this.y[n] = p[i + 2];
      this.nodes.push(n);
    }
    this.links = new Map(); // key(from, to) -> bit-error probability
    const l = msg.links;
    for (let i = 0; i + 2 < l.length; i += 3) this.setLink(l[i], l[i + 1], l[i + 2]);
  }

  key(from, to) { return from * MAX_NODES + to; }
  setLink(from, to, prob) {
    this.links.set(this.key(from, to), prob);
    this.out = null;
  }

  // The nodes a node reaches: its links that do not invert every bit, as the channel has it.
  neighbours(node) {
    if (this.out === null || this.out === undefined) {
      this.out = new Map();
      for (const [k, prob] of this.links) {
        const from = Math.floor(k / MAX_NODES);
        const to = k % MAX_NODES;
        if (prob >= 1 || from === to) continue;
        if (!this.out.has(from)) this.out.set(from, []);
        this.out.get(from).push(to);
      }
      for (const list of this.out.values()) list.sort((a, b) => a - b);
    }
    return this.out.get(node) || [];
  }

  get placed() { return this.nodes.length > 0; }
}

// The radio packets of the run, the latest `capacity` of them: who sent each, to which
// address, its type and bytes, and who received it and who missed it.
export class RadioStore {
  constructor(capacity) {
    this.capacity = capacity;
    this.times = new Float64Array(capacity);
    this.froms = new Uint16Array(capacity);
    this.addrs = new Uint16Array(capacity);
    this.types = new Uint8Array(capacity);
    this.knowns = new Uint8Array(capacity);
    this.airs = new Float64Array(capacity); // ticks its frame was on the air, up to its time
    this.extras = new Array(capacity).fill(null); // {data, rx, miss, why}
    this.first = 0;
    this.next = 0;
  }

  push(time, from, addr, type, data, known, rx, miss, why, air) {
    const at = this.next % this.capacity;
    this.times[at] = time;
    this.airs[at] = air || 0;
    this.froms[at] = from;
    this.addrs[at] = addr;
    this.types[at] = type;
    this.knowns[at] = known;
    this.extras[at] = { data, rx, miss, why };
    this.next++;
    if (this.next - this.first > this.capacity) this.first++;
  }

  get length() { return this.next - this.first; }
  time(seq) { return this.times[seq % this.capacity]; }
  from(seq) { return this.froms[seq % this.capacity]; }
  addr(seq) { return this.addrs[seq % this.capacity]; }
  type(seq) { return this.types[seq % this.capacity]; }
  known(seq) { return this.knowns[seq % this.capacity]; }
  air(seq) { return this.airs[seq % this.capacity]; }
  extra(seq) { return this.extras[seq % this.capacity]; }

  // The first packet whose time is at or after `time`.
  seqAtOrAfter(time) {
    let lo = this.first;
    let hi = this.next;
    while (lo < hi) {
      const mid = Math.floor((lo + hi) / 2);
      if (this.time(mid) < time) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  clear() {
    this.first = this.next = 0;
    this.extras.fill(null);
  }
}

// "4, 6-8" to a set of packet types (0 to 255); null for an empty text; throws otherwise.
export function parseTypeList(text) {
  const t = text.trim();
  if (t === "") return null;
  const set = new Uint8Array(256);
  for (const part of t.split(/[\s,]+/).filter(Boolean)) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part);
    if (!m) throw new Error(`"${part}" is not a type or a range`);
    const a = Number(m[1]);
    const b = m[2] === undefined ? a : Number(m[2]);
    if (a > b || b > 255) throw new Error("types run from 0 to 255");
    set.fill(1, a, b + 1);
  }
  return set;
}

// The packets that the node and type filters let through: a packet is a node's when the
// node sent it, it was addressed to the node, or the node received or missed it.
export class RadioFilter {
  constructor(store) {
    this.store = store;
    this.nodes = null;
    this.types = null;
    this.index = [];
    this.start = 0;
    this.seen = 0;
  }

  get active() { return this.nodes !== null || this.types !== null; }

  set(nodes, types) {
    this.nodes = nodes;
    this.types = types;
    this.rebuild();
  }

  rebuild() {
    this.index = [];
    this.start = 0;
    this.seen = this.store.first;
    this.update();
  }

  matches(q) {
    const s = this.store;
    if (this.types !== null && !this.types[s.type(q)]) return false;
    if (this.nodes === null) return true;
    if (this.nodes[s.from(q)] || this.nodes[s.addr(q)]) return true;
    const { rx, miss } = s.extra(q);
    return rx.some((n) => this.nodes[n]) || miss.some((n) => this.nodes[n]);
  }

  update() {
    const s = this.store;
    if (!this.active) return;
    for (let q = Math.max(this.seen, s.first); q < s.next; q++) if (this.matches(q)) this.index.push(q);
    this.seen = s.next;
    while (this.start < this.index.length && this.index[this.start] < s.first) this.start++;
    if (this.start > 65536 && this.start * 2 > this.index.length) {
      this.index = this.index.slice(this.start);
      this.start = 0;
    }
  }

  get length() { return this.active ? this.index.length - this.start : this.store.length; }
  seqAt(i) { return this.active ? this.index[this.start + i] : this.store.first + i; }
}

export class Model {
  constructor({ logCapacity = 1_000_000, historyCapacity = 4096, radioCapacity = 200_000 } = {}) {
    this.historyCapacity = historyCapacity;
    this.log = new LogStore(logCapacity);
    this.filter = new LogFilter(this.log);
    this.radio = new RadioStore(radioCapacity);
    this.radioFilter = new RadioFilter(this.radio);
    this.topology = null;
    this.topologyChanged = false;
    this.run = -1;
    this.reset();
  }

  // The bridge's topology message; a link message changes one link.
  applyTopology(msg) {
    this.topology = new Topology(msg);
    this.topologyChanged = true;
  }

  applyLink(msg) {
    if (!this.topology) this.topology = new Topology({ positions: [], links: [] });
    this.topology.setLink(msg.from, msg.to, msg.prob);
    this.topologyChanged = true;
  }

  reset() {
    this.status = "waiting";
    this.nodeCount = 0;
    this.time = 0;
    this.messages = 0;
    this.rate = 0;
    this.mps = 0;
    this.speed = 0;
    this.shown = 0; // events of the history the page shows
    this.span = [0, 0, 0, 0, false]; // the history: first and last time, first event, end, older let go
    this.since = 0; // the timelines are known from here
    this.leds = new Uint8Array(MAX_NODES);
    this.counters = new Float64Array(MAX_NODES).fill(NaN); // NaN: no counter known yet
    this.power = new Uint8Array(MAX_NODES);
    // What the typed records tell: each node's radio state (-1 not known; 0 off, 1 listening,
    // 2 receiving, 3 transmitting), its attributes by name ({kind, value}; "parent" the
    // routing tree's relation, its value a node or null), and the run's figures by
    // "module.name" ({kind, time, values by node}).
    this.radioState = new Int8Array(MAX_NODES).fill(-1);
    this.attributes = new Map();
    this.attributeNames = new Map(); // name -> kind, in the order first seen this run
    this.radioStateKnown = false;
    this.figures = new Map();
    this.factsChanged = true; // radio states, attributes or figures: the panels that show them redraw
    this.dirty = new Uint8Array(MAX_NODES);
    this.dirtyList = [];
    this.layoutChanged = true;
    this.clearStores();
  }

  // The live run's log, radio log and timelines, set aside while the page looks back: it
  // gets them back when it follows the run again, and is told only what it missed. Looking
  // back, the page holds what a seek gives, no more than a few tens of thousands of lines.
  stashStores() {
    const stash = { log: this.log, radio: this.radio, history: this.history, radioHistory: this.radioHistory, shown: this.shown };
    this.log = new LogStore(1 << 16);
    this.radio = new RadioStore(1 << 14);
    this.rebind();
    return stash;
  }

  restoreStores(stash) {
    this.log = stash.log;
    this.radio = stash.radio;
    this.history = stash.history;
    this.radioHistory = stash.radioHistory;
    this.rebind();
  }

  rebind() {
    this.filter.store = this.log;
    this.filter.rebuild();
    this.radioFilter.store = this.radio;
    this.radioFilter.rebuild();
    this.linesAdded = true;
    this.packetsAdded = true;
  }

  // The log, the radio log and the timelines start again: another run, or another moment.
  clearStores() {
    this.history = new Array(MAX_NODES).fill(null);
    this.radioHistory = new Array(MAX_NODES).fill(null); // from the radio-state records
    this.log.clear();
    this.filter.rebuild();
    this.linesAdded = true;
    this.radio.clear();
    this.radioFilter.rebuild();
    this.packetsAdded = true;
  }

  touch(node) {
    if (!this.dirty[node]) {
      this.dirty[node] = 1;
      this.dirtyList.push(node);
    }
  }

  takeDirty() {
    const list = this.dirtyList;
    for (const n of list) this.dirty[n] = 0;
    this.dirtyList = [];
    return list;
  }

  // A node's LED history, or its radio's: a quarter as long, as a radio changes its state
  // several times a frame and a page may hold thousands of nodes.
  historyOf(node, histories = this.history) {
    let h = histories[node];
    if (h === null) {
      h = new LedHistory(histories === this.history ? this.historyCapacity : this.historyCapacity >> 2);
      histories[node] = h;
    }
    return h;
  }

  // One "state" message of the bridge.
  apply(msg) {
    if (msg.run !== this.run) {
      this.run = msg.run;
      this.reset();
    } else if (msg.reset) {
      this.clearStores();
    }
    if (msg.history) this.span = msg.history;
    if (msg.shown !== undefined) this.shown = msg.shown;
    if (msg.reset) this.since = msg.since;
    if (msg.nodes !== this.nodeCount) {
      this.nodeCount = Math.min(msg.nodes, MAX_NODES);
      this.layoutChanged = true;
    }
    this.status = msg.status;
    this.time = msg.time;
    this.messages = msg.messages;
    this.rate = msg.rate;
    this.mps = msg.mps;
    this.speed = msg.speed;
    setTicksPerSecond(msg.ticks);

    const log = msg.log;
    let t = msg.t0;
    for (let i = 0; i < log.length; i += 4) {
      t += log[i];
      this.log.push(t, log[i + 1], log[i + 2], log[i + 3]);
    }
    if (log.length) {
      this.filter.update();
      this.linesAdded = true;
    }
    const radio = msg.radio || [];
    t = msg.r0 || 0;
    for (const r of radio) {
      t += r[0];
      this.radio.push(t, r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]);
    }
    if (radio.length) {
      this.radioFilter.update();
      this.packetsAdded = true;
    }
    const leds = msg.leds;
    t = msg.l0;
    for (let i = 0; i < leds.length; i += 3) {
      t += leds[i];
      const node = leds[i + 1];
      if (node < MAX_NODES) this.historyOf(node).push(t, leds[i + 2]);
    }

    const radioChanges = msg.radioChanges || [];
    t = msg.s0 || 0;
    for (let i = 0; i < radioChanges.length; i += 3) {
      t += radioChanges[i];
      if (radioChanges[i + 1] < MAX_NODES) this.historyOf(radioChanges[i + 1], this.radioHistory).push(t, radioChanges[i + 2]);
    }
    if (radioChanges.length) this.radioStateKnown = true;

    const c = msg.changed;
    if (msg.full) {
      // Every node the bridge has seen is in this message; the others are as at the start.
      this.power.fill(POWER_NOT_BOOTED);
      this.leds.fill(0);
      this.counters.fill(NaN);
      this.radioState.fill(-1);
      this.attributes.clear();
      this.layoutChanged = true;
    }
    const states = msg.radioStates || [];
    for (let i = 0; i < states.length; i += 2) {
      const node = states[i];
      if (node >= MAX_NODES) continue;
      this.radioState[node] = states[i + 1];
      // A page given the whole picture starts each radio row with the state now, as the LEDs'.
      if (msg.full && (this.radioHistory[node] !== null || states[i + 1] >= 2)) {
        this.historyOf(node, this.radioHistory).push(msg.time, states[i + 1]);
      }
    }
    if (states.length) this.radioStateKnown = true;
    const attributes = msg.attributes || [];
    for (let i = 0; i < attributes.length; i += 2) {
      const byName = new Map();
      for (const [name, kind, value] of attributes[i + 1]) {
        byName.set(name, { kind, value });
        if (!this.attributeNames.has(name)) this.attributeNames.set(name, kind);
      }
      this.attributes.set(attributes[i], byName);
      if (attributes[i] < MAX_NODES) this.touch(attributes[i]);
    }
    if (msg.figures) {
      this.figures = new Map(msg.figures.map(([module, name, kind, time, values]) => [`${module}.${name}`, { kind, time, values }]));
    }
    if (msg.full || states.length || attributes.length || msg.figures) this.factsChanged = true;
    for (let i = 0; i < c.length; i += 4) {
      const node = c[i];
      if (node >= MAX_NODES) continue;
      this.leds[node] = c[i + 1];
      this.counters[node] = c[i + 2] === null ? NaN : c[i + 2];
      this.power[node] = c[i + 3];
      // A page that joins a run late starts each timeline with what the node shows now.
      // (A dark start draws nothing, and is left out.)
      if (msg.full && (c[i + 1] !== 0 || this.historyOf(node).count > 0)) this.historyOf(node).push(msg.time, c[i + 1]);
      this.touch(node);
    }
  }
}
