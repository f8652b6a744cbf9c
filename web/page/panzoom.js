// Zoom and pan of a view's canvas, the same for the tile grid and the network view: the
// wheel zooms around the pointer, a drag pans once zoomed in, a double click shows all again.
// The view keeps `zoom` (screen pixels per layout pixel), `panX`/`panY` (the screen position
// of the layout's origin), `width`/`height` and `dragged` (the last press moved the view, so
// it was no click), and hears of every change through its `viewChanged()`.

const MAX_ZOOM = 64;

export function attachPanZoom(view, canvas) {
  view.zoom = 1;
  view.panX = 0;
  view.panY = 0;
  view.dragged = false;
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    view.zoomAt(Math.exp(-Math.sign(e.deltaY) * 0.25), e.offsetX, e.offsetY);
  }, { passive: false });
  canvas.addEventListener("pointerdown", (e) => {
    view.drag = { x: e.clientX, y: e.clientY, panX: view.panX, panY: view.panY, moved: false };
    view.dragged = false;
  });
  canvas.addEventListener("pointermove", (e) => {
    const d = view.drag;
    if (!d || view.zoom === 1) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.moved && Math.hypot(dx, dy) < 4) return;
    if (!d.moved) canvas.setPointerCapture(e.pointerId);
    d.moved = true;
    view.panX = d.panX + dx;
    view.panY = d.panY + dy;
    view.clampPan();
    view.viewChanged();
  });
  const stop = () => {
    if (view.drag) view.dragged = view.drag.moved;
    view.drag = null;
  };
  canvas.addEventListener("pointerup", stop);
  canvas.addEventListener("pointercancel", stop);
  canvas.addEventListener("dblclick", () => view.resetView());
}

// The methods of a view that pans and zooms: Object.assign(View.prototype, panZoomMethods).
export const panZoomMethods = {
  // Zooms by `factor` keeping the layout point under (x, y) where it is.
  zoomAt(factor, x, y) {
    const zoom = Math.min(MAX_ZOOM, Math.max(1, this.zoom * factor));
    const lx = (x - this.panX) / this.zoom;
    const ly = (y - this.panY) / this.zoom;
    this.zoom = zoom;
    this.panX = x - lx * zoom;
    this.panY = y - ly * zoom;
    this.clampPan();
    this.viewChanged();
  },

  resetView() {
    this.zoom = 1;
    this.panX = this.panY = 0;
    this.viewChanged();
  },

  // The layout may not leave the box: at zoom 1 it sits where the layout put it.
  clampPan() {
    this.panX = Math.min(0, Math.max(this.width - this.width * this.zoom, this.panX));
    this.panY = Math.min(0, Math.max(this.height - this.height * this.zoom, this.panY));
  },
};
