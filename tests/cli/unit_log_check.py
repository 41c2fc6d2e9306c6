#!/usr/bin/env python3
"""torvane --log FILE as a reader of the file meets it: every line parsed back
with a real JSON parser, one line per unit with its facts, for single runs
(complete, refused, switched, no device) and --all, lines appended after what
the file held, several processes appending at once, and a log that cannot be
opened refused before anything is sent.

    unit_log_check.py TORVANE TORVANE_PACK WORK_DIR
"""
import datetime
import hashlib
import json
import os
import random
import socket
import subprocess
import sys

torvane, torvane_pack, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


# 1000 payload bytes: 36 blocks, of 28 payload bytes each but the last (20).
payload = bytes(random.Random(11).randrange(256) for _ in range(1000))
with open(os.path.join(work, "tool"), "wb") as f:
    f.write(bytes(4096))
with open(os.path.join(work, "fw.bin"), "wb") as f:
    f.write(payload)
packed = os.path.join(work, "packed tool")
subprocess.run([torvane_pack, os.path.join(work, "tool"), os.path.join(work, "fw.bin"), "-o",
                packed, "--name", "fw"], check=True, stdout=subprocess.DEVNULL)
payload_sha256 = hashlib.sha256(payload).hexdigest()
version = subprocess.run([torvane, "--version"], capture_output=True,
                         check=True).stdout.decode().strip()

SIM = ["--midi=sim", "--sim-time=virtual", "--image=" + packed]
FIELDS = ["start", "end", "version", "host", "image", "sha256", "input", "output", "found",
          "blocks", "blocks_total", "bytes", "bytes_total", "refusals", "result", "last_line",
          "seconds"]


def fresh(name):
    """A log file in the work folder, not left over from an earlier check."""
    path = os.path.join(work, name)
    if os.path.exists(path):
        os.remove(path)
    return path


def read_log(path, prefix):
    """The file's lines, each parsed; a line that is not a whole JSON object
    is a failure."""
    with open(path, "rb") as f:
        data = f.read()
    check(data.endswith(b"\n"), prefix + "the log does not end with a newline")
    units = []
    for number, line in enumerate(data.decode("utf-8").splitlines(), 1):
        try:
            units.append(json.loads(line))
        except ValueError as error:
            check(False, prefix + "line %d is no JSON (%s): %r" % (number, error, line))
    return units


def check_unit(unit, prefix, expected):
    if not check(isinstance(unit, dict) and list(unit) == FIELDS,
                 prefix + "fields %r" % (list(unit) if isinstance(unit, dict) else unit)):
        return
    for key, value in expected.items():
        check(unit[key] == value, prefix + "%s is %r, expected %r" % (key, unit[key], value))
    check(unit["version"] == version, prefix + "version %r" % unit["version"])
    check(unit["host"] == socket.gethostname(), prefix + "host %r" % unit["host"])
    check(unit["image"] == "packed tool", prefix + "image %r" % unit["image"])
    times = []
    for key in ("start", "end"):
        try:
            check(unit[key].endswith("Z"), prefix + key + " not UTC: " + unit[key])
            times.append(datetime.datetime.fromisoformat(unit[key][:-1]))
        except ValueError:
            check(False, prefix + key + " is no ISO 8601 time: " + unit[key])
    if len(times) == 2:
        now = datetime.datetime.utcnow()
        check(times[0] <= times[1] <= now and now - times[0] < datetime.timedelta(minutes=10),
              prefix + "start %s, end %s, now %s" % (unit["start"], unit["end"], now))
    check(isinstance(unit["seconds"], float) and unit["seconds"] >= 0,
          prefix + "seconds %r" % unit["seconds"])


LOADER = {"input": "Sim Device In", "output": "Sim Device Out"}
SENT = {"blocks_total": 36, "bytes_total": 1000, "sha256": payload_sha256}
DONE = dict(SENT, blocks=36, bytes=1000, result="complete", last_line="Complete!!!")
SINGLE = [
    # what, options, exit status, the unit's expected fields
    ("complete", ["--sim-device=loader"], 0, dict(DONE, **LOADER, found="loader", refusals=0)),
    ("block 30 refused twice, then taken", ["--sim-device=loader", "--sim-refuse-block=30:2"], 0,
     dict(DONE, **LOADER, found="loader", refusals=2)),
    ("switched from its application", ["--sim-device=application"], 0,
     dict(DONE, **LOADER, found="switched", refusals=0)),
    ("block 30 refused four times", ["--sim-device=loader", "--sim-refuse-block=30"], 1,
     dict(SENT, **LOADER, found="loader", blocks=6, bytes=6 * 28, refusals=4,
          result="block_refused", last_line="ERROR!!!")),
    ("no device", ["--sim-device=absent"], 1,
     {"input": None, "output": None, "found": None, "sha256": None, "blocks": 0,
      "blocks_total": 0, "bytes": 0, "bytes_total": 0, "refusals": 0, "result": "not_started",
      "last_line": "ERROR:: NO found MIDI Device!!!"}),
]

# Every single run appends to one file that held a line already.
log = os.path.join(work, "single.jsonl")
earlier = '{"unit":"from an earlier day"}\n'
with open(log, "w") as f:
    f.write(earlier)
for what, options, status, expected in SINGLE:
    run = subprocess.run([torvane, "--log", log] + SIM + options, capture_output=True,
                         timeout=120)
    check(run.returncode == status, what + ": exit status %d, expected %d; stderr: %s" %
          (run.returncode, status, run.stderr.decode()))
units = read_log(log, "single runs: ")
if check(len(units) == 1 + len(SINGLE), "single runs: %d lines, expected %d" %
         (len(units), 1 + len(SINGLE))):
    check(units[0] == json.loads(earlier), "the earlier line changed: %r" % units[0])
    for (what, _, _, expected), unit in zip(SINGLE, units[1:]):
        check_unit(unit, what + ": ", expected)

# --all: one line per device, each with its own ports and ending; every device
# starts in its application and is switched.
log = fresh("all.jsonl")
run = subprocess.run([torvane, "--all", "--log", log, "--sim-devices=3",
                      "--sim-refuse-block=1@30"] + SIM, capture_output=True, timeout=120)
check(run.returncode == 1, "--all: exit status %d, expected 1" % run.returncode)
units = sorted(read_log(log, "--all: "), key=lambda u: str(u.get("input")))
if check(len(units) == 3, "--all: %d lines, expected 3" % len(units)):
    for device, unit in enumerate(units):
        ports = {"input": "Sim Device %d In" % device, "output": "Sim Device %d Out" % device}
        if device == 1:
            expected = dict(SENT, **ports, found="switched", blocks=6, bytes=6 * 28, refusals=4,
                            result="block_refused", last_line="ERROR!!!")
        else:
            expected = dict(DONE, **ports, found="switched", refusals=0)
        check_unit(unit, "--all device %d: " % device, expected)

# Several processes appending to one file at once: every line whole.
log = fresh("shared.jsonl")
runs = [subprocess.Popen([torvane, "--all", "--log", log, "--sim-devices=4",
                          "--sim-device=loader"] + SIM, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL) for _ in range(4)]
statuses = [r.wait(timeout=120) for r in runs]
check(statuses == [0] * 4, "several processes: exit statuses %r" % statuses)
units = read_log(log, "several processes: ")
if check(len(units) == 16, "several processes: %d lines, expected 16" % len(units)):
    for unit in units:
        check_unit(unit, "several processes: ", dict(DONE, found="loader", refusals=0))

# A log that cannot be opened: a usage error, and no device is touched.
for what, path in [("a missing folder", os.path.join(work, "no such folder", "units.jsonl")),
                   ("a folder", work)]:
    for mode in ([], ["--all"]):
        prefix = "log in %s%s: " % (what, " with --all" if mode else "")
        run = subprocess.run([torvane, "--log", path, "--sim-device=loader"] + mode + SIM,
                             capture_output=True, timeout=120)
        stderr = run.stderr.decode()
        check(run.returncode == 2, prefix + "exit status %d, expected 2" % run.returncode)
        check(run.stdout == b"", prefix + "printed %r" % run.stdout)
        check(stderr.startswith("torvane: cannot open the log " + path + ": ") and
              "blocks announced" not in stderr, prefix + "stderr %r" % stderr)

for failure in failures:
    print("FAIL:", failure)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
