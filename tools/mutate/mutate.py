#!/usr/bin/env python3
"""Mutation testing of the plug-in's own sources (host/, send/, plugin/).

Each mutant is one small slip of the kind a developer makes: a negated or
dropped condition, a swapped comparison, a constant off by one, a deleted
call, an early return, a dropped catch clause, a string off by a character.
It is written into a scratch copy of the sources, the plug-in and what the
tests need are rebuilt, and the GoogleTest suite runs against it with a time
limit. A failing test, a crash or a hang catches the mutant; a suite that
passes lets it survive. Mutants that no input can tell from the original are
listed, each with its reason, in tests/equivalent_mutants.txt and not run.

A mutant that builds to the same x64 plug-in (code only the 32-bit build
compiles) meets the x86 build and suite instead, with --arch x86.

Results are kept in the scratch folder: a second run goes on where the first
stopped, and runs again what a change to the file or to the tests could
decide differently.

The parts: reading.py reads and masks the sources, kinds.py makes the
mutants, project.py knows the project's files, runner.py builds and tests
them, results.py keeps and tells the results.
"""

import argparse
import os
import signal
import sys
import time

from kinds import all_mutants
from project import EQUIVALENTS, PRODUCT_DIRS, ROOT, changed_lines, code_digest, digest, product_files, \
    read_equivalents
from results import Results, report
from runner import DEFAULT_FILTER, STOP, TEST_PROGRAM_PARTS, Arch, run_all


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--file", action="append", help="a product file (e.g. send/launcher.cpp); repeatable")
    parser.add_argument("--since", metavar="REV", help="only the mutants on lines changed since the git "
                                                       "revision REV (committed, staged or not)")
    parser.add_argument("--arch", choices=("x64", "x86"), default="x64",
                        help="x86: the mutants that built to the same x64 plug-in, met by the x86 build and "
                             "suite in one 32-bit process each")
    parser.add_argument("--list", action="store_true", help="list the mutants, run nothing")
    parser.add_argument("--scratch", default=os.path.join(ROOT, "build", "mutate"),
                        help="scratch folder: sources, build trees and results (default: build/mutate; "
                             "the x86 ones in its x86 folder)")
    parser.add_argument("--prefix", default=os.environ.get("WINEPREFIX", ""),
                        help="the Wine prefix that each worker copies to run the tests in (for --arch x86, "
                             "one with Wine's 32-bit side)")
    parser.add_argument("--stub", default=os.path.join(ROOT, "build", "x64", "dwl-stub.exe"),
                        help="for --arch x86: the 64-bit stub delivery application the tests start")
    parser.add_argument("--filter", default=DEFAULT_FILTER, help="GoogleTest filter (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=1, help="mutants built and tested at once, each worker "
                                                             "in a scratch tree and copy of the Wine prefix of "
                                                             "its own (x86: always one)")
    parser.add_argument("--tests-from", help="a built tree whose test program to use: only the plug-in is "
                                             "rebuilt (for files the test program does not compile)")
    return parser.parse_args()


def select(args, mutants):
    """The mutants of the chosen files and changed lines."""
    if args.since:
        changed = changed_lines(args.since)
        mutants = [mu for mu in mutants
                   if changed.get(mu.path, set()) & set(range(mu.line, mu.last_line + 1))]
    return mutants


def main():
    # Stopped from outside, each worker finishes its mutant and puts the file back.
    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    args = parse_args()
    base = os.path.abspath(args.scratch)
    if args.arch == "x86":
        args.scratch = os.path.join(base, "x86")
        args.jobs = 1

    files = product_files()
    if args.file:
        for f in args.file:
            if f not in files:
                sys.exit("mutate: %s is not a product source (%s)" % (f, ", ".join(PRODUCT_DIRS)))
        files = [f for f in files if f in args.file]
    mutants = all_mutants(files)
    equivalents = read_equivalents()
    if not args.file and not args.since:
        stale = set(equivalents) - {mu.key for mu in mutants}
        if stale:
            sys.exit("mutate: %s lists mutants that are no longer made:\n  %s" % (EQUIVALENTS, "\n  ".join(sorted(stale))))
    mutants = select(args, mutants)

    tests_digest = digest([os.path.join(ROOT, "tests"), os.path.join(ROOT, "testing")])
    digests = {path: code_digest(os.path.join(ROOT, path)) for path in {mu.path for mu in mutants}}
    x64_results = Results(os.path.join(base, "results.json"))
    x86_results = Results(os.path.join(base, "x86", "results.json"))

    def current(results, mu):
        return results.current(mu.key, digests[mu.path], args.filter, tests_digest)

    if args.arch == "x86":
        # Only code the x64 build does not tell apart: what its pass found built the same.
        unknown = [mu for mu in mutants if mu.key not in equivalents and not current(x64_results, mu)]
        if unknown:
            print("mutate: %d of these mutants have no current x64 result; the x64 pass decides which "
                  "of them only the x86 build can tell" % len(unknown))
        mutants = [mu for mu in mutants if mu.key not in equivalents and current(x64_results, mu)
                   and x64_results.data[mu.key]["status"] == "same binary"]

    if args.list:
        for mu in mutants:
            mark = "  (equivalent)" if mu.key in equivalents else ""
            print("%4d  %s:%d  %-18s %s  =>  %s%s" % (mu.id, mu.path, mu.line, mu.op, mu.before, mu.after, mark))
        print("%d mutants" % len(mutants))
        return 0

    if args.tests_from:
        args.tests_from = os.path.abspath(args.tests_from)
        for f in sorted({mu.path for mu in mutants}):
            if f.startswith(TEST_PROGRAM_PARTS):
                sys.exit("mutate: the test program compiles %s itself; --tests-from cannot test it" % f)
    if not args.prefix:
        sys.exit("mutate: set WINEPREFIX (or --prefix) to the project's Wine prefix")
    if args.arch == "x86" and not os.path.isfile(args.stub):
        sys.exit("mutate: the x86 suite starts the 64-bit stub, %s, which is not built" % args.stub)
    started = time.time()
    results = x86_results if args.arch == "x86" else x64_results
    groups = {}
    for mu in mutants:
        if mu.key in equivalents or current(results, mu):
            continue
        groups.setdefault(mu.path, []).append((mu, digests[mu.path]))
    if not run_all(args, Arch(args.arch, args.stub), results, groups.values()):
        return 2
    if STOP.is_set():
        return 143

    x86 = None
    if args.arch == "x64":
        x86 = lambda mu: current(x86_results, mu)
    survived = report(mutants, equivalents, results, args.arch, time.time() - started, x86)
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
