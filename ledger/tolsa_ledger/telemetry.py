"""Traces of admissions, when OpenTelemetry's API is installed.

``traced`` and ``traced_async`` wrap the admit methods so that each admission runs inside a span
``tolsa.admit`` of the tracer "tolsa_ledger", made current for the call (a span the caller has
open is its parent), with the decision's attributes (``admission_attributes``), or the exception
recorded and the status ERROR when admit raises. Spans go wherever the program's tracer provider
sends them; with no provider set, the API's no-op spans cost a few microseconds.

Without the API the import below is tried once, when this module is imported, and the admit
methods are left exactly as they were: not wrapped, so not slower. A failing tracer, span
processor or exporter never fails an admission: telemetry's errors are swallowed (logged once).
"""

from __future__ import annotations

import functools
import logging
from collections.abc import Callable, Coroutine, Mapping
from typing import TYPE_CHECKING, Any

from .driver import AdmissionRecord

TRACER_NAME = "tolsa_ledger"
SPAN_NAME = "tolsa.admit"

try:
    from opentelemetry import context as otel_context
    from opentelemetry import trace as otel_trace
except ImportError:  # optional: without it, admit is left untouched
    ENABLED = False
else:
    ENABLED = True
    # A proxy until the program sets its tracer provider, then that provider's tracer.
    _tracer = otel_trace.get_tracer(TRACER_NAME)

if TYPE_CHECKING:
    from opentelemetry.trace import Span

log = logging.getLogger("tolsa_ledger.telemetry")
_warned = False


def admission_attributes(admission: AdmissionRecord) -> dict[str, str | float]:
    """The span attributes of an admission made: its id and state, and its certificate's decision
    (the word before any details: Certified, CertifiedWithWarning, EscalateToHuman, Blocked),
    zone, binding constraint with its margin (when there is one) and deterministic hash."""
    certificate = admission.certificate
    attributes: dict[str, str | float] = {
        "tolsa.admission_id": admission.id,
        "tolsa.state": admission.state,
        "tolsa.decision": certificate.decision.partition(" ")[0],
        "tolsa.zone": certificate.zone,
        "tolsa.certificate_hash": certificate.deterministic_hash,
    }
    binding = certificate.binding_constraint
    if binding is not None:
        attributes["tolsa.binding_constraint"] = binding
        margin = certificate.margins.get(binding)
        if margin is not None:
            attributes["tolsa.binding_margin"] = float(margin)
    return attributes


def _complain(what: str) -> None:
    global _warned
    if not _warned:
        _warned = True
        log.warning("tracing an admission failed (%s); admissions go on, traced or not", what, exc_info=True)


type _Started = tuple[Span, object]


def _start(args: tuple[object, ...], kwargs: Mapping[str, object]) -> _Started | None:
    """A current span for the admit called with `args` (self first) and `kwargs`; None when
    the tracer fails."""
    try:
        account = args[1] if len(args) > 1 else kwargs.get("account")
        span = _tracer.start_span(
            SPAN_NAME,
            kind=otel_trace.SpanKind.INTERNAL,
            attributes={"tolsa.account": account} if isinstance(account, str) else None,
        )
        token = otel_context.attach(otel_trace.set_span_in_context(span))
        return span, token
    except Exception:
        _complain("starting the span")
        return None


def _finish(started: _Started, admission: AdmissionRecord | None, error: BaseException | None) -> None:
    span, token = started
    try:
        if error is not None:
            span.record_exception(error)
            span.set_attribute("error.type", type(error).__qualname__)
            span.set_status(otel_trace.Status(otel_trace.StatusCode.ERROR, type(error).__qualname__))
        elif admission is not None and span.is_recording():
            span.set_attributes(admission_attributes(admission))
    except Exception:
        _complain("setting the span's attributes")
    try:
        otel_context.detach(token)  # type: ignore[arg-type]  # the token attach gave
    except Exception:
        _complain("leaving the span's context")
    try:
        span.end()
    except Exception:
        _complain("ending the span")


def traced[**P, R: AdmissionRecord](admit: Callable[P, R]) -> Callable[P, R]:
    """``Ledger.admit`` in a span (see the module's docstring); itself without the API."""
    if not ENABLED:
        return admit

    @functools.wraps(admit)
    def traced_admit(*args: P.args, **kwargs: P.kwargs) -> R:
        started = _start(args, kwargs)
        if started is None:
            return admit(*args, **kwargs)
        try:
            admission = admit(*args, **kwargs)
        except BaseException as error:
            _finish(started, None, error)
            raise
        _finish(started, admission, None)
        return admission

    return traced_admit


def traced_async[**P, R: AdmissionRecord](
    admit: Callable[P, Coroutine[Any, Any, R]],
) -> Callable[P, Coroutine[Any, Any, R]]:
    """``AsyncLedger.admit`` in a span; itself without the API. The span is current in the
    calling task only (the store's thread does not see it)."""
    if not ENABLED:
        return admit

    @functools.wraps(admit)
    async def traced_admit(*args: P.args, **kwargs: P.kwargs) -> R:
        started = _start(args, kwargs)
        if started is None:
            return await admit(*args, **kwargs)
        try:
            admission = await admit(*args, **kwargs)
        except BaseException as error:
            _finish(started, None, error)
            raise
        _finish(started, admission, None)
        return admission

    return traced_admit
