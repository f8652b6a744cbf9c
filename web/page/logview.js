// The log: a scroll box as tall as all the lines would be, with only the rows in view in
// the document. A long log is scaled into a height browsers can scroll, so the million
// lines the store keeps stay as smooth as a hundred.
import { timeText } from "./timefmt.js";

const ROW = 18;
const MAX_HEIGHT = 8_000_000; // CSS pixels; browsers stop scrolling somewhere above 16 million
const LED_CLASS = { 1: "led-green", 2: "led-red", 4: "led-yellow" };

export class LogView {
  constructor(view, spacer, rows, count, followButton, model) {
    this.view = view;
    this.spacer = spacer;
    this.rows = rows;
    this.count = count;
    this.followButton = followButton;
    this.model = model;
    this.follow = true;
    this.pool = [];
    this.dirty = true;
    this.ownScroll = false;

    view.addEventListener("scroll", () => {
      if (this.ownScroll) {
        this.ownScroll = false;
      } else {
        const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - ROW;
        this.setFollow(atEnd);
      }
      this.dirty = true;
    });
    view.addEventListener("wheel", (e) => { if (e.deltaY < 0) this.setFollow(false); }, { passive: true });
    followButton.addEventListener("click", () => this.setFollow(!this.follow));
    new ResizeObserver(() => { this.dirty = true; }).observe(view);
  }

  setFollow(on) {
    if (on === this.follow) return;
    this.follow = on;
    this.followButton.classList.toggle("on", on);
    this.dirty = true;
  }

  row(i) {
    while (this.pool.length <= i) {
      const div = document.createElement("div");
      div.className = "log-row";
      const t = document.createElement("span");
      t.className = "t";
      const n = document.createElement("span");
      n.className = "n";
      const m = document.createElement("span");
      div.append(t, " ", n, " ", m); // the spaces make a copied row read as it looks
      this.rows.append(div);
      this.pool.push({ div, t, n, m, seq: -1 });
    }
    return this.pool[i];
  }

  draw() {
    const m = this.model;
    if (m.linesAdded) {
      m.linesAdded = false;
      this.dirty = true;
    }
    if (!this.dirty) return;
    this.dirty = false;

    const f = m.filter;
    const total = f.length;
    const full = total * ROW;
    const height = Math.min(full, MAX_HEIGHT);
    if (this.spacer.style.height !== `${height}px`) this.spacer.style.height = `${height}px`;
    const viewH = this.view.clientHeight;
    const visible = Math.ceil(viewH / ROW) + 1;
    if (this.follow) {
      const end = Math.max(0, height - viewH);
      if (Math.abs(this.view.scrollTop - end) > 1) {
        this.ownScroll = true;
        this.view.scrollTop = end;
      }
    }
    const top = this.view.scrollTop;
    let first;
    let offset;
    if (full <= MAX_HEIGHT) {
      first = Math.floor(top / ROW);
      offset = first * ROW;
    } else {
      // Scaled: the scroll position is a fraction of the whole log; rows stay put in view.
      const fraction = top / Math.max(1, height - viewH);
      first = Math.round(fraction * Math.max(0, total - visible + 1));
      offset = top;
    }
    if (this.follow) first = Math.max(0, total - visible + 1);
    first = Math.max(0, Math.min(first, Math.max(0, total - 1)));
    this.rows.style.transform = `translateY(${this.follow && full > viewH ? height - (total - first) * ROW : offset}px)`;

    let shown = 0;
    for (let i = 0; i < visible && first + i < total; i++, shown++) {
      const seq = f.seqAt(first + i);
      const r = this.row(i);
      r.div.hidden = false;
      if (r.seq === seq) continue;
      r.seq = seq;
      r.div.classList.toggle("odd", (seq & 1) === 1);
      r.t.textContent = timeText(m.log.time(seq));
      r.n.textContent = String(m.log.node(seq));
      r.m.textContent = m.log.text(seq);
      r.m.className = LED_CLASS[m.log.lit(seq)] || "";
    }
    for (let i = shown; i < this.pool.length; i++) {
      this.pool[i].div.hidden = true;
      this.pool[i].seq = -1;
    }
    const stored = m.log.length;
    this.count.textContent = f.active
      ? `${total.toLocaleString("en")} of ${stored.toLocaleString("en")}`
      : `${stored.toLocaleString("en")} lines`;
  }

  redraw() {
    for (const r of this.pool) r.seq = -1;
    this.dirty = true;
  }
}
