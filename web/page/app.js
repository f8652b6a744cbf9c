// The page: connects to the bridge, keeps the model current, draws once a frame, and
// turns the controls into commands. Everything a page sends is checked by the bridge,
// which answers each request with a reply or an error shown below the controls.
import { Connection } from "./connection.js";
import { GridView } from "./grid.js";
import { LogView } from "./logview.js";
import { Model, parseNodeList, parseTypeList } from "./model.js";
import { NetworkView } from "./network.js";
import { TimelineView } from "./timeline.js";
import { timeText } from "./timefmt.js";

const $ = (id) => document.getElementById(id);

const model = new Model();
const selection = new Set(); // in the order the nodes were picked: the first two make a link
const grid = new GridView($("grid"), model, selection);
const timeline = new TimelineView($("timeline"), model, selection, $("tl-follow"));
const net = new NetworkView($("net"), model, selection);
let view = grid; // the network view once the bridge gives positions
const log = new LogView($("log-view"), $("log-spacer"), $("log-rows"), $("log-count"), $("log-follow"), model);
const WHY = ["nothing read", "checksum", "cut short"];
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

const token = new URLSearchParams(location.search).get("token");
const wsUrl = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws` +
  (token ? `?token=${encodeURIComponent(token)}` : "");
const connection = new Connection(wsUrl, {
  onOpen() {
    connected = true;
    notice("connected to the bridge", "ok");
  },
  onClose() {
    if (connected) notice("lost the bridge; trying again every second", "error");
    connected = false;
    updateFigures();
  },
  onMessage(msg) {
    if (msg.type === "state") {
      model.apply(msg);
      if (model.run !== shownRun) {
        shownRun = model.run;
        log.redraw();
        radioLog.redraw();
        timeline.redraw();
        view.redraw();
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

// --- run controls

function status() { return connected ? model.status : "disconnected"; }

function updateFigures() {
  const s = status();
  const el = $("status");
  if (el.textContent !== s) {
    el.textContent = s;
    el.className = `status ${s}`;
  }
  $("time").textContent = timeText(model.time);
  $("rate").textContent = model.rate >= 100 ? Math.round(model.rate).toLocaleString("en") : model.rate.toFixed(model.rate >= 10 ? 1 : 2);
  $("mps").textContent = Math.round(model.mps).toLocaleString("en");
  $("nodecount").textContent = String(model.nodeCount);
  if (view === net) {
    let unplaced = 0;
    for (let n = 0; n < model.nodeCount; n++) if (!model.topology.has[n]) unplaced++;
    const note = unplaced ? `${unplaced.toLocaleString("en")} ${unplaced === 1 ? "node has" : "nodes have"} no position` : "";
    const el = $("net-note");
    if (el.textContent !== note) el.textContent = note;
    el.hidden = note === "";
  }
  const paused = s === "paused";
  $("pause").textContent = paused ? "Resume" : "Pause";
  $("pause").classList.toggle("primary", paused);
  // Pause and speed are the bridge's own and carry over to the next run; everything else
  // needs a run to take it.
  $("pause").disabled = !connected;
  $("step-message").disabled = !paused;
  $("step-second").disabled = !paused;
  for (const b of document.querySelectorAll(".speed button")) {
    b.disabled = !connected;
    b.classList.toggle("on", speedValue(b.dataset.speed) === model.speed);
  }
  updateNodeControls();
}

function runPresent() { return connected && (model.status === "running" || model.status === "paused"); }

function updateNodeControls() {
  const can = runPresent();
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
  request({ cmd: model.status === "paused" ? "resume" : "pause" });
}
$("pause").addEventListener("click", togglePause);
$("step-message").addEventListener("click", () => request({ cmd: "step", by: "message" }));
$("step-second").addEventListener("click", () => request({ cmd: "step", by: "second" }));
document.addEventListener("keydown", (e) => {
  if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key === " ") {
    e.preventDefault();
    togglePause();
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
  updateNodeControls();
  timeline.redraw();
  net.redraw();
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

function filterChanged() {
  let nodes = null;
  const input = $("log-nodes");
  try {
    nodes = parseNodeList(input.value);
    input.setCustomValidity("");
    input.title = "";
  } catch (e) {
    input.setCustomValidity(e.message);
    input.title = e.message;
    return;
  }
  model.filter.set(nodes, $("log-text").value);
  log.redraw();
}
for (const id of ["log-nodes", "log-text"]) {
  $(id).addEventListener("input", filterChanged);
  $(id).addEventListener("change", filterChanged);
}

function radioFilterChanged() {
  const read = (id, parse) => {
    const input = $(id);
    try {
      const value = parse(input.value);
      input.setCustomValidity("");
      input.title = "";
      return value;
    } catch (e) {
      input.setCustomValidity(e.message);
      input.title = e.message;
      return undefined;
    }
  };
  const nodes = read("radio-nodes", parseNodeList);
  const types = read("radio-types", parseTypeList);
  if (nodes === undefined || types === undefined) return;
  model.radioFilter.set(nodes, types);
  radioLog.redraw();
}
for (const id of ["radio-nodes", "radio-types"]) {
  $(id).addEventListener("input", radioFilterChanged);
  $(id).addEventListener("change", radioFilterChanged);
}

// --- drawing

function frame() {
  updateFigures();
  view.draw();
  timeline.draw();
  log.draw();
  radioLog.draw();
  requestAnimationFrame(frame);
}
selectionChanged();
requestAnimationFrame(frame);

// For the console and for tests: the page's state, read-only by convention.
window.plexa = { model, grid, net, view, timeline, selection, connection, log, radioLog };
