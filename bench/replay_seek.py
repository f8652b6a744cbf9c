#!/usr/bin/env python3
"""Seeks in plexa-web --replay: the time from a seek's request to the last byte of the
state it brings, over a WebSocket of the standard library, at moments drawn across the
whole recording; the bridge's load time and memory; and, with Selenium (Debian's
python3-selenium, so /usr/bin/python3) and Chromium, the page's redraw of each moment:
from the state's arrival to the end of the frame that draws it. Prints one line a figure.
Uses the bridge's fixed port 8585: run it where no other bridge is (bench/run.py's W12
calls it, in a network namespace of its own or on a quiet machine)."""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import web_harness  # noqa: E402  (the tests' WebSocket client, standard library only)


def memory_kib(pid):
    """Resident memory now and at its peak, KiB."""
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    return int(re.search(r"VmRSS:\s+(\d+)", status).group(1)), int(re.search(r"VmHWM:\s+(\d+)", status).group(1))


def spread(values):
    values = sorted(values)
    return "median %.1f, 90th %.1f, max %.1f" % (statistics.median(values), values[int(0.9 * (len(values) - 1))],
                                                 values[-1])


def page_redraws(times, chromium, driver):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--window-size=1400,900"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    profile = tempfile.mkdtemp(prefix="plexa-bench-")
    options.add_argument("--user-data-dir=" + profile)
    d = webdriver.Chrome(service=Service(driver), options=options)
    try:
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 1400, "height": 900, "deviceScaleFactor": 1, "mobile": False})
        d.get("http://127.0.0.1:8585/")
        deadline = time.monotonic() + 30
        while d.execute_script("return window.plexa ? plexa.mode : ''") != "replay" or \
                d.execute_script("return plexa.model.shown") == 0:
            if time.monotonic() > deadline:
                raise SystemExit("the page never opened the replay")
            time.sleep(0.1)
        # Ten nodes selected, so the timeline draws their rows too.
        d.execute_script("for (let n = 0; n < 10; n++) plexa.selection.add(n * 97); plexa.timeline.redraw();")
        asked, redraw = [], []
        for t in times:
            d.execute_script("plexa.seekTo(arguments[0])", t)
            deadline = time.monotonic() + 10
            while True:
                timing = d.execute_script("const t = plexa.timing; return plexa.seeking || !(t.drawn >= t.applied && "
                                          "t.applied > t.sent) ? null : [t.sent, t.arrived, t.drawn];")
                if timing:
                    break
                if time.monotonic() > deadline:
                    raise SystemExit("the page never showed the moment %d" % t)
                time.sleep(0.005)
            sent, arrived, drawn = timing
            asked.append(arrived - sent)
            redraw.append(drawn - arrived)
        return asked, redraw
    finally:
        d.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--web", required=True)
    ap.add_argument("--recording", required=True)
    ap.add_argument("--positions")
    ap.add_argument("--seeks", type=int, default=60)
    ap.add_argument("--page", action="store_true", help="also the page's redraw, in headless Chromium")
    ap.add_argument("--history", type=int, help="the bridge's --history bound, MB (default the bridge's own)")
    ap.add_argument("--radio", help="seek as a page with these nodes selected does (e.g. 55,56): their packets "
                    "and radio rows as far back as they go")
    args = ap.parse_args()
    web_harness.WEB = args.web
    extra = ["--positions", args.positions] if args.positions else []
    if args.history:
        extra += ["--history", str(args.history)]
    started = time.monotonic()
    with web_harness.Bridge(["--replay", args.recording] + extra) as bridge:
        bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n", timeout=600)
        loaded = time.monotonic() - started
        m = bridge.wait_for(r"replay of .*: (\d+) events from (\S+) to (\S+), (\d+) nodes, ([\d.]+) MB of history")
        rss, peak = memory_kib(bridge.proc.pid)
        print("   %s events, %s nodes, %s to %s; read in %.1f s; history %s MB; bridge resident %.0f MB (peak %.0f MB)"
              % (m.group(1), m.group(4), m.group(2), m.group(3), loaded, m.group(5), rss / 1024, peak / 1024),
              flush=True)
        ws = web_harness.WebSocket()
        ws.sock.settimeout(30)
        first, last = ws.recv_until(lambda msg: msg["type"] == "state")["history"][:2]
        rnd = random.Random(32)
        times = [rnd.randint(first, last) for _ in range(args.seeks)] + [last, first, last - 1]
        took, sizes = [], []
        for n, t in enumerate(times):
            start = time.monotonic()
            seek = {"id": 10 + n, "cmd": "seek", "t": t}
            if args.radio:
                seek["radio"] = [int(x) for x in args.radio.split(",")]
            ws.send_json(seek)
            # The state comes first, then the reply: timed when its last byte is in, before
            # it is read.
            text = ws.recv_text()
            took.append((time.monotonic() - start) * 1000)
            sizes.append(len(text))
            if b'"type":"state"' not in text:
                raise SystemExit("the bridge answered a seek with %r" % text[:200])
            ws.reply_to(10 + n)
        rss, peak = memory_kib(bridge.proc.pid)
        print("   seek, request to last byte of its state (ms, %d moments): %s; state %.0f KB median, %.0f KB max"
              % (len(took), spread(took), statistics.median(sizes) / 1024, max(sizes) / 1024))
        print("   bridge resident after the seeks %.0f MB (peak %.0f MB)" % (rss / 1024, peak / 1024), flush=True)
        ws.close()
        if args.page:
            chromium = os.environ.get("PLEXA_CHROMIUM") or shutil.which("chromium")
            driver = os.environ.get("PLEXA_CHROMEDRIVER") or shutil.which("chromedriver")
            try:
                import selenium  # noqa: F401
            except ImportError:
                print("   page: skipped, %s has no selenium (python3-selenium)" % sys.executable)
                return
            if not chromium or not driver:
                print("   page: skipped, no chromium or chromedriver on PATH")
                return
            asked, redraw = page_redraws(times[:40], chromium, driver)
            print("   page, 1000 nodes at their positions: seek to its state in hand (ms): %s" % spread(asked))
            print("   page's redraw, state in hand to the frame drawn (ms): %s" % spread(redraw))


if __name__ == "__main__":
    main()
