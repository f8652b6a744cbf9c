// The page: connects to the bridge, keeps the model current, draws once a frame, and
// turns the controls into commands. Everything a page sends is checked by the bridge,
// which answers each request with a reply or an error shown below the controls.
// The slider moves the page to any moment of what the bridge keeps: the whole of a replayed
// recording, or what it has seen of a live run, where Follow comes back to the present.
import { Connection } from "./connection.js";
import { GridView } from "./grid.js";
import { LogView } from "./logview.js";
import { MAX_NODES, Model, parseNodeList, parseTypeList } from "./model.js";
import { NetworkView } from "./network.js";
import { NodeTable } from "./nodetable.js";
import { ColourScale, formatValue, quantities, valueOf } from "./quantities.js";
import { TimelineView } from "./timeline.js";
import { timeText } from "./timefmt.js";

const $ = (id) => document.getElementById(id);

const model = new Model();
const selection = new Set(); // in the order the nodes were picked: the first two make a link
const grid = new GridView($("grid"), model, selection);
const timeline = new TimelineView($("timeline"), model, selection, $("tl-follow"));
const net = new NetworkView($("net"), model, selection);
const table = new NodeTable($("node-table"), $("table-head"), $("table-body"), $("table-count"), model, selection,
  (node, add) => select(node, add));
let view = grid; // the network view once the bridge gives positions
const log = new LogView($("log-view"), $("log-spacer"), $("log-rows"), $("log-count"), $("log-follow"), model);
const WHY = ["nothing read", "checksum", "cut short", "radio off"];
const radioLog = new LogView($("radio-view"), $("radio-spacer"), $("radio-rows"), $("radio-count"), $("radio-follow"),
  model, {
    filter: () => model.radioFilter,
    stored: () => model.radio.length,
    unit: "packets",
    takeAdded() {
      const added = model.packetsAdded;
      model.packetsAdded = false;
      return added;
    },
    // time, from, to, type, length, data, and who heard it when that is known.
    fill(r, seq) {
      const s = model.radio;
      const { data, rx, miss, why } = s.extra(seq);
      const to = s.addr(seq) === 65535 ? "all" : String(s.addr(seq));
      const hex = data.map((b) => b.toString(16).padStart(2, "0")).join(" ");
      let heard = "";
      let cls = "";
      if (s.known(seq)) {
        const links = model.topology !== null && model.topology.links.size > 0;
        heard = links ? `  rx ${rx.length}/${rx.length + miss.length}` : `  rx ${rx.length}`;
        cls = miss.length === 0 ? "" : rx.length === 0 ? "heard-none" : "heard-some";
      }
      r.t.textContent = timeText(s.time(seq));
      r.n.textContent = String(s.from(seq));
      r.m.textContent = `${to.padEnd(5)} ${String(s.type(seq)).padStart(4)} ${String(data.length).padStart(4)}  ${hex}${heard}`;
      r.m.className = cls;
      r.div.title = s.known(seq)
        ? `received by ${rx.length ? rx.join(", ") : "none"}` +
          (miss.length ? `; missed by ${miss.map((n, i) => `${n} (${WHY[why[i]] || "?"})`).join(", ")}` : "")
        : "who received it is not known: DBG needs packet (and crc)";
    },
  });
let connected = false;
let shownRun = -1;
let mode = "live"; // or "replay": the bridge says which in its first message
let replayInfo = null; // the bridge's history message of a replay
let lookingBack = false; // live: the page shows an earlier moment, not the present
let stash = null; // live, looking back: the page's own log and timelines of the present, set aside
let following = false; // a follow request is on its way: its state tells the page what it missed
let present = null; // live, while looking back: the run's present, from the bridge's present messages
let seekInFlight = false;
let pendingSeek = null; // the slider's latest time, sent once the seek before it is answered
let dragging = false;
// The latest seek: when it was asked for, when its state arrived and was taken in, and when
// the frame that shows it was drawn (performance.now() milliseconds), for measurements.
const timing = { t: 0, sent: 0, arrived: 0, applied: 0, drawn: 0 };
let seekShown = false; // a seek's state is in the model and waits for its frame

const token = new URLSearchParams(location.search).get("token");
const wsUrl = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws` +
  (token ? `?token=${encodeURIComponent(token)}` : "");
const connection = new Connection(wsUrl, {
  onOpen() {
    connected = true;
    // A bridge met anew shows the present: the page's own log comes back, if it looked back.
    if (stash) model.restoreStores(stash);
    stash = null;
    lookingBack = false;
    following = false;
    notice("connected to the bridge", "ok");
  },
  onClose() {
    if (connected) notice("lost the bridge; trying again every second", "error");
    connected = false;
    updateFigures();
  },
  onMessage(msg) {
    if (msg.type === "state") {
      if (following) {
        following = false;
        if (stash && !msg.reset && msg.run === model.run) model.restoreStores(stash);
        stash = null;
      }
      model.apply(msg);
      if (model.run !== shownRun || msg.reset) {
        shownRun = model.run;
        log.redraw();
        radioLog.redraw();
        timeline.redraw();
        view.redraw();
      }
      if (msg.reset) {
        timing.arrived = connection.lastArrival;
        timing.applied = performance.now();
        seekShown = true;
      }
    } else if (msg.type === "history") {
      historyMessage(msg);
    } else if (msg.type === "present") {
      present = msg;
      model.span = msg.history;
      if (msg.run !== model.run) {
        lookingBack = false; // a new run: the bridge follows it for this page
        stash = null;
      }
    } else if (msg.type === "topology") {
      model.applyTopology(msg);
      if (model.topology.placed) showNetwork();
    } else if (msg.type === "link") {
      model.applyLink(msg);
      view.redraw();
    } else if (msg.type === "skipped") {
      notice(`${msg.count.toLocaleString("en")} messages not shown: the page fell behind`, "error");
    } else if (msg.type === "error") {
      notice(msg.message, "error");
    }
  },
});

// Nodes at their positions instead of the tile grid, for good: positions are the bridge's
// from its start.
function showNetwork() {
  if (view === net) return;
  view = net;
  $("grid").hidden = true;
  $("net").hidden = false;
  for (const el of document.querySelectorAll(".net-only")) el.hidden = false;
  $("view-tools").hidden = false;
  $("zoom-hint").hidden = true; // the legend needs the room; the tile grid's hint says the same
  window.plexa.view = net;
}

function notice(text, kind = "") {
  const list = $("notices");
  const li = document.createElement("li");
  li.className = kind;
  li.textContent = text;
  list.prepend(li);
  while (list.children.length > 3) list.lastChild.remove();
}

async function request(command, done) {
  try {
    await connection.request(command);
    if (done) notice(done, "ok");
  } catch (e) {
    notice(e.message, "error");
  }
}

// What the user typed, as a JSON number when it is one; otherwise as text, which the
// bridge refuses with its own message.
function field(id) {
  const text = $(id).value.trim();
  return /^-?\d+(\.\d+)?([eE][-+]?\d+)?$/.test(text) ? Number(text) : text;
}

// --- the moment shown: replay, looking back, following

function historyMessage(msg) {
  mode = msg.mode;
  replayInfo = mode === "replay" ? msg : null;
  const label = $("mode");
  if (mode === "replay") {
    const name = msg.file.split("/").pop();
    label.textContent = `replay · ${name}`;
    label.title = `${msg.file}: ${msg.events.toLocaleString("en")} events, ` +
      `${(msg.memory / 1048576).toFixed(1)} MB of the bridge's ${Math.round(msg.budget / 1048576)} MB`;
    label.classList.add("replay");
  } else {
    label.textContent = "live";
    label.title = `The bridge keeps up to ${Math.round(msg.budget / 1048576)} MB of the run to look back over`;
  }
  $("follow").hidden = mode === "replay";
  const problem = $("problem");
  const says = [];
  if (msg.problem) {
    says.push(`${msg.file}, line ${msg.problem.line.toLocaleString("en")}: ${msg.problem.what}. ` +
      `The replay ends before it: the ${msg.records.toLocaleString("en")} records above it are shown.`);
  }
  if (msg.note) says.push(`The recording ${msg.note.replace(/^the recording /i, "")}.`);
  problem.textContent = says.join(" ");
  problem.hidden = says.length === 0;
  problem.classList.toggle("note", !msg.problem);
}

// The slider's time goes to the bridge; while one seek is on its way, only the latest
// time waits for it, so dragging never queues up seeks. `at`: the moment as the events
// shown, to seek the very moment the page shows (a step by message is more exact than time).
function seekTo(t, at) {
  pendingSeek = { t: Math.round(t), at };
  if (!seekInFlight) sendSeek();
}

// The filters' nodes, for the bridge to give their lines and packets as far back as they
// go; none (every node's) when a filter has none, or more than the bridge takes.
function filterList(set) {
  if (set === null) return undefined;
  const list = [];
  for (let n = 0; n < set.length && list.length <= 400; n++) if (set[n]) list.push(n);
  return list.length <= 400 ? list : undefined;
}

function sendSeek() {
  const { t, at } = pendingSeek;
  pendingSeek = null;
  seekInFlight = true;
  lookBack();
  Object.assign(timing, { t, sent: performance.now(), arrived: 0, applied: 0, drawn: 0 });
  const command = { cmd: "seek", t };
  if (at !== undefined) command.at = at;
  const nodes = filterList(model.filter.nodes);
  const radio = filterList(model.radioFilter.nodes);
  if (nodes) command.nodes = nodes;
  if (radio) command.radio = radio;
  connection.request(command).catch((e) => notice(e.message, "error")).finally(() => {
    seekInFlight = false;
    if (pendingSeek !== null) sendSeek();
  });
}

// Live: from the present to an earlier moment, the page's own log and timelines set aside.
function lookBack() {
  if (mode !== "live" || lookingBack) return;
  lookingBack = true;
  stash = model.stashStores();
}

function back(by) {
  lookBack();
  request({ cmd: "back", by });
}

function follow() {
  if (mode !== "live") return;
  if (lookingBack) {
    lookingBack = false;
    following = true;
    request(stash ? { cmd: "follow", from: stash.shown } : { cmd: "follow" });
  } else {
    seekTo(model.time); // holds the present still, to look at
  }
}

const slider = $("slider");
slider.addEventListener("input", () => {
  dragging = true;
  seekTo(Number(slider.value));
});
slider.addEventListener("change", () => {
  dragging = false;
  seekTo(Number(slider.value));
});
$("follow").addEventListener("click", follow);
$("back-message").addEventListener("click", () => back("message"));
$("back-second").addEventListener("click", () => back("second"));

function updateScrubber() {
  const [first, last, , , dropped] = model.span;
  const live = mode === "live";
  const atPresent = live && !lookingBack;
  const empty = last <= first && model.shown === 0;
  slider.disabled = !connected || empty;
  if (!dragging) {
    if (Number(slider.min) !== first) slider.min = String(first);
    if (Number(slider.max) !== last) slider.max = String(Math.max(first, last));
    const at = atPresent ? last : model.time;
    if (Number(slider.value) !== at) slider.value = String(at);
  }
  $("at").textContent = timeText(dragging ? Number(slider.value) : model.time);
  const button = $("follow");
  button.classList.toggle("on", atPresent);
  button.disabled = !connected || (atPresent && empty);
  for (const id of ["back-message", "back-second"]) $(id).disabled = !connected || empty;
  const note = live ? (empty ? "" : `kept from ${timeText(first)}${dropped ? " (older let go)" : ""}`) : "";
  const el = $("history-note");
  if (el.textContent !== note) el.textContent = note;
}

// --- run controls

function status() {
  if (!connected) return "disconnected";
  const s = lookingBack && present ? present.status : model.status;
  return mode === "replay" && s === "running" ? "playing" : s;
}

function updateFigures() {
  const s = status();
  const el = $("status");
  if (el.textContent !== s) {
    el.textContent = s;
    el.className = `status ${s}`;
  }
  // Looking back, the figures are the present run's: what the controls steer.
  const figures = lookingBack && present ? present : model;
  $("time").textContent = timeText(figures.time);
  $("rate").textContent = figures.rate >= 100 ? Math.round(figures.rate).toLocaleString("en") : figures.rate.toFixed(figures.rate >= 10 ? 1 : 2);
  $("mps").textContent = Math.round(figures.mps).toLocaleString("en");
  $("nodecount").textContent = String(lookingBack && present ? present.nodes : model.nodeCount);
  if (view === net) {
    let unplaced = 0;
    for (let n = 0; n < model.nodeCount; n++) if (!model.topology.has[n]) unplaced++;
    const note = unplaced ? `${unplaced.toLocaleString("en")} ${unplaced === 1 ? "node has" : "nodes have"} no position` : "";
    const el = $("net-note");
    if (el.textContent !== note) el.textContent = note;
    el.hidden = note === "";
  }
  const paused = s === "paused";
  $("pause").textContent = paused ? (mode === "replay" ? "Play" : "Resume") : "Pause";
  $("pause").classList.toggle("primary", paused);
  // Pause and speed are the bridge's own and carry over to the next run; everything else
  // needs a run to take it.
  $("pause").disabled = !connected;
  $("step-message").disabled = !paused;
  $("step-second").disabled = !paused;
  for (const b of document.querySelectorAll(".speed button")) {
    b.disabled = !connected;
    b.classList.toggle("on", speedValue(b.dataset.speed) === (lookingBack && present ? present.speed : model.speed));
  }
  updateScrubber();
  updateNodeControls();
}

function runPresent() {
  if (!connected || mode === "replay") return false;
  const s = lookingBack && present ? present.status : model.status;
  return s === "running" || s === "paused";
}

function updateNodeControls() {
  const can = runPresent();
  $("present-hint").hidden = !(can && lookingBack);
  for (const id of ["turn-off", "turn-on", "adc-set"]) $(id).disabled = !can || selection.size === 0;
  const pair = can && selection.size === 2;
  $("link-swap").disabled = !pair;
  $("link-set").disabled = !pair;
  $("link-hint").hidden = !pair;
}

function speedValue(text) { return text === "max" ? 0 : Number(text); }
for (const b of document.querySelectorAll(".speed button")) {
  b.addEventListener("click", () => {
    const x = b.dataset.speed === "max" ? "max" : Number(b.dataset.speed);
    request({ cmd: "speed", x }, `speed: ${b.textContent}`);
  });
}

function togglePause() {
  request({ cmd: status() === "paused" ? "resume" : "pause" });
}
$("pause").addEventListener("click", togglePause);
$("step-message").addEventListener("click", () => request({ cmd: "step", by: "message" }));
$("step-second").addEventListener("click", () => request({ cmd: "step", by: "second" }));
document.addEventListener("keydown", (e) => {
  if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key === " ") {
    e.preventDefault();
    togglePause();
  } else if (e.key === "M" && e.shiftKey) {
    back("message");
  } else if (e.key === "S" && e.shiftKey) {
    back("second");
  } else if (e.key === "m" && status() === "paused") {
    request({ cmd: "step", by: "message" });
  } else if (e.key === "s" && status() === "paused") {
    request({ cmd: "step", by: "second" });
  }
});

// --- selection and node commands

function selectionChanged() {
  const list = [...selection];
  $("selection").textContent = list.length === 0 ? "none" : list.length > 12 ?
    `${list.length} nodes` : list.join(", ");
  $("selection-hint").hidden = list.length > 0;
  const pair = list.length === 2;
  $("link-from").textContent = pair ? String(list[0]) : "–";
  $("link-to").textContent = pair ? String(list[1]) : "–";
  // The log and radio filters follow the selection while their node fields are empty.
  const chosen = list.length === 0 ? "nodes: 3, 5-8" : `${list.length > 6 ? `${list.length} nodes` : list.join(", ")} (selected)`;
  for (const id of ["log-nodes", "radio-nodes"]) $(id).placeholder = chosen;
  filterChanged();
  radioFilterChanged();
  updateNodeControls();
  timeline.redraw();
  net.redraw();
  table.selectionChanged();
  factsDue = true;
}

function select(node, add) {
  const before = [...selection];
  if (!add) {
    selection.clear();
    selection.add(node);
  } else if (selection.has(node)) {
    selection.delete(node);
  } else {
    selection.add(node);
  }
  for (const n of before) model.touch(n);
  model.touch(node);
  selectionChanged();
}

for (const v of [grid, net]) {
  v.canvas.addEventListener("click", (e) => {
    const node = v.hit(e.clientX, e.clientY);
    if (node >= 0) select(node, e.shiftKey || e.ctrlKey || e.metaKey);
  });
}
$("select-all").addEventListener("click", () => {
  for (let n = 0; n < model.nodeCount; n++) selection.add(n);
  view.redraw();
  selectionChanged();
});
$("select-none").addEventListener("click", () => {
  selection.clear();
  view.redraw();
  selectionChanged();
});

function forSelected(make, verb) {
  const nodes = [...selection];
  Promise.allSettled(nodes.map((node) => connection.request(make(node)))).then((results) => {
    const failed = results.filter((r) => r.status === "rejected");
    if (failed.length) notice(failed[0].reason.message, "error");
    else notice(`${verb} ${nodes.length === 1 ? `node ${nodes[0]}` : `${nodes.length} nodes`}`, "ok");
  });
}
$("turn-off").addEventListener("click", () => forSelected((node) => ({ cmd: "off", node }), "turned off"));
$("turn-on").addEventListener("click", () => forSelected((node) => ({ cmd: "on", node }), "turned on"));
$("adc-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const port = field("adc-port");
  const value = field("adc-value");
  forSelected((node) => ({ cmd: "adc", node, port, value }), `set ADC port ${port} to ${value} on`);
});
$("link-swap").addEventListener("click", () => {
  const [a, b] = [...selection];
  selection.clear();
  selection.add(b);
  selection.add(a);
  selectionChanged();
});
$("link-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const [from, to] = [...selection];
  const prob = field("link-prob");
  request({ cmd: "link", from, to, prob }, `link ${from} → ${to}: error probability ${prob}`);
});

// --- log filter

const FILTER_HELP = "Empty: the selected nodes (every node when none is); or nodes such as 3, 5-8, or all";

// The nodes a filter field asks for: what the user typed, or while it is empty the selected
// nodes (none selected: every node). Throws on a text that is no list of nodes.
function filterNodes(input) {
  if (input.value.trim() !== "") return parseNodeList(input.value);
  if (selection.size === 0) return null;
  const set = new Uint8Array(MAX_NODES);
  for (const n of selection) set[n] = 1;
  return set;
}

function filterChanged() {
  let nodes = null;
  const input = $("log-nodes");
  try {
    nodes = filterNodes(input);
    input.setCustomValidity("");
    input.title = FILTER_HELP;
  } catch (e) {
    input.setCustomValidity(e.message);
    input.title = e.message;
    return;
  }
  const before = model.filter.nodes;
  model.filter.set(nodes, $("log-text").value);
  log.redraw();
  if (!sameNodes(before, nodes)) filtersMoved();
}

function sameNodes(a, b) {
  if (a === null || b === null) return a === b;
  for (let n = 0; n < a.length; n++) if (a[n] !== b[n]) return false;
  return true;
}

// At an earlier moment the page holds only what a seek gave it: a filter on other nodes asks
// the bridge again for that moment, with those nodes' lines and packets as far back as they go.
function filtersMoved() {
  if (connected && (mode === "replay" || lookingBack) && model.shown > 0) seekTo(model.time, model.shown);
}
for (const id of ["log-nodes", "log-text"]) {
  $(id).addEventListener("input", filterChanged);
  $(id).addEventListener("change", filterChanged);
}

function radioFilterChanged() {
  const read = (id, parse) => {
    const input = $(id);
    try {
      const value = parse(input);
      input.setCustomValidity("");
      input.title = id === "radio-nodes" ? FILTER_HELP : "";
      return value;
    } catch (e) {
      input.setCustomValidity(e.message);
      input.title = e.message;
      return undefined;
    }
  };
  const nodes = read("radio-nodes", filterNodes);
  const types = read("radio-types", (input) => parseTypeList(input.value));
  if (nodes === undefined || types === undefined) return;
  const before = model.radioFilter.nodes;
  model.radioFilter.set(nodes, types);
  radioLog.redraw();
  if (!sameNodes(before, nodes)) filtersMoved();
}
for (const id of ["radio-nodes", "radio-types"]) {
  $(id).addEventListener("input", radioFilterChanged);
  $(id).addEventListener("change", radioFilterChanged);
}

// --- drawing

$("only-selected").addEventListener("click", () => {
  net.onlySelected = !net.onlySelected;
  $("only-selected").classList.toggle("on", net.onlySelected);
});

// --- the routing tree, colours, the node table and the Selected panel's facts

function setTree(on) {
  net.showTree = on;
  $("tree").classList.toggle("on", on);
  $("tree-legend").hidden = !on;
}
$("tree").addEventListener("click", () => setTree(!net.showTree));
document.addEventListener("keydown", (e) => {
  if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
  if (e.key === "t" && !e.ctrlKey && !e.metaKey && !e.altKey && view === net) setTree(!net.showTree);
});

let factsDue = true;
let factsDrawn = 0;
let choicesKeys = "";

// The colour choices: the LEDs, then every attribute and figure the run has given so far.
function updateColourChoices(qs) {
  // The row has nothing to offer a run without attributes or figures on the tile grid.
  $("view-tools").hidden = qs.length === 0 && view !== net;
  const keys = qs.map((q) => q.key).join("\n");
  if (keys === choicesKeys) return;
  choicesKeys = keys;
  const select = $("colour-by");
  const chosen = select.value;
  const groups = new Map();
  for (const q of qs) {
    const group = q.module || "node";
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push(q);
  }
  const options = [new Option("LEDs", "")];
  for (const [group, list] of groups) {
    const g = document.createElement("optgroup");
    g.label = group;
    for (const q of list) {
      const o = new Option(q.label, q.key);
      o.title = q.title;
      g.append(o);
    }
    options.push(g);
  }
  select.replaceChildren(...options);
  select.value = qs.some((q) => q.key === chosen) ? chosen : "";
}

function updateColours(qs) {
  const key = $("colour-by").value;
  const q = qs.find((x) => x.key === key);
  const legend = $("colour-legend");
  for (const el of document.querySelectorAll(".led-legend")) el.hidden = q !== undefined;
  if (!q) {
    if (view.colours !== null) view.redraw();
    net.colours = grid.colours = null;
    legend.hidden = true;
    return;
  }
  const nodes = view === net ? model.topology.nodes : [...Array(model.nodeCount).keys()];
  const scale = new ColourScale(model, key, nodes, q.numeric);
  net.colours = grid.colours = scale;
  scale.legend(legend, q.module ? `${q.module}.${q.label}` : q.label);
  legend.hidden = false;
  view.redraw();
}
$("colour-by").addEventListener("change", () => {
  updateColours(quantities(model));
});

// The selected nodes' radio state, attributes and figures, a column a node (the first four).
const FACT_COLUMNS = 4;
function drawFacts(qs) {
  const el = $("facts");
  const nodes = [...selection].slice(0, FACT_COLUMNS);
  if (nodes.length === 0 || qs.length === 0) {
    el.hidden = true;
    return;
  }
  const t = document.createElement("table");
  const head = t.createTHead().insertRow();
  head.append(document.createElement("th"));
  for (const n of nodes) {
    const th = document.createElement("th");
    th.textContent = `node ${n}`;
    th.className = "num";
    head.append(th);
  }
  const body = t.createTBody();
  let group = null;
  for (const q of qs) {
    const g = q.module || "";
    if (g !== group && g !== "") {
      const r = body.insertRow();
      r.className = "group";
      const c = r.insertCell();
      c.colSpan = nodes.length + 1;
      c.textContent = g;
    }
    group = g;
    const r = body.insertRow();
    r.dataset.key = q.key;
    const name = document.createElement("th");
    name.textContent = q.label;
    name.title = q.title;
    r.append(name);
    for (const n of nodes) {
      const v = valueOf(model, q.key, n);
      const c = r.insertCell();
      c.textContent = formatValue(v);
      if (typeof v === "number") c.className = "num";
    }
  }
  if (selection.size > FACT_COLUMNS) {
    const cap = t.createCaption();
    cap.textContent = `the first ${FACT_COLUMNS} of ${selection.size} selected`;
  }
  const scroll = el.scrollTop;
  el.replaceChildren(t);
  el.scrollTop = scroll;
  el.hidden = false;
}

function updateFacts() {
  if (model.factsChanged) {
    model.factsChanged = false;
    factsDue = true;
    table.changed();
  }
  const now = performance.now();
  if (!factsDue || now - factsDrawn < 250) return;
  factsDue = false;
  factsDrawn = now;
  const qs = quantities(model);
  updateColourChoices(qs);
  updateColours(qs);
  drawFacts(qs);
}

function showTab(nodes) {
  for (const el of document.querySelectorAll(".tl-only")) el.hidden = nodes;
  for (const el of document.querySelectorAll(".table-only")) el.hidden = !nodes;
  if (!nodes) $("tl-legend").hidden = timeline.lanes() === 3;
  $("tab-timeline").classList.toggle("on", !nodes);
  $("tab-nodes").classList.toggle("on", nodes);
  $("tab-timeline").setAttribute("aria-selected", String(!nodes));
  $("tab-nodes").setAttribute("aria-selected", String(nodes));
  table.show(nodes);
  timeline.redraw();
}
$("tab-timeline").addEventListener("click", () => showTab(false));
$("tab-nodes").addEventListener("click", () => showTab(true));
$("tl-in").addEventListener("click", () => timeline.zoom(Math.exp(-0.4), timeline.end - timeline.span / 2));
$("tl-out").addEventListener("click", () => timeline.zoom(Math.exp(0.4), timeline.end - timeline.span / 2));

function frame() {
  updateFigures();
  updateFacts();
  view.draw();
  if (table.visible) table.draw();
  else timeline.draw();
  log.draw();
  radioLog.draw();
  if (seekShown) {
    seekShown = false;
    timing.drawn = performance.now();
  }
  requestAnimationFrame(frame);
}
selectionChanged();
requestAnimationFrame(frame);

// For the console and for tests: the page's state, read-only by convention.
window.plexa = {
  model, grid, net, view, timeline, table, selection, connection, log, radioLog, timing, seekTo,
  get mode() { return mode; },
  get seeking() { return seekInFlight || pendingSeek !== null; },
  get lookingBack() { return lookingBack; },
  get replay() { return replayInfo; },
};
