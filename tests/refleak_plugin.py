"""Reference leak check for a debug interpreter: `pytest -p refleak_plugin` (with tests/ on
sys.path, as scripts/refleak runs it).

Each selected test runs a few times to warm up (first-use caches, interned names, lazily
created types, pattern caches), then a few measured times, each with fresh function-scoped
fixtures; after every run the collector runs and the interpreter's reference total and count
of allocated memory blocks are read. A test whose reference total or block count grows on
every measured run, and again on every run of a second series measured to confirm it, fails
with the growth per run in its report; a single growth between steady runs is noise, not a
leak. A last, unmeasured run is the one reported as usual.

Hypothesis tests run their examples with a fixed seed and no example database, so that every
run replays the same examples: a random seed would draw new texts and patterns each run, and
the interpreter and pattern caches they fill would read as growth.

Every test file is measured but those of EXCLUDED below, each left out for the reason given there;
one named on the command line is measured all the same.

Not loaded, this module changes nothing; it is not a conftest and collects no tests.
"""
import gc
import importlib.abc
import os
import re
import sys

import pytest
from _pytest.runner import runtestprotocol

DEFAULT_RUNS = "2:3"

# Test files that a run over a folder leaves out, and why.
EXCLUDED = {
    # Two Hypothesis state machines, 350 generated programs of up to 50 steps: a minute on a
    # release interpreter, half an hour and more repeated on the debug one. Every operation they
    # drive is measured by the tests of the other files.
    "test_stateful.py": "too slow to repeat; its operations are measured elsewhere",
    # Every test there runs an example program in a child process, so this process has nothing
    # of its own to measure; and the many-workbooks example needs the parallel extra (Dask, rich),
    # which is not installed for the debug interpreter.
    "test_examples.py": "runs the examples in child processes, which the check cannot measure",
}

# Tests that use these fixtures run once, unmeasured: pytest's tmp_path makes a new numbered
# folder on every run and keeps some of each (about 23 references and 8 blocks a run, also in a
# test that only writes a file), which would read as a leak.
UNMEASURED_FIXTURES = {"tmp_path"}


def pytest_addoption(parser):
    group = parser.getgroup("refleak", "reference leak check (debug interpreter)")
    group.addoption("--refleak-runs", metavar="W:M",
                    default=os.environ.get("TABLOMIR_REFLEAK_RUNS") or DEFAULT_RUNS,
                    help=f"warm-up and measured runs of each test (default {DEFAULT_RUNS})")


class Check:
    # A series that grows on every measured run is measured once more, and only growth on
    # every run of both series is a leak: a cache that fills over a few runs (an interned
    # name, a lazily built table) stops growing by the second series, a leak does not.
    SERIES = 2

    def __init__(self, warmups, measured):
        self.warmups = warmups
        self.measured = measured
        self.tests = 0
        self.leaks = []       # (nodeid, reference deltas, block deltas)
        self.unsteady = []    # nodeid of tests that failed or skipped on a repeated run
        self.noisy = []       # (nodeid, reference deltas, block deltas): some growth, not steady
        self.unmeasured = []  # nodeid of tests with a fixture of UNMEASURED_FIXTURES

    @staticmethod
    def counts():
        # Caches that a run may fill with something new: emptied, so that what they hold
        # cannot pass for growth. Hypothesis keeps the strategies that a test builds in its
        # body, a new one for each new argument, in a cache of a thousand entries.
        re.purge()
        getattr(sys, "_clear_internal_caches", sys._clear_type_cache)()
        hypothesis_utils = sys.modules.get("hypothesis.strategies._internal.utils")
        if hypothesis_utils is not None:
            hypothesis_utils.clear_strategy_cache()
        gc.collect()
        return sys.gettotalrefcount(), sys.getallocatedblocks()

    def run(self, item, nextitem):
        """Runs `item` repeatedly; returns the reports of the last run, to be logged."""
        # Whatever the measuring keeps between two readings must not grow either: deltas go
        # into lists made beforehand, and only one reading is kept.
        refs = [0] * (self.SERIES * self.measured)
        blocks = [0] * (self.SERIES * self.measured)
        measured = 0
        runs = 0
        broken = None
        # Hypothesis's pytest plugin gives a parametrized test new settings on every run, each
        # made with the last as its parent, a chain one longer per run: the test's own are put
        # back after each run.
        function = getattr(item, "obj", None)
        function = getattr(function, "__func__", function)
        own_settings = getattr(function, "_hypothesis_internal_use_settings", None)

        def once():
            # Torn down to the item's parent, each run gets fresh function-scoped fixtures and
            # keeps those of wider scope.
            nonlocal runs
            runs += 1
            reports = runtestprotocol(item, log=False, nextitem=item.parent)
            if own_settings is not None:
                function._hypothesis_internal_use_settings = own_settings
            return next((r for r in reports if not r.passed), None)

        for _ in range(self.warmups):
            broken = once()
            if broken:
                break
        while not broken and measured < len(refs):
            before = self.counts()
            for _ in range(self.measured):
                broken = once()
                if broken:
                    break
                after = self.counts()
                refs[measured] = after[0] - before[0]
                blocks[measured] = after[1] - before[1]
                measured += 1
                before = after
                after = None
            series = slice(measured - self.measured, measured)
            if not self.growing(refs[series], blocks[series]):
                break
        refs, blocks = refs[:measured], blocks[:measured]

        reports = runtestprotocol(item, log=False, nextitem=nextitem)
        call = next((r for r in reports if r.when == "call" and r.passed), None)
        if broken:
            self.unsteady.append(item.nodeid)
            if call and broken.failed:
                # Passing once but not every time: the counts would mean nothing.
                call.outcome = "failed"
                call.longrepr = f"failed on repeated run {runs} ({broken.when}):\n{broken.longreprtext}"
            return reports
        self.tests += 1
        if any(refs) or any(blocks):
            self.noisy.append((item.nodeid, refs, blocks))
        if measured == self.SERIES * self.measured and self.growing(refs, blocks):
            self.leaks.append((item.nodeid, refs, blocks))
            if call:
                call.outcome = "failed"
                call.longrepr = (f"leak: reference total grew by {refs}, allocated blocks by {blocks} "
                                 f"on {measured} measured runs after {self.warmups} warm-ups")
        return reports

    @staticmethod
    def growing(refs, blocks):
        return all(d > 0 for d in refs) or all(d > 0 for d in blocks)


def pytest_configure(config):
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("refleak_plugin needs a debug build of the interpreter")
    runs = config.getoption("refleak_runs")
    try:
        warmups, measured = (int(n) for n in runs.split(":"))
        if warmups < 0 or measured < 2:
            raise ValueError
    except ValueError:
        raise pytest.UsageError(f"--refleak-runs: W:M with W >= 0 and M >= 2, not {runs!r}")
    config.stash[check_key] = Check(warmups, measured)
    # numpy from the distribution is built for the release interpreter: its own reference
    # counting bypasses the debug interpreter's total, so whatever it touches reads as growth
    # (and Hypothesis saves and restores numpy's random state around every example once numpy
    # is imported). It stays out of this run, and the tests that need it skip.
    # The same holds for lxml, which openpyxl uses when it can: kept out, openpyxl reads and writes
    # with the standard library's XML modules.
    for package in ("numpy", "lxml"):
        if package not in sys.modules:
            sys.meta_path.insert(0, KeepOut(package))
    try:
        from hypothesis import HealthCheck, settings
    except ImportError:
        return
    settings.register_profile("refleak", derandomize=True, database=None, deadline=None,
                              suppress_health_check=list(HealthCheck))
    settings.load_profile("refleak")
    # Hypothesis warns when an object it registers has no referrer, and the objects that
    # freeze() moves out of the collector's reach are not searched for referrers.
    config.addinivalue_line("filterwarnings",
                            "ignore:It looks like `register_random`:hypothesis.errors.HypothesisWarning")


check_key = pytest.StashKey[Check]()


def pytest_ignore_collect(collection_path, config):
    if collection_path.name not in EXCLUDED:
        return None
    named = {os.path.realpath(str(config.invocation_params.dir / arg.split("::")[0])) for arg in config.args}
    return None if os.path.realpath(collection_path) in named else True


class KeepOut(importlib.abc.MetaPathFinder):
    """Makes a package and its modules fail to import, as if not installed."""

    def __init__(self, package):
        self.package = package

    def find_spec(self, name, path=None, target=None):
        if name == self.package or name.startswith(self.package + "."):
            raise ModuleNotFoundError(f"{name} is kept out of the reference leak check", name=name)
        return None


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    check = item.config.stash[check_key]
    if UNMEASURED_FIXTURES.intersection(getattr(item, "fixturenames", ())):
        check.unmeasured.append(item.nodeid)
        return None  # pytest runs it once, as usual
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    for rep in check.run(item, nextitem):
        item.ihook.pytest_runtest_logreport(report=rep)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    freeze()
    return True


def freeze():
    """Moves what has survived so far (the collected tests, the imported modules, caches that
    earlier tests filled) out of the collector's reach: a full collection then scans only what
    later tests make, instead of the whole heap of a debug interpreter at every reading. The
    frozen objects are alive; one that a later test lets go stays until exit, which can happen
    once, not on every run of that test, so it cannot read as steady growth."""
    gc.collect()
    gc.freeze()


def pytest_collection_finish(session):
    freeze()


def pytest_terminal_summary(terminalreporter, config):
    check = config.stash[check_key]
    tr = terminalreporter
    tr.section("reference leaks")
    for nodeid, refs, blocks in check.leaks:
        tr.write_line(f"LEAK {nodeid}: references {refs}, blocks {blocks}")
    if config.option.verbose > 0:
        for nodeid, refs, blocks in check.noisy:
            tr.write_line(f"changed {nodeid}: references {refs}, blocks {blocks}")
    for nodeid in check.unsteady:
        tr.write_line(f"not measured {nodeid}: failed or skipped on a repeated run")
    if check.unmeasured:
        tr.write_line(f"{len(check.unmeasured)} tests run once, not measured: they use "
                      f"{' or '.join(sorted(UNMEASURED_FIXTURES))}")
    tr.write_line(f"{check.tests} tests measured ({check.warmups} warm-ups, {check.measured} measured "
                  f"runs each, {check.measured} more where those grew), {len(check.leaks)} leaking")
