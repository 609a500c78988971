#!/usr/bin/env python3
"""Plants one-line faults in the driver, one at a time, and runs the host
suite against each. A mutant is killed when the build fails or a test fails;
a survivor means no test notices that fault.

Usage: scripts/mutation-pass.py [--list FILE] [--only ID[,ID...]] [--jobs N]
                                [--exclude REGEX] [--timeout SECONDS]

The list (default tests/mutations/driver.tsv) has one mutant per line:
  id <TAB> file <TAB> text to find <TAB> replacement <TAB> what it breaks
The text must occur exactly once in the file; in the text and in the
replacement, \\n stands for a line break (for two steps swapped) and \\t for
a tab. Lines starting with # are comments. The tree is restored after every
mutant, also on Ctrl-C.

--exclude REGEX leaves out the tests whose names match (ctest -E), for tests
known to fail on the tree for reasons of their own; the unmutated suite must
pass without them. --timeout bounds each test of a mutant's run that has no
time-out of its own (default 30 s; the slowest test takes a few seconds) and
--suite-timeout the whole run (default 120 s; the suite takes about 15), so a
mutant that makes a wait endless is killed by the time-out instead of
stalling the pass. A mutant's
run stops at its first failing test.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "mutation")


def unescape(text):
    return text.replace("\\n", "\n").replace("\\t", "\t")


def load(path):
    mutants = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 5:
                sys.exit(f"{path}:{number}: expected 5 tab-separated fields, got {len(fields)}")
            m = dict(zip(("id", "file", "find", "replace", "why"), fields))
            m["find"], m["replace"] = unescape(m["find"]), unescape(m["replace"])
            mutants.append(m)
    return mutants


def run(cmd, timeout):
    # Its own process group, so that a time-out also ends the tests ctest runs.
    proc = subprocess.Popen(cmd, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return -1


def ctest(jobs, exclude, extra=()):
    cmd = ["ctest", "--test-dir", BUILD, "-j", str(jobs), *extra]
    return cmd + (["-E", exclude] if exclude else [])


def configure(jobs, exclude):
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                        "-DULD_WITH_EFI_IMAGE=OFF", "-DULD_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
    if run(["cmake", "--build", BUILD, "-j", str(jobs)], 1800) != 0:
        sys.exit("the unmutated tree does not build")
    if run(ctest(jobs, exclude), 1800) != 0:
        sys.exit("the unmutated suite does not pass; fix it before a mutation pass")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", default=os.path.join(ROOT, "tests", "mutations", "driver.tsv"))
    parser.add_argument("--only", default="")
    parser.add_argument("--jobs", type=int, default=min(os.cpu_count() or 2, 6))
    parser.add_argument("--exclude", default="", help="ctest -E regex of tests left out")
    parser.add_argument("--timeout", type=int, default=30, help="seconds per test in a mutant's run")
    parser.add_argument("--suite-timeout", type=int, default=120,
                        help="seconds for a mutant's whole suite (tests with a time-out of their own keep it)")
    args = parser.parse_args()

    mutants = load(args.list)
    if args.only:
        wanted = set(args.only.split(","))
        mutants = [m for m in mutants if m["id"] in wanted]
    for m in mutants:
        text = open(os.path.join(ROOT, m["file"]), encoding="utf-8").read()
        if text.count(m["find"]) != 1:
            sys.exit(f"{m['id']}: the text to find occurs {text.count(m['find'])} times in {m['file']}")

    configure(args.jobs, args.exclude)
    killed, survivors = 0, []
    for m in mutants:
        path = os.path.join(ROOT, m["file"])
        original = open(path, encoding="utf-8").read()
        start = time.monotonic()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original.replace(m["find"], m["replace"], 1))
            built = run(["cmake", "--build", BUILD, "-j", str(args.jobs)], 1800) == 0
            passed = built and run(ctest(args.jobs, args.exclude,
                                         ("--timeout", str(args.timeout), "--stop-on-failure")),
                                   args.suite_timeout) == 0
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
        verdict = "survived" if passed else ("killed (build)" if not built else "killed")
        print(f"{m['id']:<28} {verdict:<15} {time.monotonic() - start:5.1f}s  {m['why']}", flush=True)
        if passed:
            survivors.append(m)
        else:
            killed += 1
    # Rebuild the restored tree so the build directory matches the sources.
    run(["cmake", "--build", BUILD, "-j", str(args.jobs)], 1800)
    total = len(mutants)
    print(f"\n{killed} of {total} mutants killed ({100 * killed // max(total, 1)} %)")
    for m in survivors:
        print(f"  survivor {m['id']}: {m['file']}: {m['why']}")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
