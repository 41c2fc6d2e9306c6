#!/usr/bin/env python3
"""Counts one CTest run of a build folder, case by case.

    test_summary.py BUILD_DIR RESULTS_DIR [--suites LABEL...] [--required LABEL...]
                    [--ctest-exit N]

Reads what the run wrote, not its console:
  RESULTS_DIR/ctest-junit.xml     CTest's JUnit report (the test presets'
                                  outputJUnitFile): every CTest test's status
  RESULTS_DIR/gtest-NAME.xml      GoogleTest's own XML report of the program
                                  registered as the CTest test NAME
                                  (cmake/TorvaneTesting.cmake, torvane_add_gtest)
  BUILD_DIR/gtest-cases/NAME.txt  that program's --gtest_list_tests, written
                                  by the build
  RESULTS_DIR/ctest-output.log    CTest's full log of the run (LastTest.log):
                                  the retries and warnings the tests printed
  RESULTS_DIR/ctest-console.log   CTest's console output, only for the words
                                  of a failure (a crash, a timeout) that the
                                  JUnit report leaves out
and the labels of the tests (ctest --show-only=json-v1).

How it counts:
  passed   a GoogleTest case its report shows passed; any other CTest test
           that passed, less the fixture tests that start and stop servers
           (label "service").
  failed   a case its report shows failed; each listed case its report does
           not have (the program crashed, timed out or did not run), by name;
           a program that failed after all its cases passed (a sanitizer's
           report at exit), once; any other test that failed, timed out or
           did not run (its program missing, its fixture failed, disabled);
           with --suites, each of those labels whose tests ran none of their
           cases, and each --required one with no tests registered.
  skipped  a case that skipped itself (GTEST_SKIP) or is disabled in its
           source; a script that exited with its SKIP_RETURN_CODE.

Prints one line per fact, fields split by tabs:
  counts   PASSED FAILED SKIPPED NOTE
  failed   NAME (REASON)
  skipped  NAME
  retried  NAME: RETRIED: ...     (a line a test printed; NAME is the case's)
  warning  TEXT                   (a line "WARNING: TEXT" a test printed)
"""

import argparse
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

GTEST_LABEL = "gtest"
SERVICE_LABEL = "service"


def gtest_xml_path(results_dir, name):
    return os.path.join(results_dir, f"gtest-{name}.xml")


def gtest_cases_path(build_dir, name):
    return os.path.join(build_dir, "gtest-cases", f"{name}.txt")


def test_labels(build_dir):
    """{CTest test name: [labels]} of every test registered in build_dir."""
    out = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                         capture_output=True, text=True, check=False)
    if out.returncode != 0:
        return {}
    labels = {}
    for test in json.loads(out.stdout).get("tests", []):
        found = []
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                found = list(prop.get("value") or [])
        labels[test["name"]] = found
    return labels


def run_start(path):
    """When the run of a JUnit report began, as a file time: its file was
    written at the end, its "time" is how long the run took."""
    try:
        took = float(ET.parse(path).getroot().get("time", "0"))
        return os.path.getmtime(path) - took - 5
    except (OSError, ValueError, ET.ParseError):
        return 0


def read_junit(path):
    """[(name, outcome, message)]; outcome is passed, failed, skipped or notrun."""
    root = ET.parse(path).getroot()
    tests = []
    for case in root.iter("testcase"):
        status = case.get("status", "")
        failure = case.find("failure")
        skipped = case.find("skipped")
        message = ""
        if failure is not None:
            message = failure.get("message", "") or "Failed"
        elif skipped is not None:
            message = skipped.get("message", "")
        if status == "run" and failure is None:
            outcome = "passed"
        elif status in ("notrun", "skipped", "disabled") and failure is None:
            # CTest's "Skipped" (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION) is a
            # test that chose to skip; any other "not run" did not run.
            outcome = "skipped" if message.startswith("SKIP_") else "notrun"
            if status == "disabled":
                message = "disabled"
        else:
            outcome = "failed"
        tests.append((case.get("name", ""), outcome, message or status))
    return tests


CONSOLE_STATUS = re.compile(r"^ *\d+/\d+ Test +#\d+: (.*\S) \.{3,}(?:\*\*\*)? *(.*\S) +[0-9.]+ sec$")


def console_statuses(path):
    """{CTest test name: status as CTest's console words it} ("Failed",
    "Timeout", "Exception: Subprocess aborted", ...): the reason the JUnit
    report leaves empty for a test that died."""
    statuses = {}
    for line in read_lines(path):
        m = CONSOLE_STATUS.match(line)
        if m:
            status = m.group(2)
            if "***" in status:
                what, kind = status.split("***", 1)
                status = f"{kind.rstrip(':')}: {what}"
            statuses[m.group(1)] = status
    return statuses


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\r\n") for line in f]
    except OSError:
        return []


def read_case_list(path):
    """The case names ("Suite.Case") that --gtest_list_tests printed."""
    cases = []
    suite = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\r\n")
            text = line.split("  #", 1)[0].rstrip()
            if not text:
                continue
            if line.startswith("  ") and suite is not None:
                cases.append(f"{suite}.{text.strip()}")
            elif not line.startswith(" ") and text.endswith("."):
                suite = text[:-1]
            else:
                suite = None  # "Running main() from ..." and the like
    return cases


def read_gtest_xml(path):
    """{"Suite.Case": (outcome, message)} of a GoogleTest XML report."""
    root = ET.parse(path).getroot()
    cases = {}
    for suite in root.iter("testsuite"):
        for case in suite.iter("testcase"):
            name = f"{suite.get('name', '')}.{case.get('name', '')}"
            failure = case.find("failure")
            if failure is None:
                failure = case.find("error")
            if failure is not None:
                first = (failure.get("message") or "").strip().splitlines()
                cases[name] = ("failed", first[0] if first else "failed")
            elif (case.find("skipped") is not None or case.get("result") in ("skipped", "suppressed")
                  or case.get("status") == "notrun"):
                cases[name] = ("skipped", "")
            else:
                cases[name] = ("passed", "")
    return cases


def split_log(path):
    """{CTest test name: [output lines]} from CTest's LastTest.log."""
    outputs = {}
    name = None
    if not os.path.exists(path):
        return outputs
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\r\n")
            m = re.match(r"^\d+/\d+ Test: (.*)$", line)
            if m:
                name = m.group(1)
                outputs.setdefault(name, [])
            elif name is not None:
                outputs[name].append(line)
    return outputs


GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)")
GTEST_END = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+)")


def cases_seen(lines):
    """(the cases a GoogleTest program's output shows it started, the case it
    started and never finished, if any)."""
    started = set()
    running = None
    for line in lines:
        m = GTEST_RUN.match(line)
        if m:
            running = m.group(1)
            started.add(running)
            continue
        m = GTEST_END.match(line)
        if m and m.group(2) == running:
            running = None
    return started, running


def retries(outputs, programs):
    """'NAME: RETRIED: ...' for every retry a test printed; inside a GoogleTest
    program, NAME is the case that printed it."""
    found = []
    for name, lines in outputs.items():
        current = name
        for line in lines:
            m = GTEST_RUN.match(line)
            if m and name in programs:
                current = f"{name}.{m.group(1)}"
            if line.startswith("RETRIED: "):
                found.append(f"{current}: {line}")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("results_dir")
    parser.add_argument("--suites", nargs="*", default=[],
                        help="labels whose tests must run at least one case")
    parser.add_argument("--required", nargs="*", default=[],
                        help="labels of --suites that must have tests registered")
    parser.add_argument("--ctest-exit", type=int, default=0)
    parser.add_argument("--preset", default="", help="named in the suites' failures")
    parser.add_argument("--console", help="CTest's console output (default RESULTS_DIR/ctest-console.log)")
    args = parser.parse_args()

    results = args.results_dir
    out = []
    passed = failed = skipped = 0
    notes = []
    junit = os.path.join(results, "ctest-junit.xml")
    outputs = split_log(os.path.join(results, "ctest-output.log"))
    statuses = console_statuses(args.console or os.path.join(results, "ctest-console.log"))
    labels = test_labels(args.build_dir)
    programs = {n for n, l in labels.items() if GTEST_LABEL in l}
    # Per CTest test: did it run anything (for the service suites' check).
    ran = {}

    started_at = run_start(junit)
    try:
        tests = read_junit(junit)
    except (OSError, ET.ParseError) as e:
        tests = None
        failed += 1
        notes.append("ctest wrote no JUnit report")
        out.append(("failed", f"the run ({junit}: {e.__class__.__name__})"))

    for name, outcome, message in tests or []:
        if outcome == "failed":
            message = statuses.get(name, message if message != "fail" else "Failed")
        # A test that could not start (its fixture failed) counts as run
        # here: it is failed already. One that skipped, or is disabled, not.
        test_ran = outcome in ("passed", "failed") or (outcome == "notrun" and message != "disabled")
        if name in programs:
            try:
                listed = read_case_list(gtest_cases_path(args.build_dir, name))
            except OSError:
                listed = []
                failed += 1
                out.append(("failed", f"{name} (no list of its cases: {gtest_cases_path(args.build_dir, name)})"))
            xml = gtest_xml_path(results, name)
            try:
                # A report older than the run is an earlier run's.
                reported = read_gtest_xml(xml) if os.path.getmtime(xml) >= started_at else {}
            except (OSError, ET.ParseError):
                reported = {}
            started, running = cases_seen(outputs.get(name, []))
            why = message if outcome != "passed" else "no report"
            where = f" in {name}.{running}" if running else ""
            test_ran = False
            for case in listed + [c for c in reported if c not in listed]:
                full = f"{name}.{case}"
                if case in reported:
                    result, detail = reported[case]
                    if result == "passed":
                        passed += 1
                        test_ran = True
                    elif result == "skipped":
                        skipped += 1
                        out.append(("skipped", full))
                    else:
                        failed += 1
                        test_ran = True
                        out.append(("failed", f"{full} (Failed: {detail})"))
                else:
                    failed += 1
                    test_ran = True
                    if outcome == "notrun":
                        out.append(("failed", f"{full} (did not run: {message})"))
                    elif case == running:
                        out.append(("failed", f"{full} (the program ended in it: {why})"))
                    elif case in started:
                        out.append(("failed", f"{full} (not reported: the program ended later{where}: {why})"))
                    else:
                        out.append(("failed", f"{full} (not reported: the program ended before it{where}: {why})"))
            if (outcome == "failed" and reported and all(c in reported for c in listed)
                    and not any(r == "failed" for r, _ in reported.values())):
                # Every case reported and none failed, yet the program failed:
                # what it did after its last case (a sanitizer's report at
                # exit) is a failure too.
                failed += 1
                out.append(("failed", f"{name} ({message} after its cases ran)"))
        elif SERVICE_LABEL in labels.get(name, []):
            if outcome != "passed":
                failed += 1
                out.append(("failed", f"{name} ({message})"))
        elif outcome == "passed":
            passed += 1
        elif outcome == "skipped":
            skipped += 1
            out.append(("skipped", name))
        elif outcome == "notrun":
            failed += 1
            out.append(("failed", f"{name} (did not run: {message})"))
        else:
            failed += 1
            out.append(("failed", f"{name} ({message})"))
        ran[name] = test_ran

    # A suite that needs a server must not vanish because the server or its
    # fixture is missing: one of its tests must have run a case.
    for label in args.suites:
        tests_of = sorted(n for n, l in labels.items() if label in l)
        if not tests_of:
            if label in args.required:
                failed += 1
                notes.append(f"no tests labelled {label} registered")
                out.append(("failed", f"suite {label}: no tests registered in {args.preset}"))
            continue
        if not any(ran.get(n) for n in tests_of):
            failed += 1
            notes.append(f"suite {label} ran none of its {len(tests_of)} tests")
            out.append(("failed", f"suite {label}: none of its {len(tests_of)} tests ran ({' '.join(tests_of)})"))

    if args.ctest_exit != 0 and failed == 0:
        failed = 1
        notes.append(f"ctest exit {args.ctest_exit}")

    for line in retries(outputs, programs):
        out.append(("retried", line))
    warnings = set()
    for lines in outputs.values():
        warnings.update(l[len("WARNING: "):] for l in lines if l.startswith("WARNING: "))
    for w in sorted(warnings):
        out.append(("warning", w))

    print(f"counts\t{passed}\t{failed}\t{skipped}\t{'; '.join(notes)}")
    for kind, text in out:
        print(f"{kind}\t{text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
