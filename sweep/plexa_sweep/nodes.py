"""What a node's messages mean and the node state they make: the rule of the client library's
node-state reader (client/plexa/node_state.h), mirrored for the sweep's figures, which come
from a run's standard output. The tests hold both to one table, tests/data/node_messages.json.

Events are dicts in the schema of plexa-ctl record: t, node, type ("debug", "radio", "uart",
"adc", "init"), then text, msg, port and data, or nodes."""

import re

ZIRNODES = 1000  # the usual build's node limit; a reader for another build is given its own
NO_NODE = 65535  # the node of the start-up event
LEDS = ("green", "red", "yellow")
_LED_TEXTS = {"LEDS: %s %s." % (led.capitalize(), how): (led, how == "on") for led in LEDS for how in ("on", "off")}
COUNTER_PREFIX = "timer fired, counter: "
START_TEXT = "LEDS: initialized."
BOOT_PREFIX = "BOOT: Mote booting at time "
SENDING = re.compile(r"RADIO: frame of [0-9]+ bits goes on the air")  # then whatever follows
SENT_TEXT = "RADIO: frame sent."
_DIGITS = re.compile(r"-?[0-9]+\Z")  # as C++'s from_chars reads an int32_t: no sign +, no blanks

# The lines of standard output, "N: text", that may change a node's counter: a counter message
# or a start. Standard output shows no turning off, so LED and boot messages change nothing else
# the sweep keeps.
COUNTER_LINES = re.compile(rb"^(\d+): ((?:timer fired, counter: |LEDS: initialized\.$)[^\n]*)$", re.M)


def read_message(text):
    """What one debug text says, from the text alone: {"kind": "none" | "led" | "counter" |
    "start" | "booting" | "sending" | "sent" | "framing" | "received" | "crcDropped" | "cut"},
    with "led" and "lit" for an LED, "value" for a counter, "bytes" and "address" for a frame
    sent or received. A final line end is not part of the message."""
    if text.endswith("\n"):
        text = text[:-1]
    if text.startswith(COUNTER_PREFIX):
        digits = text[len(COUNTER_PREFIX):]
        if _DIGITS.match(digits) and -2**31 <= int(digits) < 2**31:
            return {"kind": "counter", "value": int(digits)}
        return {"kind": "none"}
    if text == START_TEXT:
        return {"kind": "start"}
    if text.startswith(BOOT_PREFIX):
        return {"kind": "booting"}
    if text.startswith("RADIO: frame of "):
        return {"kind": "sending" if SENDING.match(text) else "none"}
    if text == SENT_TEXT:
        return {"kind": "sent"}
    # The frame layer's lines, read as the client library reads them (plexa/node_state.h).
    for prefix, middle, kind in (("PACKET: sending a frame of ", "to", "framing"),
                                 ("PACKET: received a frame of ", "for", "received")):
        if text.startswith(prefix):
            m = re.fullmatch(r"([0-9]+) bytes %s ([0-9]+)\." % middle, text[len(prefix):])
            if m and int(m.group(1)) < 2**31 and int(m.group(2)) <= 65535:
                return {"kind": kind, "bytes": int(m.group(1)), "address": int(m.group(2))}
            return {"kind": "none"}
    if text.startswith("CRC: frame dropped: "):
        return {"kind": "crcDropped"}
    if text.startswith(("PACKET: frame dropped: length ", "PACKET: frame lost after ")):
        return {"kind": "cut"}
    if text in _LED_TEXTS:
        led, lit = _LED_TEXTS[text]
        return {"kind": "led", "led": led, "lit": lit}
    return {"kind": "none"}


def _blank():
    return {"green": None, "red": None, "yellow": None, "counter": None, "power": "unknown", "started": None,
            "radioSent": 0, "uartSent": 0, "lastRadio": None, "lastUart": None, "lastAdc": None, "transmitting": None}


class NodeStates:
    """The state of each node as the events taken so far tell it; the rules are the client
    library's: a start zeroes the node (LEDs dark, counter 0), a boot message only says it
    is on, texts that are none of the application's say nothing, a node turned off is dark
    and deaf to its leftover messages until it starts again, and its radio transmits from a
    frame going on the air to the frame sent (or its radio-sent event, a start, a turn-off)."""

    def __init__(self, limit=ZIRNODES):
        self.limit = limit  # nodes 0 to limit - 1; events of others belong to no node
        self._nodes = {}
        self.announced = 0
        self.highest = -1
        self.latest = 0

    def __getitem__(self, node):
        return self._nodes.get(node) or _blank()

    def node_count(self):
        return self.announced if self.announced > 0 else self.highest + 1

    def _node(self, node):
        self.highest = max(self.highest, node)
        return self._nodes.setdefault(node, _blank())

    @staticmethod
    def _quiet(n):
        if n["transmitting"]:
            n["transmitting"] = False

    def _start(self, n, time):
        self._quiet(n)
        n.update(green=False, red=False, yellow=False, counter=0, power="on", started=time)

    def apply(self, event):
        """Takes one event; returns the kind of a debug event's message ("none" otherwise)."""
        self.latest = max(self.latest, event["t"])
        if event["type"] == "init":
            self.announced = min(max(event["nodes"], 0), self.limit)
            return "none"
        if event["node"] >= self.limit:
            return "none"
        n = self._node(event["node"])
        if event["type"] == "debug":
            meaning = read_message(event["text"])
            if meaning["kind"] == "start":
                self._start(n, event["t"])
            elif meaning["kind"] != "none" and n["power"] != "off":
                n["power"] = "on"
                if meaning["kind"] == "led":
                    n[meaning["led"]] = meaning["lit"]
                elif meaning["kind"] == "counter":
                    n["counter"] = meaning["value"]
                elif meaning["kind"] in ("sending", "sent"):
                    n["transmitting"] = meaning["kind"] == "sending"
            return meaning["kind"]
        if n["power"] == "off":
            return "none"
        n["power"] = "on"
        if event["type"] in ("radio", "uart"):
            n[event["type"] + "Sent"] += 1
            n["lastRadio" if event["type"] == "radio" else "lastUart"] = event["msg"]
            if event["type"] == "radio":
                self._quiet(n)
        elif event["type"] == "adc":
            n["lastAdc"] = {"port": event["port"], "data": event["data"]}
        return "none"

    def switched(self, node, on, time):
        """A turn-on or turn-off that took effect at `time` (no earlier than the latest event)."""
        if node >= self.limit or (self.announced > 0 and node >= self.announced):
            return
        n = self._node(node)
        if on:
            if n["power"] != "on":
                self._start(n, max(time, self.latest))
        elif n["power"] != "off":
            self._quiet(n)
            n.update(green=False, red=False, yellow=False, power="off")
