"""Seeded scenarios for plexa-ctl play: boot times drawn in a window for the nodes a run
leaves off, link losses drawn for the lossy model, node failures and recoveries at drawn
times. The simulator never seeds rand(), so these draws are where replications differ."""

import random

TICKS_PER_SECOND = 4_000_000
# Runs are kept by their inputs and seed, not by the text drawn from them: whatever changes
# the text a seed gives (a draw added, another order, another format) changes this number.
VERSION = 1


def time_text(ticks):
    """Seconds with eight decimals: exactly the tick, as plexa-ctl reads it (a tick is
    25 hundred-millionths of a second)."""
    return "%d.%08d" % (ticks // TICKS_PER_SECOND, ticks % TICKS_PER_SECOND * 25)


def generate(params, seed):
    """The scenario text of one run. Only Random.random() is drawn, in a fixed order, so a
    seed gives the same text on every Python 3."""
    rng = random.Random(seed)
    nodes = params["nodes"]
    lines = []  # (ticks, command)

    def ticks_in(low, high):
        return int((low + (high - low) * rng.random()) * TICKS_PER_SECOND)

    if "boot_spread" in params:
        for node in range(params.get("boot_nodes", 0), nodes):
            lines.append((ticks_in(0, params["boot_spread"]), "on %d" % node))

    if "link_loss" in params:
        loss = params["link_loss"]
        degree = params.get("link_degree", nodes - 1)
        for sender in range(nodes):
            others = [n for n in range(nodes) if n != sender]
            for k in range(degree):  # the first `degree` of a shuffle, drawn one at a time
                j = k + int(rng.random() * (len(others) - k))
                others[k], others[j] = others[j], others[k]
            for receiver in sorted(others[:degree]):
                p = loss[0] + (loss[1] - loss[0]) * rng.random() if isinstance(loss, list) else loss
                lines.append((0, "link %d %d %.6f" % (sender, receiver, p)))

    failures = params.get("failures", 0)
    window = params.get("failure_window", [0, params["time"]])
    for _ in range(failures):
        node = int(rng.random() * nodes)
        down = ticks_in(*window)
        lines.append((down, "off %d" % node))
        if "downtime" in params:
            lines.append((down + ticks_in(*params["downtime"]), "on %d" % node))

    lines.sort(key=lambda line: line[0])  # stable: equal times keep the order drawn
    head = "# plexa-sweep scenario, seed %d\n" % seed
    return head + "".join("at %s %s\n" % (time_text(t), command) for t, command in lines)
