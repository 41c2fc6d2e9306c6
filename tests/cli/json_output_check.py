#!/usr/bin/env python3
"""torvane --json as a program reads it: every line of stdout parsed back with
a real JSON parser, the fields, the order of the events and the exit status,
for a complete run, a refused block and a run without a device. The status
lines must be those the text run prints.

    json_output_check.py TORVANE TORVANE_PACK WORK_DIR
"""
import hashlib
import json
import os
import random
import subprocess
import sys

torvane, torvane_pack, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


# 1000 payload bytes pack into 1000 + 143 = 1143 bytes: 36 blocks, numbered
# 36 down to 1 on the wire, of 28 payload bytes each but the last (20).
payload = bytes(random.Random(7).randrange(256) for _ in range(1000))
name = 'fw "\u00fc" \\ 1.bin'  # a name that JSON must escape
with open(os.path.join(work, "tool"), "wb") as f:
    f.write(bytes(4096))
with open(os.path.join(work, "fw.bin"), "wb") as f:
    f.write(payload)
packed = os.path.join(work, "packed")
subprocess.run([torvane_pack, os.path.join(work, "tool"), os.path.join(work, "fw.bin"), "-o",
                packed, "--name", name], check=True, stdout=subprocess.DEVNULL)
payload_sha256 = hashlib.sha256(payload).hexdigest()

SIM = ["--midi=sim", "--sim-time=virtual", "--image=" + packed]
FOUND = ["Ready...", "Finding MIDI device...", "Device Firmware Upgrade...", name,
         "Loading firmware data 1000 Bytes", "Sending data..."]
CASES = [
    # what, options, exit status, status lines, outcome, blocks and bytes accepted, sha256
    ("complete", ["--sim-device=loader"], 0, FOUND + ["Complete!!!"], "complete", 36, 1000,
     payload_sha256),
    ("block 30 refused four times", ["--sim-device=loader", "--sim-refuse-block=30"], 1,
     FOUND + ["ERROR!!!"], "block_refused", 6, 6 * 28, payload_sha256),
    ("no device", ["--sim-device=absent"], 1,
     ["Ready...", "Finding MIDI device...", "ERROR:: NO found MIDI Device!!!"], "not_started", 0,
     0, None),
]

for what, options, status, lines, outcome, blocks, size, sha256 in CASES:
    prefix = what + ": "
    text = subprocess.run([torvane] + SIM + options, capture_output=True, timeout=120)
    run = subprocess.run([torvane, "--json"] + SIM + options, capture_output=True, timeout=120)
    check(run.returncode == status,
          prefix + "exit status %d, expected %d; stderr: %s" % (run.returncode, status,
                                                                run.stderr.decode()))
    check(text.returncode == status, prefix + "text run exit status %d" % text.returncode)
    events = []
    for number, line in enumerate(run.stdout.decode("utf-8").splitlines(), 1):
        try:
            event = json.loads(line)
        except ValueError as error:
            check(False, prefix + "line %d is no JSON (%s): %r" % (number, error, line))
            continue
        if check(isinstance(event, dict) and event.get("device") == 0 and "event" in event,
                 prefix + "line %d lacks event or device 0: %r" % (number, line)):
            events.append(event)
    kinds = [e["event"] for e in events]

    statuses = [e["text"] for e in events if e["event"] == "status"]
    check(statuses == lines, prefix + "status lines %r, expected %r" % (statuses, lines))
    # The text run prints the same lines, then the guidance line after a
    # run that did not complete.
    advice = [e for e in events if e["event"] == "guidance"]
    check(len(advice) == (0 if outcome == "complete" else 1) and
          all(isinstance(e.get("code"), str) and isinstance(e.get("text"), str) for e in advice),
          prefix + "guidance events %r for outcome %s" % (advice, outcome))
    check(statuses + ["What to do: " + e["text"] for e in advice] ==
          text.stdout.decode("utf-8").splitlines(),
          prefix + "status lines differ from the text run's %r" % text.stdout.decode("utf-8"))

    progress = [e for e in events if e["event"] == "progress"]
    if blocks or outcome != "not_started":
        check(len(progress) == blocks + 1,
              prefix + "%d progress events, expected %d" % (len(progress), blocks + 1))
        check(all(p["blocks_total"] == 36 and p["bytes_total"] == 1000 for p in progress),
              prefix + "totals are not 36 blocks and 1000 bytes: %r" % progress[:2])
        done = [(p["blocks_done"], p["bytes_done"]) for p in progress]
        check(done == sorted(done) and done[0] == (0, 0) and done[-1] == (blocks, size),
              prefix + "progress not monotonic from (0, 0) to (%d, %d): %r" % (blocks, size,
                                                                                done))
        ports = [e for e in events if e["event"] == "device"]
        check(len(ports) == 1 and kinds.index("device") < kinds.index("progress") and
              all(isinstance(ports[0].get(k), str) and ports[0][k] for k in ("input", "output")),
              prefix + "no single device event with ports before the progress: %r" % ports)
    else:
        check("progress" not in kinds and "device" not in kinds,
              prefix + "progress or ports without a device: %r" % kinds)

    results = [e for e in events if e["event"] == "result"]
    if advice:
        check(kinds[-2:] == ["guidance", "result"],
              prefix + "the guidance is not just before the result: %r" % kinds)
    if check(len(results) == 1 and kinds[-1] == "result",
             prefix + "not exactly one result, last: %r" % kinds):
        r = results[0]
        expected = {"outcome": outcome, "blocks": blocks, "bytes": size, "sha256": sha256}
        check({k: r.get(k) for k in expected} == expected,
              prefix + "result %r, expected %r" % (r, expected))
        check(isinstance(r.get("seconds"), (int, float)) and r["seconds"] >= 0,
              prefix + "seconds %r" % r.get("seconds"))
        if outcome == "not_started":
            check(r.get("input") is None and r.get("output") is None,
                  prefix + "ports %r without a device" % r)
        else:
            check(r.get("input") == ports[0]["input"] and r.get("output") == ports[0]["output"],
                  prefix + "result ports %r differ from the device event's" % r)

for failure in failures:
    print("FAIL:", failure)
print("%d cases, %d failures" % (len(CASES), len(failures)))
sys.exit(1 if failures else 0)
