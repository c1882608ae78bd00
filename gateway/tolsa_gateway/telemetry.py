"""Traces and metrics of the gateway's tool calls.

Each ``tools/call`` runs inside a ``CallRecord`` that the gate tells how the call ends (``outcome``)
and which admission it got (``admitted``):

- With OpenTelemetry's API installed, a span ``execute_tool {tool}`` (tracer "tolsa_gateway", kind
  INTERNAL, as tool execution spans are) with ``gen_ai.operation.name`` "execute_tool",
  ``gen_ai.tool.name``, ``gen_ai.tool.call.id`` (the JSON-RPC request id as text),
  ``tolsa.decision`` and ``tolsa.admission_id`` of the admission, ``tolsa.outcome`` (the
  ``decision`` label below) and, on failure, ``error.type`` with the status ERROR. A W3C trace
  context in the request's ``params._meta`` (``traceparent``, ``tracestate``) is its parent; the
  ledger's ``tolsa.admit`` span is its child.
- With ``prometheus_client`` installed, ``METRICS``: the histogram ``tolsa_gateway_call_seconds``
  and the counter ``tolsa_gateway_calls_total``, both by ``decision`` (``DECISIONS``) and ``tool``,
  in a registry of the gateway's own (the HTTP mode serves it at ``/metrics``).

Either missing, that part is left out; the imports are tried once. Telemetry never fails a call:
its own errors are swallowed (logged once).
"""

from __future__ import annotations

import logging
import time
from types import TracebackType
from typing import TYPE_CHECKING, Final, Literal, Self

import anyio
from mcp.server.lowlevel.server import request_ctx

if TYPE_CHECKING:
    from opentelemetry.context import Context
    from opentelemetry.trace import Span
    from tolsa_ledger import AsyncAdmission

__all__ = [
    "DECISIONS",
    "METRICS",
    "TRACER_NAME",
    "CallRecord",
    "Decision",
    "GatewayMetrics",
]

log = logging.getLogger("tolsa_gateway.telemetry")

TRACER_NAME: Final = "tolsa_gateway"

try:
    from opentelemetry import context as otel_context
    from opentelemetry import propagate as otel_propagate
    from opentelemetry import trace as otel_trace
except ImportError:  # optional: calls are not traced without it
    TRACING = False
else:
    TRACING = True
    _tracer = otel_trace.get_tracer(TRACER_NAME)

try:
    import prometheus_client
except ImportError:  # optional: no metrics without it
    prometheus_client = None  # type: ignore[assignment]

# How a call ended, as the metrics' `decision` label has it: run (admitted outright, or after a
# person's approval), refused by the certificate (blocked), closed by a person or the clock while
# pending (denied, timed_out), refused before admission (invalid: an unknown tool, arguments or an
# account the gateway will not take), the upstream failing, the ledger out of reach, the client
# going away or cancelling, and the gateway's own unexpected failure.
type Decision = Literal[
    "admitted", "blocked", "escalated_approved", "denied", "timed_out", "invalid",
    "upstream_failed", "unavailable", "cancelled", "error",
]
DECISIONS: Final[tuple[Decision, ...]] = (
    "admitted", "blocked", "escalated_approved", "denied", "timed_out", "invalid",
    "upstream_failed", "unavailable", "cancelled", "error",
)
# The span's error.type of each decision that is a failure.
_ERROR_TYPES: Final[dict[Decision, str]] = {
    "blocked": "blocked",
    "denied": "denied",
    "timed_out": "timeout",
    "invalid": "invalid_arguments",
    "upstream_failed": "upstream_failed",
    "unavailable": "unavailable",
    "cancelled": "cancelled",
}
# The `tool` label of a name no upstream lists: a client may send any name, and each label value
# is kept for the life of the process.
UNKNOWN_TOOL: Final = "(unknown)"
# Calls may wait minutes for a person.
_BUCKETS: Final = (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0, 120.0, 300.0, 600.0)
_TRACE_KEYS: Final = ("traceparent", "tracestate")
_MAX_TRACE_VALUE: Final = 1024


def _printable(text: str, limit: int) -> str:
    return "".join(c if " " <= c <= "~" else "_" for c in text)[:limit]


class GatewayMetrics:
    """The gateway's metrics, in a registry of their own (never the process's default one)."""

    def __init__(self) -> None:
        if prometheus_client is None:
            raise RuntimeError("prometheus_client is not installed")
        self.registry = prometheus_client.CollectorRegistry()
        labels = ("decision", "tool")
        self.seconds = prometheus_client.Histogram(
            "tolsa_gateway_call_seconds", "Time from a tools/call's arrival to its answer, in seconds.",
            labels, registry=self.registry, buckets=_BUCKETS,
        )
        self.calls = prometheus_client.Counter(
            "tolsa_gateway_calls", "tools/call requests answered.", labels, registry=self.registry,
        )

    def observe(self, decision: Decision, tool: str, seconds: float) -> None:
        self.seconds.labels(decision, tool).observe(seconds)
        self.calls.labels(decision, tool).inc()

    def exposition(self) -> tuple[bytes, str]:
        """The metrics in Prometheus's text format, and its content type."""
        assert prometheus_client is not None
        return prometheus_client.generate_latest(self.registry), prometheus_client.CONTENT_TYPE_LATEST


METRICS: Final[GatewayMetrics | None] = GatewayMetrics() if prometheus_client is not None else None

_warned = False


def _complain(what: str) -> None:
    global _warned
    if not _warned:
        _warned = True
        log.warning("telemetry of a tool call failed (%s); calls go on", what, exc_info=True)


def _incoming_context() -> Context | None:
    """The trace context the client sent in the current request's ``_meta``, or None. Hostile
    input: only text values of the W3C keys, of bounded length; the propagator checks the rest
    (a malformed one leaves the current context)."""
    try:
        meta = request_ctx.get().meta
    except LookupError:
        return None
    extra = meta.model_extra if meta is not None else None
    if not extra:
        return None
    carrier: dict[str, str] = {}
    for key in _TRACE_KEYS:
        value = extra.get(key)
        if isinstance(value, str) and len(value) <= _MAX_TRACE_VALUE:
            carrier[key] = value
    if "traceparent" not in carrier:
        return None
    return otel_propagate.extract(carrier, context=otel_context.get_current())


class CallRecord:
    """One ``tools/call`` observed: ``with CallRecord(name, known, request_id) as record:`` around
    the call; the gate calls ``admitted`` and ``outcome`` as it goes. Leaving by an exception
    records it as cancelled (a cancellation) or error (anything else)."""

    __slots__ = ("_decision", "_error_type", "_span", "_started", "_token", "_tool")

    def __init__(self, name: str, known: bool, request_id: str | int) -> None:
        self._tool = _printable(name, 120) if known else UNKNOWN_TOOL
        self._decision: Decision | None = None
        self._error_type: str | None = None
        self._span: Span | None = None
        self._token: object = None
        self._started = time.monotonic()
        if TRACING:
            self._start(name, known, request_id)

    def _start(self, name: str, known: bool, request_id: str | int) -> None:
        try:
            parent = _incoming_context()
            span = _tracer.start_span(
                f"execute_tool {self._tool}" if known else "execute_tool",
                context=parent,
                kind=otel_trace.SpanKind.INTERNAL,
                attributes={
                    "gen_ai.operation.name": "execute_tool",
                    "gen_ai.tool.name": _printable(name, 120),
                    "gen_ai.tool.call.id": _printable(str(request_id), 128),
                },
            )
            self._span = span
            self._token = otel_context.attach(otel_trace.set_span_in_context(span, parent))
        except Exception:
            _complain("starting the span")

    def admitted(self, admission: AsyncAdmission) -> None:
        """The admission the call got (whatever its state)."""
        if self._span is None:
            return
        try:
            self._span.set_attributes({
                "tolsa.admission_id": admission.id,
                "tolsa.decision": admission.certificate.decision.partition(" ")[0],
            })
        except Exception:
            _complain("setting the admission's attributes")

    def outcome(self, decision: Decision, error_type: str | None = None) -> None:
        """How the call ended; `error_type` overrides the decision's own (``tool_error`` for a
        tool that ran and answered with an error)."""
        self._decision = decision
        self._error_type = error_type if error_type is not None else _ERROR_TYPES.get(decision)

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        if exc is not None:
            if isinstance(exc, anyio.get_cancelled_exc_class()):
                self.outcome("cancelled")
            else:
                self.outcome("error", type(exc).__qualname__)
        elif self._decision is None:
            self.outcome("error", "no_outcome")  # a path of the gate that says nothing
        decision = self._decision
        assert decision is not None
        if METRICS is not None:
            try:
                METRICS.observe(decision, self._tool, time.monotonic() - self._started)
            except Exception:
                _complain("recording the metrics")
        if self._span is not None:
            self._end(self._span, decision, exc)

    def _end(self, span: Span, decision: Decision, exc: BaseException | None) -> None:
        try:
            span.set_attribute("tolsa.outcome", decision)
            if self._error_type is not None:
                span.set_attribute("error.type", self._error_type)
                if exc is not None:
                    span.record_exception(exc)
                span.set_status(otel_trace.Status(otel_trace.StatusCode.ERROR, self._error_type))
        except Exception:
            _complain("setting the outcome's attributes")
        try:
            otel_context.detach(self._token)  # type: ignore[arg-type]  # the token attach gave
        except Exception:
            _complain("leaving the span's context")
        try:
            span.end()
        except Exception:
            _complain("ending the span")
