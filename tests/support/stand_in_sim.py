#!/usr/bin/env python3
"""A stand-in for the simulator's two front-end ports, for testing front ends with event
streams the real simulator does not send: undecodable events, a run joined late, a
connection that ends inside a message, a refused front end, a slow command port.

Usage: stand_in_sim.py SCRIPT.json   (or - for standard input)

The script is one JSON object:
  host            address to listen on (default 127.0.0.1)
  event_port      default 10585
  command_port    default 10584; null listens for no commands
  refuse          true: accept the event connection and close it at once, as the
                  simulator does with a fifth front end
  command_ack_delay  seconds before each command's acknowledgement byte (default 0)
  linger          seconds to keep serving commands after the last step (default 0.5)
  events          the steps, in order, each sent once the one before was acknowledged:
    {"t": T, "node": N, "type": "debug", "text": "..."}       a 512-byte debug event
    {"t": 0, "node": 65535, "type": "init", "nodes": N}
    {"t": T, "node": N, "type": "radio"|"uart", "msg": {"addr":..,"type":..,"length":..,"data":"hex"}}
    {"t": T, "node": N, "type": "adc", "port": P, "data": D}
    {"t": T, "node": N, "msg_type": K, "payload_hex": "..."}  any header and payload as given
    {"raw_hex": "..."}                                         bytes as they are, no acknowledgement read
    {"wait": SECONDS}
    {"close": true}                                            close the event connection now

It prints JSON lines on standard output as things happen, flushed each:
  {"connected": "events"}
  {"acked": I, "t": T}                  event I (from 0) was acknowledged
  {"front_end_left": I}                 the front end closed instead of acknowledging event I
  {"command": {"type", "node", "time", "payload_hex"}, "acks": K, "holding": B}
                                        a command arrived after K acknowledgements, while an
                                        event was (B true) or was not awaiting its acknowledgement
  {"command_acked": TYPE}               its acknowledgement byte goes out
  {"done": true, "acks": K}
and exits 0, or 1 when nobody connected within 20 s.
"""

import json
import socket
import struct
import sys
import threading
import time

HEADER = struct.Struct(">HHqH")  # msgType, moteID, time, payLoadLen
TYPES = {"debug": 0, "radio": 1, "uart": 2, "adc": 3, "init": 4}

_lock = threading.Lock()
_state = {"acks": 0, "holding": False}


def say(record):
    with _lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def packet(msg):
    data = bytes.fromhex(msg.get("data", ""))
    body = struct.pack("<HBBB", msg.get("addr", 0), msg.get("type", 0), msg.get("group", 0),
                       msg.get("length", len(data)))
    body += data[:29].ljust(29, b"\0")
    body += struct.pack("<HHBxHBB", msg.get("crc", 0), msg.get("strength", 0), msg.get("ack", 0),
                        msg.get("time", 0), 0, 0)
    assert len(body) == 44
    return body


def encode(step):
    """The bytes of one event step."""
    t, node = step.get("t", 0), step.get("node", 0)
    if "msg_type" in step:
        payload = bytes.fromhex(step.get("payload_hex", ""))
        return HEADER.pack(step["msg_type"], node, t, len(payload)) + payload
    kind = step["type"]
    if kind == "debug":
        payload = step["text"].encode()[:511].ljust(512, b"\0")
    elif kind == "init":
        payload = struct.pack("<i", step["nodes"])
    elif kind in ("radio", "uart"):
        payload = packet(step["msg"])
    elif kind == "adc":
        payload = struct.pack("<BxH", step["port"], step["data"])
    else:
        raise ValueError("unknown step type %r" % kind)
    return HEADER.pack(TYPES[kind], node, t, len(payload)) + payload


def listener(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(8)
    return s


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_commands(server, delay):
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=read_commands, args=(conn, delay), daemon=True).start()


def read_commands(conn, delay):
    with conn:
        while True:
            head = recv_exactly(conn, HEADER.size)
            if head is None:
                return
            msg_type, node, t, length = HEADER.unpack(head)
            payload = recv_exactly(conn, length) if length else b""
            if payload is None:
                return
            with _lock:
                acks, holding = _state["acks"], _state["holding"]
            say({"command": {"type": msg_type, "node": node, "time": t, "payload_hex": payload.hex()},
                 "acks": acks, "holding": holding})
            if delay:
                time.sleep(delay)
            # Said before the byte goes out: the front end may answer it at once on the event
            # connection, and that line must not come first.
            say({"command_acked": msg_type})
            try:
                conn.sendall(b"\x01")
            except OSError:
                return


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "-"
    script = json.load(sys.stdin if path == "-" else open(path))
    host = script.get("host", "127.0.0.1")
    events = listener(host, script.get("event_port", 10585))
    if script.get("command_port", 10584) is not None:
        commands = listener(host, script.get("command_port", 10584))
        threading.Thread(target=serve_commands, args=(commands, script.get("command_ack_delay", 0)),
                         daemon=True).start()
    events.settimeout(20)
    try:
        conn, _ = events.accept()
    except socket.timeout:
        say({"error": "nobody connected"})
        return 1
    say({"connected": "events"})
    if script.get("refuse"):
        conn.close()
        time.sleep(script.get("linger", 0.5))
        say({"done": True, "acks": 0})
        return 0
    conn.settimeout(30)
    index = 0
    for step in script.get("events", []):
        if "wait" in step:
            time.sleep(step["wait"])
            continue
        if step.get("close"):
            break
        if "raw_hex" in step:
            try:
                conn.sendall(bytes.fromhex(step["raw_hex"]))
            except OSError:
                say({"front_end_left": index})
                break
            continue
        with _lock:
            _state["holding"] = True
        try:
            conn.sendall(encode(step))
            ack = conn.recv(1)
        except OSError:  # a front end that left may reset the connection
            ack = b""
        with _lock:
            _state["holding"] = False
            if ack:
                _state["acks"] += 1
        if not ack:
            say({"front_end_left": index})
            break
        say({"acked": index, "t": step.get("t", 0)})
        index += 1
    conn.close()
    time.sleep(script.get("linger", 0.5))
    say({"done": True, "acks": _state["acks"]})
    return 0


if __name__ == "__main__":
    sys.exit(main())
