#!/usr/bin/env python3
"""scripts/run-benchmarks against a scratch folder of stand-in benchmarks (small shell scripts).

The runner must start only what the build's list names (a helper program beside the benchmarks
waits for ever), keep going past a benchmark that fails, prints nothing or hangs, and end with
one table whose results follow the RATIO lines: the median decides, a miss counts only when even
the best round misses.

Usage: run_benchmarks_test.py <scripts dir>
"""

import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = None


def write_program(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/usr/bin/env bash\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def ratio_program(folder, name, lines):
    return write_program(folder, name, "\n".join(f"echo 'RATIO {line}'" for line in lines))


class Run:
    """One run of the script over a folder whose list holds `entries` (kind, name, what)."""

    def __init__(self, folder, entries, timeout_s=None):
        with open(os.path.join(folder, "benchmarks.txt"), "w", encoding="utf-8") as f:
            for entry in entries:
                f.write("\t".join(entry) + "\n")
        env = dict(os.environ)
        if timeout_s is not None:
            env["VESSA_BENCH_TIMEOUT"] = str(timeout_s)
        # Its own session, so that a runner that hangs is ended with all it started.
        with subprocess.Popen(
            [os.path.join(SCRIPTS, "run-benchmarks"), folder],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            env=env,
            start_new_session=True,
        ) as runner:
            try:
                self.output, _ = runner.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(runner.pid, signal.SIGKILL)
                runner.communicate()
                raise
            self.status = runner.returncode
        header = self.output.index("benchmark  ")
        self.rows = {}
        for line in self.output[header:].splitlines()[1:]:
            if not line.strip():
                break
            cells = re.split(r"\s{2,}", line.strip())
            self.rows[(cells[0], cells[1])] = cells

    def result(self, benchmark, measure="-"):
        return self.rows[(benchmark, measure)][-1]


class RunBenchmarksTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def test_runs_only_the_listed_benchmarks(self):
        # A helper a benchmark starts: it waits for a client that never comes.
        write_program(self.folder, "waiting_helper", "sleep 600")
        os.makedirs(os.path.join(self.folder, "tools"))
        write_program(os.path.join(self.folder, "tools"), "another_helper", "sleep 600")
        listed = ratio_program(self.folder, "listed", ["a/b 1 2 0.5 <= 1 ms 1 0.5"])
        # Google Benchmark's table ends its colours at the start of the next line.
        coloured = write_program(
            self.folder,
            "coloured",
            r"printf '\033[0;32mBM_Row 5 ns\033[m\n\033[mRATIO c/d 1 2 0.5 <= 1 ms 1 0.5\n'",
        )
        run = Run(self.folder, [("run", "listed", listed), ("run", "coloured", coloured)])
        self.assertEqual(run.status, 0, run.output)
        self.assertNotIn("waiting_helper", run.output)
        self.assertNotIn("another_helper", run.output)
        self.assertEqual(run.result("listed", "a/b"), "met")
        self.assertEqual(run.result("coloured", "c/d"), "met")

    def test_one_benchmark_failing_does_not_stop_the_others(self):
        cases = [
            # (name, body, result of its row)
            ("exits_badly", "echo partial; exit 3", "failed: exit status 3"),
            ("prints_no_ratio", "echo only prose", "failed: no RATIO line"),
            ("hangs", "sleep 600", "failed: stopped after 2 s"),
        ]
        entries = []
        for name, body, _ in cases:
            entries.append(("run", name, write_program(self.folder, name, body)))
        last = ratio_program(self.folder, "last", ["x/y 1 1 1 <= 1.5 ms 1 1"])
        entries.append(("run", "last", last))
        entries.append(("absent", "needs_tests", "needs the tests (VESSA_BUILD_TESTS=ON)"))
        run = Run(self.folder, entries, timeout_s=2)
        self.assertEqual(run.status, 1, run.output)
        for name, _, result in cases:
            self.assertEqual(run.result(name), result, name)
        self.assertEqual(run.result("last", "x/y"), "met")
        self.assertEqual(
            run.result("needs_tests"), "not built: needs the tests (VESSA_BUILD_TESTS=ON)"
        )

    def test_results_follow_the_median_and_the_best_round(self):
        cases = [
            # (RATIO fields after the name, result)
            ("1.2 1 1.2 <= 1.5 ms 1 1.2", "met"),
            ("1.6 1 1.6 <= 1.5 ms 1 1.6", "missed"),
            ("1.1 1 1.1 <= 1 s 3 0.95", "within noise"),
            ("1.1 1 1.1 <= 1 s 3 1.05", "missed"),
            ("0.9 1 0.9 <= 1 s 3 0.85", "met"),
            ("65 100 0.65 >= 0.7 records/s 7 0.75", "within noise"),
            ("65 100 0.65 >= 0.7 records/s 7 0.68", "missed"),
            ("150 1 150 >= 100 us 1 150", "met"),
            ("20000 - - < 30720 KiB 1 -", "met"),
            ("40000 - - < 30720 KiB 1 -", "missed"),
            ("2 1 2 - - URLs/s 5 2.5", "no goal"),
        ]
        lines = [f"m{i} {fields}" for i, (fields, _) in enumerate(cases)]
        program = ratio_program(self.folder, "many", lines)
        run = Run(self.folder, [("run", "many", program)])
        for i, (fields, result) in enumerate(cases):
            self.assertEqual(run.result("many", f"m{i}"), result, fields)
        self.assertEqual(run.status, 1, run.output)
        self.assertEqual(run.rows[("many", "m2")][4], "0.95 / 1.10")

    def test_exit_status_is_zero_when_no_goal_is_missed(self):
        program = ratio_program(
            self.folder,
            "fine",
            ["a/b 1.1 1 1.1 <= 1 s 3 0.95", "c/d 2 1 2 - - URLs/s 1 2", "e/f 1 1 1 <= 1 ms 1 1"],
        )
        run = Run(self.folder, [("run", "fine", program), ("absent", "gone", "not here")])
        self.assertEqual(run.status, 0, run.output)
        self.assertIn("1 met, 1 within noise, 0 missed, 1 without a goal; 0 failed, 1 not built",
                      run.output)


if __name__ == "__main__":
    SCRIPTS = sys.argv.pop(1)
    unittest.main()
