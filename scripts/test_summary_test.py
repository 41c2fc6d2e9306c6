#!/usr/bin/env python3
"""test_summary.py run on reports written by hand: what it counts and names.

Each case is a small run: CTest's JUnit report, the GoogleTest programs'
case lists and XML reports, and CTest's console and full log, as CTest and
GoogleTest write them; the labels ctest would give are passed in place of
asking ctest.
"""

import contextlib
import io
import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_summary  # noqa: E402

LISTING = """Running main() from ./googletest/src/gtest_main.cc
Link.
  SendsABlock
  RefusesAShortOne
Values/Pack.
  RoundTrips/0  # GetParam() = 1
  RoundTrips/1  # GetParam() = 2
"""

GTEST_XML_HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites tests="4" name="AllTests">\n'


def gtest_xml(cases):
    """A GoogleTest XML report; cases are (suite, name, body, attributes)."""
    out = [GTEST_XML_HEAD]
    suites = {}
    for suite, name, body, attrs in cases:
        suites.setdefault(suite, []).append((name, body, attrs))
    for suite, items in suites.items():
        out.append(f'  <testsuite name="{suite}" tests="{len(items)}">\n')
        for name, body, attrs in items:
            out.append(f'    <testcase name="{name}" classname="{suite}" {attrs}>{body}</testcase>\n')
        out.append("  </testsuite>\n")
    out.append("</testsuites>\n")
    return "".join(out)


RUN = 'status="run" result="completed"'
ALL_PASSED = [("Link", "SendsABlock", "", RUN), ("Link", "RefusesAShortOne", "", RUN),
              ("Values/Pack", "RoundTrips/0", "", RUN), ("Values/Pack", "RoundTrips/1", "", RUN)]


def junit(tests):
    """CTest's JUnit report; tests are (name, status, inner XML)."""
    body = "".join(f'  <testcase name="{n}" classname="{n}" time="1" status="{s}">{inner}</testcase>\n'
                   for n, s, inner in tests)
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)" time="10">\n{body}</testsuite>\n'


class Run:
    """A build folder with one run's reports in it."""

    def __init__(self, tmp, tests, labels, gtest=None, console="", log="", listing=LISTING):
        self.build = tmp
        self.results = os.path.join(tmp, "test-results")
        os.makedirs(os.path.join(tmp, "gtest-cases"))
        os.makedirs(self.results)
        self.labels = labels
        for name, label in labels.items():
            if "gtest" in label and listing is not None:
                self.write(os.path.join(tmp, "gtest-cases", f"{name}.txt"), listing)
        for name, text in (gtest or {}).items():
            self.write(os.path.join(self.results, f"gtest-{name}.xml"), text)
        self.write(os.path.join(self.results, "ctest-console.log"), console)
        self.write(os.path.join(self.results, "ctest-output.log"), log)
        self.write(os.path.join(self.results, "ctest-junit.xml"), junit(tests))

    @staticmethod
    def write(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def summary(self, *options):
        """(counts line fields, [(kind, text)]) as test_summary.py prints them."""
        argv = ["test_summary.py", self.build, self.results, *options]
        out = io.StringIO()
        with mock.patch.object(sys, "argv", argv), \
                mock.patch.object(test_summary, "test_labels", return_value=self.labels), \
                contextlib.redirect_stdout(out):
            self.assert_zero(test_summary.main())
        lines = [line.split("\t") for line in out.getvalue().splitlines()]
        assert lines[0][0] == "counts", lines
        return lines[0][1:], [(line[0], line[1]) for line in lines[1:]]

    @staticmethod
    def assert_zero(status):
        assert status == 0, status


class CountsTest(unittest.TestCase):
    def run_of(self, **kwargs):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        return Run(tmp.name, **kwargs)

    def test_cases_are_counted_not_programs(self):
        # One program of four cases (two parameterised), one script, and a
        # service fixture, which is not counted when it passes.
        run = self.run_of(tests=[("unit", "run", ""), ("script", "run", ""), ("service_jackd_start", "run", "")],
                          labels={"unit": ["gtest"], "script": [], "service_jackd_start": ["service"]},
                          gtest={"unit": gtest_xml(ALL_PASSED)})
        counts, facts = run.summary()
        self.assertEqual(counts, ["5", "0", "0", ""])
        self.assertEqual(facts, [])

    def test_outcomes_of_single_cases(self):
        # name, its XML, kind printed (or None), count index (passed, failed, skipped).
        table = [
            ("passed", "", RUN, None, 0),
            ("failed", '<failure message="Expected: 3&#x0A;  Actual: 4"/>', RUN,
             ("failed", "unit.Link.SendsABlock (Failed: Expected: 3)"), 1),
            ("GTEST_SKIP", '<skipped message="no server"/>', 'status="run" result="skipped"',
             ("skipped", "unit.Link.SendsABlock"), 2),
            ("disabled", "", 'status="notrun" result="suppressed"', ("skipped", "unit.Link.SendsABlock"), 2),
        ]
        for label, body, attrs, fact, index in table:
            with self.subTest(label):
                cases = [("Link", "SendsABlock", body, attrs)] + ALL_PASSED[1:]
                status = "fail" if label == "failed" else "run"
                run = self.run_of(tests=[("unit", status, "")], labels={"unit": ["gtest"]},
                                  gtest={"unit": gtest_xml(cases)},
                                  console="1/1 Test #1: unit .........***Failed    1.00 sec\n")
                counts, facts = run.summary()
                expected = [3, 0, 0]
                expected[index] += 1
                self.assertEqual(counts[:3], [str(n) for n in expected])
                self.assertEqual(facts, [fact] if fact else [])

    def test_a_crashed_program_fails_every_case_it_did_not_report_by_name(self):
        log = ("1/1 Test: unit\nOutput:\n[ RUN      ] Link.SendsABlock\n[       OK ] Link.SendsABlock (1 ms)\n"
               "[ RUN      ] Link.RefusesAShortOne\n<end of output>\n")
        console = "1/1 Test #1: unit .........Subprocess aborted***Exception:   0.50 sec\n"
        run = self.run_of(tests=[("unit", "fail", '<failure message=""/>')], labels={"unit": ["gtest"]},
                          console=console, log=log)
        counts, facts = run.summary("--ctest-exit", "8")
        self.assertEqual(counts[:3], ["0", "4", "0"])
        why = "Exception: Subprocess aborted"
        self.assertEqual(facts, [
            ("failed", f"unit.Link.SendsABlock (not reported: the program ended later in "
                       f"unit.Link.RefusesAShortOne: {why})"),
            ("failed", f"unit.Link.RefusesAShortOne (the program ended in it: {why})"),
            ("failed", f"unit.Values/Pack.RoundTrips/0 (not reported: the program ended before it in "
                       f"unit.Link.RefusesAShortOne: {why})"),
            ("failed", f"unit.Values/Pack.RoundTrips/1 (not reported: the program ended before it in "
                       f"unit.Link.RefusesAShortOne: {why})"),
        ])

    def test_a_report_older_than_the_run_is_not_read(self):
        run = self.run_of(tests=[("unit", "fail", '<failure message=""/>')], labels={"unit": ["gtest"]},
                          gtest={"unit": gtest_xml(ALL_PASSED)})
        os.utime(os.path.join(run.results, "gtest-unit.xml"), (0, 0))
        counts, _ = run.summary()
        self.assertEqual(counts[:3], ["0", "4", "0"])

    def test_a_program_failing_after_all_its_cases_passed_is_one_failure(self):
        # A sanitizer's leak report at exit, after the XML report was written.
        run = self.run_of(tests=[("unit", "fail", '<failure message=""/>')], labels={"unit": ["gtest"]},
                          gtest={"unit": gtest_xml(ALL_PASSED)},
                          console="1/1 Test #1: unit .........***Failed    1.00 sec\n")
        counts, facts = run.summary("--ctest-exit", "8")
        self.assertEqual(counts[:3], ["4", "1", "0"])
        self.assertEqual(facts, [("failed", "unit (Failed after its cases ran)")])

    def test_tests_that_did_not_run(self):
        # A fixture that failed: its program's cases and a script all failed;
        # a script that exited with its skip code is skipped. A program the
        # build listed no cases for is one failure.
        skipped = '<skipped message="SKIP_RETURN_CODE=77"/>'
        not_run = '<skipped message="Fixture dependency failed"/>'
        run = self.run_of(tests=[("unit", "notrun", not_run), ("e2e", "notrun", not_run),
                                 ("maybe", "notrun", skipped)],
                          labels={"unit": ["gtest"], "e2e": [], "maybe": []})
        counts, facts = run.summary()
        self.assertEqual(counts[:3], ["0", "5", "1"])
        self.assertIn(("failed", "unit.Link.SendsABlock (did not run: Fixture dependency failed)"), facts)
        self.assertIn(("failed", "e2e (did not run: Fixture dependency failed)"), facts)
        self.assertIn(("skipped", "maybe"), facts)

        run = self.run_of(tests=[("unit", "run", "")], labels={"unit": ["gtest"]}, listing=None,
                          gtest={"unit": gtest_xml(ALL_PASSED)})
        counts, facts = run.summary()
        self.assertEqual(counts[:3], ["4", "1", "0"])
        self.assertTrue(facts[0][1].startswith("unit (no list of its cases: "), facts)

    def test_a_service_suite_must_run_a_case(self):
        # Every case of the JACK program skipped itself: the suite ran nothing.
        skipped_all = [(s, n, '<skipped message="no server"/>', 'status="run" result="skipped"')
                       for s, n, _, _ in ALL_PASSED]
        run = self.run_of(tests=[("rtmidi_jack", "run", "")], labels={"rtmidi_jack": ["gtest", "jack"]},
                          gtest={"rtmidi_jack": gtest_xml(skipped_all)})
        counts, facts = run.summary("--suites", "jack", "xvfb", "--required", "jack", "xvfb",
                                    "--preset", "linux")
        self.assertEqual(counts, ["0", "2", "4", "suite jack ran none of its 1 tests; "
                                                 "no tests labelled xvfb registered"])
        self.assertIn(("failed", "suite jack: none of its 1 tests ran (rtmidi_jack)"), facts)
        self.assertIn(("failed", "suite xvfb: no tests registered in linux"), facts)

    def test_a_failed_ctest_with_nothing_counted_failed_still_fails(self):
        run = self.run_of(tests=[("script", "run", "")], labels={"script": []})
        self.assertEqual(run.summary("--ctest-exit", "8")[0], ["1", "1", "0", "ctest exit 8"])

    def test_retries_are_named_after_the_case_and_warnings_kept_once(self):
        log = ("1/2 Test: unit\n[ RUN      ] Link.SendsABlock\nRETRIED: the packer attempt 1: cmd did not start\n"
               "[       OK ] Link.SendsABlock (1 ms)\n"
               "2/2 Test: e2e\nWARNING: jackd runs without real-time scheduling\n"
               "RETRIED: scenario attempt 1\nWARNING: jackd runs without real-time scheduling\n")
        run = self.run_of(tests=[("unit", "run", ""), ("e2e", "run", "")], labels={"unit": ["gtest"], "e2e": []},
                          gtest={"unit": gtest_xml(ALL_PASSED)}, log=log)
        _, facts = run.summary()
        self.assertEqual(facts, [
            ("retried", "unit.Link.SendsABlock: RETRIED: the packer attempt 1: cmd did not start"),
            ("retried", "e2e: RETRIED: scenario attempt 1"),
            ("warning", "jackd runs without real-time scheduling"),
        ])

    def test_no_junit_report_is_a_failure(self):
        run = self.run_of(tests=[], labels={})
        os.remove(os.path.join(run.results, "ctest-junit.xml"))
        counts, _ = run.summary()
        self.assertEqual(counts, ["0", "1", "0", "ctest wrote no JUnit report"])


if __name__ == "__main__":
    unittest.main()
