"""Shared helpers for the binding tests.

- ``assert_no_leak(fn, iterations)``: runs ``fn`` repeatedly and asserts that the interpreter's
  total reference count (``sys.gettotalrefcount``, debug interpreter only) does not grow with
  the number of calls.
  Tests using it carry ``@pytest.mark.refleak`` and the ``refcounts`` fixture, which skips them
  on a release interpreter.
- ``probe`` fixture: the test-only module ``tolsa_toolkit_probe`` (built with the tests), which
  drives the binding toolkit through paths the public classes do not reach.
- ``run_python`` fixture: runs code in a fresh interpreter process (same interpreter, same
  module path), so that a crash cannot take pytest down; returns the completed process.
"""

import gc
import os
import subprocess
import sys

import pytest
from hypothesis import settings

# Property tests must not fail on a slow or loaded machine (CI, valgrind), and keep no example
# database in the checkout.
settings.register_profile("tolsa", deadline=None, database=None)
settings.load_profile("tolsa")


def _settle():
    # Several passes: finalisers run by one collection may free more in the next.
    for _ in range(3):
        gc.collect()


def _drift(fn, iterations):
    _settle()
    before = sys.gettotalrefcount()
    for _ in range(iterations):
        fn()
    _settle()
    return sys.gettotalrefcount() - before


def assert_no_leak(fn, iterations=300, warmup=50, attempts=3):
    """Fail if calls of ``fn`` leave references behind.

    Caches that the first calls fill (type objects, interned names, free lists) are filled by
    the warm-up. A measuring run may move the count by a constant reference or two (the loop
    itself, interpreter caches), so the check compares a run of ``iterations`` calls with a run
    of twice as many: what a leak leaves grows with the calls. No growth at all is allowed; a
    later attempt may clear a single unlucky one.
    """
    for _ in range(warmup):
        fn()
    growths = []
    for _ in range(attempts):
        growth = _drift(fn, 2 * iterations) - _drift(fn, iterations)
        if growth == 0:
            return
        growths.append(growth)
    pytest.fail(
        f"reference count grew by {growths} between {iterations} and {2 * iterations} calls"
    )


@pytest.fixture
def refcounts():
    if not hasattr(sys, "gettotalrefcount"):
        pytest.skip("needs the debug interpreter (sys.gettotalrefcount)")
    return assert_no_leak


@pytest.fixture(scope="session")
def probe():
    return pytest.importorskip("tolsa_toolkit_probe")


def _run_interpreter(*arguments, timeout=120, cwd=None):
    """Runs this interpreter with `arguments` in a child process that imports the modules from
    where this one found them."""
    return subprocess.run(
        [sys.executable, *arguments],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
    )


def _run_python(code, timeout=120):
    return _run_interpreter("-c", code, timeout=timeout)


@pytest.fixture
def run_python():
    return _run_python


@pytest.fixture
def run_interpreter():
    return _run_interpreter


@pytest.fixture(scope="session")
def internal_fault(probe):
    """The InternalFault class, which the module does not export: taken from a probe fault."""
    try:
        probe.fault("find the class")
    except BaseException as fault:  # noqa: BLE001 - the class is only reachable this way
        return type(fault)
    pytest.fail("no fault raised")


@pytest.fixture(scope="session")
def module_internal_fault():
    """tolsa_safety's own InternalFault class (each native module has its own), taken from a
    fault provoked by failing one interpreter allocation inside a repr."""
    testcapi = pytest.importorskip("_testcapi")
    import tolsa_safety

    delta = tolsa_safety.StateDelta("a")
    for start in range(50):
        testcapi.set_nomemory(start, start + 1)
        try:
            repr(delta)
        except BaseException as error:  # noqa: BLE001 - looking for the fault class
            if type(error).__qualname__ == "InternalFault":
                return type(error)
        finally:
            testcapi.remove_mem_hooks()
    pytest.fail("no InternalFault could be provoked")
