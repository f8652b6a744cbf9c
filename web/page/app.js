// The page: connects to the bridge, keeps the model current, draws once a frame, and
// turns the controls into commands. Everything a page sends is checked by the bridge,
// which answers each request with a reply or an error shown below the controls.
import { Connection } from "./connection.js";
import { GridView } from "./grid.js";
import { LogView } from "./logview.js";
import { Model, parseNodeList } from "./model.js";
import { TimelineView } from "./timeline.js";
import { timeText } from "./timefmt.js";

const $ = (id) => document.getElementById(id);

const model = new Model();
const selection = new Set(); // in the order the nodes were picked: the first two make a link
const grid = new GridView($("grid"), model, selection);
const timeline = new TimelineView($("timeline"), model, selection, $("tl-follow"));
const log = new LogView($("log-view"), $("log-spacer"), $("log-rows"), $("log-count"), $("log-follow"), model);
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
        timeline.redraw();
        grid.redraw();
      }
    } else if (msg.type === "skipped") {
      notice(`${msg.count.toLocaleString("en")} messages not shown: the page fell behind`, "error");
    } else if (msg.type === "error") {
      notice(msg.message, "error");
    }
  },
});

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

$("grid").addEventListener("click", (e) => {
  const node = grid.hit(e.clientX, e.clientY);
  if (node >= 0) select(node, e.shiftKey || e.ctrlKey || e.metaKey);
});
$("select-all").addEventListener("click", () => {
  for (let n = 0; n < model.nodeCount; n++) selection.add(n);
  grid.redraw();
  selectionChanged();
});
$("select-none").addEventListener("click", () => {
  selection.clear();
  grid.redraw();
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

// --- drawing

function frame() {
  updateFigures();
  grid.draw();
  timeline.draw();
  log.draw();
  requestAnimationFrame(frame);
}
selectionChanged();
requestAnimationFrame(frame);

// For the console and for tests: the page's state, read-only by convention.
window.plexa = { model, grid, timeline, selection, connection };
