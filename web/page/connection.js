// The page's WebSocket to the bridge: reconnects when it drops, and matches each reply to
// the request that asked for it.
export class Connection {
  constructor(url, { onMessage, onOpen, onClose }) {
    this.url = url;
    this.onMessage = onMessage;
    this.onOpen = onOpen;
    this.onClose = onClose;
    this.nextId = 1;
    this.pending = new Map();
    this.connect();
  }

  connect() {
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.onopen = () => this.onOpen();
    ws.onmessage = (e) => {
      this.lastArrival = performance.now(); // before it is read: what a page's redraw is timed from
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        return;
      }
      if ((msg.type === "reply" || msg.type === "error") && this.pending.has(msg.id)) {
        const { resolve, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.type === "reply") resolve(msg);
        else reject(new Error(msg.message));
        return;
      }
      this.onMessage(msg);
    };
    ws.onclose = () => {
      for (const { reject } of this.pending.values()) reject(new Error("the bridge went away"));
      this.pending.clear();
      this.onClose();
      setTimeout(() => this.connect(), 1000);
    };
  }

  get open() { return this.ws.readyState === WebSocket.OPEN; }

  // Resolves when the bridge (and for simulator commands, the simulator) has taken it.
  request(command) {
    if (!this.open) return Promise.reject(new Error("not connected to the bridge"));
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ id, ...command }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  // Text as it is, for trying the bridge's checks from the console.
  sendRaw(text) {
    if (this.open) this.ws.send(text);
  }
}
