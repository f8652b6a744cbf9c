// The node table: one row a node, with its radio state, its attributes and the run's figures
// as the latest records gave them. A click on a heading sorts by that column (again: the other
// way), nodes without a value last; a click on a row selects its node. Only the rows in view
// are in the document, so a thousand nodes scroll as lightly as ten.
import { formatValue, quantities, valueOf } from "./quantities.js";

const ROW = 20; // CSS pixels, as the style sheet has it
const REFRESH_MS = 250; // values and order, at most this often while they change

// Numbers before texts, each in its own order; null always last, whichever way.
function compare(a, b) {
  if (typeof a === "number" && typeof b === "number") return a - b;
  if (typeof a === "number") return -1;
  if (typeof b === "number") return 1;
  return String(a).localeCompare(String(b), "en", { numeric: true });
}

export class NodeTable {
  constructor(box, head, body, count, model, selection, pick) {
    this.box = box;
    this.head = head;
    this.body = body;
    this.count = count;
    this.model = model;
    this.selection = selection;
    this.pick = pick; // (node, add): a row was clicked
    this.sortKey = "node";
    this.sortDir = 1;
    this.columns = [];
    this.order = []; // the nodes, as sorted: for the rows and for tests
    this.visible = false;
    this.dirty = true; // values or order
    this.rowsDirty = true; // what is in view
    this.last = 0;
    this.pool = [];
    this.top = document.createElement("tr");
    this.bottom = document.createElement("tr");
    this.top.className = this.bottom.className = "pad";
    // A row without cells has no height in a table: each pad row has one cell, as tall as the
    // rows it stands for.
    this.top.append(document.createElement("td"));
    this.bottom.append(document.createElement("td"));
    box.addEventListener("scroll", () => { this.rowsDirty = true; });
    new ResizeObserver(() => { this.rowsDirty = true; }).observe(box);
    head.addEventListener("click", (e) => {
      const th = e.target.closest("th");
      if (th) this.sortBy(th.dataset.key);
    });
    body.addEventListener("click", (e) => {
      const tr = e.target.closest("tr");
      if (tr && tr.dataset.node !== undefined) this.pick(Number(tr.dataset.node), e.shiftKey || e.ctrlKey || e.metaKey);
    });
  }

  show(on) {
    this.visible = on;
    this.box.hidden = !on;
    this.dirty = true;
  }

  sortBy(key) {
    if (key === this.sortKey) this.sortDir = -this.sortDir;
    else {
      this.sortKey = key;
      this.sortDir = 1;
    }
    this.dirty = true;
    this.last = 0;
  }

  changed() { this.dirty = true; }
  selectionChanged() { this.rowsDirty = true; }

  value(key, node) { return key === "node" ? node : valueOf(this.model, key, node); }

  // The nodes the page knows of: those the start-up event counts, and any placed beyond them.
  nodes() {
    const m = this.model;
    const out = [];
    for (let n = 0; n < m.nodeCount; n++) out.push(n);
    if (m.topology) for (const n of m.topology.nodes) if (n >= m.nodeCount) out.push(n);
    return out;
  }

  refresh() {
    const columns = [{ key: "node", label: "node", title: "the node's number" }, ...quantities(this.model)];
    const same = columns.length === this.columns.length && columns.every((c, i) => c.key === this.columns[i].key);
    if (!same) {
      this.columns = columns;
      if (!columns.some((c) => c.key === this.sortKey)) {
        this.sortKey = "node";
        this.sortDir = 1;
      }
    }
    this.drawHead();
    const key = this.sortKey;
    const dir = this.sortDir;
    const keyed = this.nodes().map((n) => [n, this.value(key, n)]);
    keyed.sort((a, b) => {
      if (a[1] === null || b[1] === null) return a[1] === b[1] ? a[0] - b[0] : a[1] === null ? 1 : -1;
      return dir * compare(a[1], b[1]) || a[0] - b[0];
    });
    this.order = keyed.map(([n]) => n);
    this.count.textContent = `${this.order.length.toLocaleString("en")} nodes`;
    this.rowsDirty = true;
    for (const r of this.pool) r.node = -1;
  }

  drawHead() {
    const th = this.columns.map((c) => {
      const e = document.createElement("th");
      e.dataset.key = c.key;
      e.title = `${c.title}: click to sort`;
      e.textContent = c.label;
      if (c.module) {
        const small = document.createElement("small");
        small.textContent = c.module;
        e.prepend(small);
      }
      if (c.key === this.sortKey) {
        e.className = "sorted";
        e.setAttribute("aria-sort", this.sortDir > 0 ? "ascending" : "descending");
        e.append(this.sortDir > 0 ? " ▲" : " ▼");
      }
      if (c.numeric || c.key === "node") e.classList.add("num");
      return e;
    });
    this.head.replaceChildren(...th);
  }

  row(i) {
    while (this.pool.length <= i) this.pool.push({ tr: document.createElement("tr"), node: -1, cells: [] });
    return this.pool[i];
  }

  draw() {
    if (!this.visible) return;
    const now = performance.now();
    if (this.dirty && now - this.last >= REFRESH_MS) {
      this.dirty = false;
      this.last = now;
      this.refresh();
    }
    if (!this.rowsDirty) return;
    this.rowsDirty = false;
    const headH = this.head.getBoundingClientRect().height || ROW;
    const first = Math.max(0, Math.floor(this.box.scrollTop / ROW) - 2);
    const shown = Math.min(this.order.length - first, Math.ceil((this.box.clientHeight - headH) / ROW) + 4);
    for (const [pad, rows] of [[this.top, first], [this.bottom, Math.max(0, this.order.length - first - shown)]]) {
      pad.firstChild.style.height = `${rows * ROW}px`;
      pad.firstChild.colSpan = this.columns.length;
      pad.hidden = rows === 0;
    }
    const rows = [this.top];
    for (let i = 0; i < shown; i++) {
      const node = this.order[first + i];
      const r = this.row(i);
      if (r.node !== node || r.columns !== this.columns) this.fill(r, node);
      r.tr.classList.toggle("sel", this.selection.has(node));
      rows.push(r.tr);
    }
    rows.push(this.bottom);
    this.body.replaceChildren(...rows);
  }

  fill(r, node) {
    r.node = node;
    r.columns = this.columns;
    r.tr.dataset.node = String(node);
    const cells = this.columns.map((c) => {
      const td = document.createElement("td");
      const v = this.value(c.key, node);
      td.textContent = formatValue(v);
      if (typeof v === "number") td.className = "num";
      return td;
    });
    r.tr.replaceChildren(...cells);
  }
}
