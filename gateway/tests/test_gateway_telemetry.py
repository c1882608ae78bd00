"""The gateway's traces and metrics: the real gateway in this process in front of the everything
server, served by a real Uvicorn on 127.0.0.1 and called with the MCP SDK's streamable HTTP
client; spans read from the SDK's in-memory exporter, metrics scraped from /metrics over HTTP."""

from __future__ import annotations

import json
import secrets
import subprocess
import sys
import threading
import time
from collections.abc import Iterator, Mapping
from contextlib import AsyncExitStack
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import anyio
import httpx
import pytest
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client
from mcp.shared._httpx_utils import create_mcp_http_client
from mcp.types import CallToolResult
from opentelemetry import trace
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode
from prometheus_client.parser import text_string_to_metric_families

from tolsa_gateway.http import build_app
from tolsa_gateway.telemetry import METRICS, CallRecord
from tolsa_gateway.tokens import add_token, load_tokens
from tolsa_ledger import Ledger

from gateway_serving import AppFactory, gateway_serving
from gateway_testing import BLOCK, ESCALATE, SAFE, Peers, audit, gateway_env

APPROVAL_TIMEOUT = 3.0
CALL_TIMEOUT = 2.0


@pytest.fixture(scope="module")
def exporter() -> InMemorySpanExporter:
    """The process's tracer provider (set once per process) exporting to memory."""
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        provider = TracerProvider()
        trace.set_tracer_provider(provider)
    exporter = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return exporter


@dataclass
class Served:
    ledger: Path
    token: str
    urls: dict[str, str]  # "tokens" / "open" -> http://127.0.0.1:PORT


@pytest.fixture(scope="module")
def serving(tmp_path_factory: pytest.TempPathFactory, mcp_peers: Peers, exporter: InMemorySpanExporter) -> Iterator[Served]:
    directory = tmp_path_factory.mktemp("gateway-telemetry")
    ledger = directory / "ledger.db"
    policy = directory / "policy.toml"
    rules = [("echo", 1.0, SAFE), ("get-sum", 1.0, BLOCK), ("get-tiny-image", 1.0, ESCALATE),
             ("trigger-long-running-operation", 1.0, SAFE)]
    policy.write_text(
        f'[gateway]\nledger = "{ledger}"\naccount = "team"\napproval_timeout_seconds = {APPROVAL_TIMEOUT}\n'
        "[account]\nbudget_limit = 1000\nrate_limit = 1000\nwindow_seconds = 60\n"
        + "".join(
            f'[[tools]]\nmatch = "{match}"\ncost = {cost}\n' + "".join(f"{k} = {v}\n" for k, v in scores.items())
            for match, cost, scores in rules
        )
    )
    tokens_path = directory / "tokens.toml"
    token = add_token(tokens_path, "agent-t", "team")[0]
    apps: dict[str, AppFactory] = {
        "tokens": lambda gateway: build_app(gateway, load_tokens(tokens_path), ()),
        "open": lambda gateway: build_app(gateway, None, ()),
    }
    with gateway_serving(
        policy, mcp_peers.everything(), apps, call_timeout_seconds=CALL_TIMEOUT, progress_interval_seconds=0.2
    ) as urls:
        yield Served(ledger, token, urls)
    audit(ledger, "team")  # the chain verifies and no reservation is left open


# -- helpers


def scrape(served: Served, listener: str = "tokens") -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
    """The samples of /metrics, fetched over HTTP and parsed: (name, labels) -> value."""
    headers = {"Authorization": f"Bearer {served.token}"} if listener == "tokens" else {}
    response = httpx.get(served.urls[listener] + "/metrics", headers=headers, timeout=10)
    assert response.status_code == 200, response.text
    assert response.headers["content-type"].startswith("text/plain")
    return {
        (sample.name, tuple(sorted(sample.labels.items()))): sample.value
        for family in text_string_to_metric_families(response.text)
        for sample in family.samples
    }


def calls_of(samples: Mapping[tuple[str, tuple[tuple[str, str], ...]], float], decision: str, tool: str) -> tuple[float, float]:
    """(tolsa_gateway_calls_total, tolsa_gateway_call_seconds_count) for one label pair."""
    labels = (("decision", decision), ("tool", tool))
    return samples.get(("tolsa_gateway_calls_total", labels), 0.0), samples.get(("tolsa_gateway_call_seconds_count", labels), 0.0)


async def call(served: Served, name: str, arguments: dict[str, Any], meta: dict[str, Any] | None) -> CallToolResult:
    async with AsyncExitStack() as stack:
        client = create_mcp_http_client(headers={"Authorization": f"Bearer {served.token}"})
        await stack.enter_async_context(client)
        read, write, _ = await stack.enter_async_context(streamable_http_client(served.urls["tokens"] + "/mcp", http_client=client))
        session = await stack.enter_async_context(ClientSession(read, write))
        await session.initialize()
        return await session.call_tool(name, arguments, meta=meta)


def decide_pending(ledger: Path, verdict: str, stop: threading.Event) -> threading.Thread:
    """A person who approves or denies the first pending admission on the account."""

    def run() -> None:
        with Ledger.connect(ledger, create=False) as opened:
            while not stop.is_set():
                pending = opened.pending("team")
                if pending:
                    getattr(opened, verdict)(pending[0].id, "reviewer")
                    return
                time.sleep(0.05)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def spans_of(exporter: InMemorySpanExporter, trace_id: int, name: str) -> list[ReadableSpan]:
    return [s for s in exporter.get_finished_spans() if s.context.trace_id == trace_id and s.name == name]


# -- the tests


# tool, arguments, what a person does (if asked), decision label, error.type, the certificate's decision
OUTCOMES = [
    ("echo", {"message": "hi"}, None, "admitted", None, "Certified"),
    ("get-sum", {"a": 1, "b": 2}, None, "blocked", "blocked", "Blocked"),
    ("get-tiny-image", {}, "approve", "escalated_approved", None, "EscalateToHuman"),
    ("get-tiny-image", {}, "deny", "denied", "denied", "EscalateToHuman"),
    ("get-tiny-image", {}, None, "timed_out", "timeout", "EscalateToHuman"),
    ("echo", {"message": 5}, None, "invalid", "invalid_arguments", None),  # refused by the schema
    ("trigger-long-running-operation", {"duration": 4 * CALL_TIMEOUT, "steps": 2}, None,
     "upstream_failed", "upstream_failed", "Certified"),  # no answer in time
]


@pytest.mark.parametrize(("tool", "arguments", "person", "decision", "error_type", "certified"), OUTCOMES,
                         ids=[row[3] for row in OUTCOMES])
def test_each_call_has_a_span_under_the_callers_trace_and_is_counted(
    serving: Served, exporter: InMemorySpanExporter, tool: str, arguments: dict[str, Any], person: str | None,
    decision: str, error_type: str | None, certified: str | None,
) -> None:
    trace_id, parent_id = secrets.randbits(128) | 1, secrets.randbits(64) | 1
    meta = {"traceparent": f"00-{trace_id:032x}-{parent_id:016x}-01", "tracestate": "tolsa=test"}
    before = calls_of(scrape(serving), decision, tool)
    stop = threading.Event()
    person_thread = decide_pending(serving.ledger, person, stop) if person else None
    try:
        result = anyio.run(call, serving, tool, arguments, meta)
    finally:
        stop.set()
        if person_thread is not None:
            person_thread.join(10)
    assert result.isError is (error_type is not None)

    [span] = spans_of(exporter, trace_id, f"execute_tool {tool}")
    assert span.parent is not None and span.parent.span_id == parent_id and span.parent.is_remote
    assert span.context.trace_state.get("tolsa") == "test"
    assert span.kind is SpanKind.INTERNAL
    assert span.instrumentation_scope is not None and span.instrumentation_scope.name == "tolsa_gateway"
    attributes = dict(span.attributes or {})
    call_id = attributes.pop("gen_ai.tool.call.id")
    assert isinstance(call_id, str) and call_id.isdigit()  # the JSON-RPC id, as text
    admission_id = attributes.pop("tolsa.admission_id", None)
    expected: dict[str, object] = {
        "gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": tool, "tolsa.outcome": decision,
    }
    if certified is not None:
        expected["tolsa.decision"] = certified
    if error_type is not None:
        expected["error.type"] = error_type
    assert attributes == expected
    assert span.status.status_code is (StatusCode.ERROR if error_type else StatusCode.UNSET)

    # The ledger's span is the child of the call's, with the admission the call reports.
    admits = spans_of(exporter, trace_id, "tolsa.admit")
    if certified is None:
        assert admits == [] and admission_id is None
    else:
        [admit] = admits
        assert admit.parent is not None and admit.parent.span_id == span.context.span_id
        assert (admit.attributes or {})["tolsa.admission_id"] == admission_id
        assert (admit.attributes or {})["tolsa.decision"] == certified

    after = calls_of(scrape(serving), decision, tool)
    assert (after[0] - before[0], after[1] - before[1]) == (1.0, 1.0)


def test_a_call_without_trace_context_starts_its_own_trace(serving: Served, exporter: InMemorySpanExporter) -> None:
    exporter.clear()
    for meta in (None, {"traceparent": "00-not-a-trace-context-01"}, {"traceparent": ["00"] * 3}):
        result = anyio.run(call, serving, "echo", {"message": "untraced"}, meta)
        assert not result.isError
    spans = [s for s in exporter.get_finished_spans() if s.name == "execute_tool echo"]
    assert len(spans) == 3 and all(s.parent is None for s in spans)
    assert len({s.context.trace_id for s in spans}) == 3


def test_unknown_tool_names_do_not_become_label_values(serving: Served) -> None:
    name = f"no-such-tool-{secrets.token_hex(4)}"
    before = calls_of(scrape(serving), "invalid", "(unknown)")
    result = anyio.run(call, serving, name, {}, None)
    assert result.isError
    samples = scrape(serving)
    assert calls_of(samples, "invalid", "(unknown)")[0] == before[0] + 1
    assert not any(name in value for _, labels in samples for _, value in labels)


@pytest.mark.parametrize(
    ("listener", "authorization", "status"),
    [
        ("tokens", None, 401),
        ("tokens", "Bearer not-a-token", 401),
        ("tokens", "valid", 200),
        ("open", None, 200),  # no tokens: loopback only, like /mcp
    ],
)
def test_metrics_need_a_token_when_the_gateway_has_tokens(
    serving: Served, listener: str, authorization: str | None, status: int
) -> None:
    headers = {}
    if authorization is not None:
        headers["Authorization"] = f"Bearer {serving.token}" if authorization == "valid" else authorization
    response = httpx.get(serving.urls[listener] + "/metrics", headers=headers, timeout=10)
    assert response.status_code == status
    assert "mcp-session-id" not in response.headers  # never through the session manager
    if status == 200:
        names = {family.name for family in text_string_to_metric_families(response.text)}
        assert {"tolsa_gateway_calls", "tolsa_gateway_call_seconds"} <= names
        assert "python_gc_objects_collected" not in names  # its own registry, not the process's
    else:
        assert "tolsa_gateway" not in response.text


@pytest.mark.parametrize(("failure", "decision", "error_type"), [
    ("cancel", "cancelled", "cancelled"),  # the client went away or cancelled
    ("raise", "error", "KeyError"),  # the gateway's own fault
])
def test_a_call_that_raises_is_counted_and_its_span_says_why(
    exporter: InMemorySpanExporter, failure: str, decision: str, error_type: str
) -> None:
    tool = f"probe-{secrets.token_hex(4)}"

    async def main() -> None:
        with anyio.CancelScope() as scope:
            with CallRecord(tool, True, "r-1"):
                if failure == "cancel":
                    scope.cancel()
                    await anyio.sleep(5)
                raise KeyError("no such thing")

    if failure == "raise":
        with pytest.raises(KeyError):
            anyio.run(main)
    else:
        anyio.run(main)
    [span] = [s for s in exporter.get_finished_spans() if s.name == f"execute_tool {tool}"]
    assert (span.attributes or {})["error.type"] == error_type
    assert (span.attributes or {})["tolsa.outcome"] == decision
    assert span.status.status_code is StatusCode.ERROR and [e.name for e in span.events] == ["exception"]
    assert METRICS is not None
    samples = {
        (sample.name, tuple(sorted(sample.labels.items()))): sample.value
        for family in text_string_to_metric_families(METRICS.exposition()[0].decode())
        for sample in family.samples
    }
    assert calls_of(samples, decision, tool) == (1.0, 1.0)


# Without OpenTelemetry: a call is still counted, and nothing tries to import the API again.
WITHOUT_API = r"""
import json, sys
sys.modules["opentelemetry"] = None
from tolsa_gateway import telemetry
del sys.modules["opentelemetry"]
looked = []
class Watch:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "opentelemetry":
            looked.append(name)
sys.meta_path.insert(0, Watch())
with telemetry.CallRecord("echo", True, 7) as record:
    record.outcome("admitted")
from prometheus_client.parser import text_string_to_metric_families
body, _ = telemetry.METRICS.exposition()
counted = [s.value for f in text_string_to_metric_families(body.decode()) for s in f.samples
           if s.name == "tolsa_gateway_calls_total" and s.labels == {"decision": "admitted", "tool": "echo"}]
print(json.dumps({"tracing": telemetry.TRACING, "looked": looked, "counted": counted}))
"""


def test_without_the_api_calls_are_counted_and_not_traced() -> None:
    done = subprocess.run([sys.executable, "-c", WITHOUT_API], capture_output=True, text=True, timeout=60,
                          env=gateway_env())
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"tracing": False, "looked": [], "counted": [1.0]}
