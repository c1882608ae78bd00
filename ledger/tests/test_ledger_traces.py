"""Traces of admissions on both stores and both ledgers: a span ``tolsa.admit`` per admit with the
decision's attributes, the caller's span its parent, an error recorded; a tracer that fails never
fails an admission; and without OpenTelemetry's API the ledger is untouched and never looks for it
again."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
import pytest
from ledger_testing import Clock, act, replay
from opentelemetry import trace
from opentelemetry.sdk.trace import ReadableSpan, Span, SpanProcessor, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode

import tolsa_ledger
from tolsa_ledger import AsyncLedger, Ledger, UnknownAccount
from tolsa_safety import SimpleAction


class Faults(SpanProcessor):
    """A span processor that raises where a test tells it to, as a broken one would."""

    def __init__(self) -> None:
        self.on_start_fails = False
        self.on_end_fails = False

    def on_start(self, span: Span, parent_context: object = None) -> None:
        if self.on_start_fails:
            raise RuntimeError("span processor broken at start")

    def on_end(self, span: ReadableSpan) -> None:
        if self.on_end_fails:
            raise RuntimeError("span processor broken at end")


class Traces:
    def __init__(self, exporter: InMemorySpanExporter, faults: Faults) -> None:
        self.exporter, self.faults = exporter, faults

    def admits(self) -> list[ReadableSpan]:
        return [span for span in self.exporter.get_finished_spans() if span.name == "tolsa.admit"]


@pytest.fixture(scope="module")
def tracing() -> Traces:
    """The process's tracer provider (set once per process; an SDK provider set by an earlier
    module gets these processors too), exporting to memory."""
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        provider = TracerProvider()
        trace.set_tracer_provider(provider)
    exporter, faults = InMemorySpanExporter(), Faults()
    provider.add_span_processor(faults)
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return Traces(exporter, faults)


@pytest.fixture
def traces(tracing: Traces) -> Iterator[Traces]:
    tracing.exporter.clear()
    yield tracing
    tracing.faults.on_start_fails = tracing.faults.on_end_fails = False


def run_admits(target: str, sync: bool, calls: list[tuple[str, SimpleAction, float]], *, caller: bool = True) -> list[str]:
    """Makes the admissions `calls` (account, action, cost) one after another with ``Ledger`` or
    ``AsyncLedger`` inside a span "caller", on a ledger whose account "team" has budget 100 and
    10 actions a minute; returns their ids. `caller` False: no span around them."""
    tracer = trace.get_tracer("tests") if caller else trace.NoOpTracer()
    if sync:
        with Ledger.connect(target, clock=Clock(), lease_seconds=30.0) as ledger:
            ledger.open_account("team", 100.0, 10.0, 60.0)
            with tracer.start_as_current_span("caller"):
                return [ledger.admit(account, action, cost).id for account, action, cost in calls]

    async def main() -> list[str]:
        async with await AsyncLedger.connect(target, clock=Clock(), lease_seconds=30.0) as ledger:
            await ledger.open_account("team", 100.0, 10.0, 60.0)
            with tracer.start_as_current_span("caller"):
                return [(await ledger.admit(account, action, cost)).id for account, action, cost in calls]

    return asyncio.run(main())


def parent_of(span: ReadableSpan, spans: list[ReadableSpan]) -> ReadableSpan:
    [parent] = [s for s in spans if span.parent is not None and s.context.span_id == span.parent.span_id]
    return parent


@pytest.mark.parametrize("sync", [True, False], ids=["Ledger", "AsyncLedger"])
@pytest.mark.parametrize(
    ("cost", "scores", "state", "decision", "zone", "binding", "margin"),
    [
        (10.0, {}, "admitted", "Certified", "Safe", "budget", 0.9),
        (10.0, {"scope_score": 0.5}, "admitted", "CertifiedWithWarning", "Caution", "scope", 0.5),
        (90.0, {}, "pending", "EscalateToHuman", "Danger", "budget", 0.1),
        (10.0, {"reversibility_score": 0.05}, "refused", "Blocked", "Danger", "reversibility", 0.05),
    ],
)
def test_each_admission_has_a_span_with_its_decision(
    traces: Traces, ledger_target: str, sync: bool, cost: float, scores: dict[str, float],
    state: str, decision: str, zone: str, binding: str, margin: float,
) -> None:
    [made] = run_admits(ledger_target, sync, [("team", act(**scores), cost)])
    spans = traces.exporter.get_finished_spans()
    [span] = traces.admits()
    assert span.kind is SpanKind.INTERNAL
    assert span.instrumentation_scope is not None and span.instrumentation_scope.name == "tolsa_ledger"
    assert span.status.status_code is StatusCode.UNSET
    assert parent_of(span, list(spans)).name == "caller"  # the caller's span stays the current one
    attributes = dict(span.attributes or {})
    assert attributes.pop("tolsa.binding_margin") == pytest.approx(margin)
    certificate_hash = attributes.pop("tolsa.certificate_hash")
    assert attributes.pop("tolsa.admission_id") == made
    assert attributes == {
        "tolsa.account": "team",
        "tolsa.decision": decision,
        "tolsa.zone": zone,
        "tolsa.binding_constraint": binding,
        "tolsa.state": state,
    }
    with Ledger.connect(ledger_target, create=False) as ledger:
        stored = ledger.admission(made)
        assert stored.state == state and stored.certificate.deterministic_hash == certificate_hash
        assert replay(ledger, "team") == 1


@pytest.mark.parametrize("sync", [True, False], ids=["Ledger", "AsyncLedger"])
def test_an_admit_that_raises_leaves_an_error_span(traces: Traces, ledger_target: str, sync: bool) -> None:
    with pytest.raises(UnknownAccount):
        run_admits(ledger_target, sync, [("nobody", act(), 1.0)])
    [span] = traces.admits()
    assert span.status.status_code is StatusCode.ERROR
    assert dict(span.attributes or {}) == {"tolsa.account": "nobody", "error.type": "UnknownAccount"}
    [event] = span.events
    assert event.name == "exception" and str((event.attributes or {})["exception.type"]).endswith("UnknownAccount")


@pytest.mark.parametrize("sync", [True, False], ids=["Ledger", "AsyncLedger"])
@pytest.mark.parametrize("where", ["start", "end"])
def test_a_broken_tracer_never_fails_an_admission(traces: Traces, ledger_target: str, sync: bool, where: str) -> None:
    setattr(traces.faults, f"on_{where}_fails", True)

    ids = run_admits(ledger_target, sync, [("team", act("first"), 10.0), ("team", act("second", reversibility_score=0.05), 10.0)],
                     caller=False)
    with Ledger.connect(ledger_target, create=False) as ledger:
        assert [ledger.admission(i).state for i in ids] == ["admitted", "refused"]
        assert ledger.account("team").reserved == 10.0
        assert replay(ledger, "team") == 2
    # And a later admission is traced again once the processor mends.
    traces.faults.on_start_fails = traces.faults.on_end_fails = False
    traces.exporter.clear()
    with Ledger.connect(ledger_target, create=False) as ledger:
        ledger.admit("team", act("third"), 1.0)
    assert [dict(s.attributes or {})["tolsa.state"] for s in traces.admits()] == ["admitted"]


# Run without OpenTelemetry: the API blocked before the ledger is imported; then a finder that
# notes every later attempt to import it while admissions are made on both ledgers.
WITHOUT_API = r"""
import asyncio, json, sys
sys.modules["opentelemetry"] = None
from ledger_testing import act
import tolsa_ledger, tolsa_ledger.telemetry as telemetry
from tolsa_ledger import AsyncLedger, Ledger
del sys.modules["opentelemetry"]
looked = []
class Watch:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "opentelemetry":
            looked.append(name)
        return None
sys.meta_path.insert(0, Watch())
target = sys.argv[1]
states = []
with Ledger.connect(target) as ledger:
    ledger.open_account("team", 100.0, 10.0, 60.0)
    states.append(ledger.admit("team", act("a"), 10.0).state)
    states.append(ledger.admit("team", act("b", reversibility_score=0.05), 1.0).state)
async def main():
    async with await AsyncLedger.connect(target) as ledger:
        states.append((await ledger.admit("team", act("c"), 85.0)).state)
asyncio.run(main())
print(json.dumps({
    "enabled": telemetry.ENABLED,
    "wrapped": [hasattr(Ledger.admit, "__wrapped__"), hasattr(AsyncLedger.admit, "__wrapped__")],
    "looked": looked,
    "states": states,
    "imported": sorted(name for name in sys.modules if name.startswith("opentelemetry")),
}))
"""


def test_without_the_api_admit_is_untouched_and_never_imports_it(ledger_target: str) -> None:
    tests = Path(__file__).resolve().parent
    done = subprocess.run(
        [sys.executable, "-c", WITHOUT_API, ledger_target],
        capture_output=True, text=True, timeout=120,
        env={"PYTHONPATH": os.pathsep.join([str(tests), *(p for p in sys.path if p)]), "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report == {
        "enabled": False,
        "wrapped": [False, False],
        "looked": [],
        "states": ["admitted", "refused", "pending"],
        "imported": [],
    }
    assert tolsa_ledger.telemetry.ENABLED  # and this process, which has the API, traces
