"""``/metrics``: the ledger in Prometheus' text format, from a registry of the console's own.

Account figures and pending escalations are read when scraped. ``tolsa_decisions_total`` counts
the chains' records by kind; the counts are kept between scrapes and only the records added
since the last one are counted. The last verification is the last one run from the Audit page.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Iterable, Iterator

from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.registry import Collector
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import PlainTextResponse, Response

from tolsa_ledger import AccountSnapshot, Ledger, LedgerError

from .notify import new_records

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
DECISION_KINDS = ("admitted", "pending", "refused", "approved", "denied", "settled", "released", "expired",
                  "withdrawn")


class DecisionCounts:
    """The chains' records by kind, brought up to date by ``catch_up`` (blocking)."""

    def __init__(self) -> None:
        self.counts = dict.fromkeys(DECISION_KINDS, 0)
        self._seen: dict[str, int] = {}  # per account, the last seq counted
        self._lock = threading.Lock()

    def catch_up(self, ledger: Ledger) -> dict[str, int]:
        """Counts the records added since the last call; returns the counts. The chains are
        read again only when a head has moved past what was counted."""
        with self._lock:
            behind = {h.account for h in ledger.heads() if h.length > self._seen.get(h.account, 0)}
            if not behind:
                return dict(self.counts)
            seen = dict(self._seen)
            counts = dict(self.counts)
            for record in new_records(ledger.export_lines(), self._seen, behind):
                seen[record.account] = max(seen.get(record.account, 0), record.seq)
                if record.kind in counts:
                    counts[record.kind] += 1
            # Taken over only once the whole read went through: a failure counts nothing twice.
            self._seen, self.counts = seen, counts
            return dict(counts)


class LedgerCollector(Collector):
    def __init__(self, metrics: Metrics) -> None:
        self.metrics = metrics

    def collect(self) -> Iterable[Metric]:
        return list(self._families())

    def _families(self) -> Iterator[Metric]:
        m = self.metrics
        ledger = m.ledger
        accounts = ledger.accounts()
        pending = ledger.pending()
        counts = m.decisions.catch_up(ledger)
        now_ns = time.time_ns()

        figures: list[tuple[str, str, Callable[[AccountSnapshot], float]]] = [
            ("tolsa_account_budget", "The account's budget limit.", lambda a: a.budget_limit),
            ("tolsa_account_spent", "What the account's settled actions spent.", lambda a: a.spent),
            ("tolsa_account_period_spent",
             "What counts against the budget: the current budget period's spending, or all of it.",
             lambda a: a.period_spent),
            ("tolsa_account_closed", "1 when the account was closed to new admissions.", lambda a: float(a.closed)),
            ("tolsa_account_reserved", "The cost held by the account's open admissions (admitted or pending).",
             lambda a: a.reserved),
            ("tolsa_account_window_actions", "The actions in the account's rate window now.",
             lambda a: float(a.actions_in_window)),
            ("tolsa_account_rate_limit", "The actions the account's rate window allows.", lambda a: a.rate_limit),
            ("tolsa_pending_escalations", "Escalations of the account waiting for a person.",
             lambda a: float(a.pending)),
        ]
        for name, text, value in figures:
            family = GaugeMetricFamily(name, text, labels=["account"])
            for account in accounts:
                family.add_metric([account.name], value(account))
            yield family
        oldest = min((a.created_ns for a in pending), default=None)
        yield GaugeMetricFamily(
            "tolsa_oldest_pending_age_seconds", "How long the oldest escalation has waited (0 when none waits).",
            value=0.0 if oldest is None else max(0.0, (now_ns - oldest) / 1e9),
        )
        decisions = CounterMetricFamily("tolsa_decisions", "The chains' records, by kind.", labels=["kind"])
        for kind in DECISION_KINDS:
            decisions.add_metric([kind], float(counts[kind]))
        yield decisions
        verified = m.last_verification
        if verified is not None:
            ok, at = verified
            yield GaugeMetricFamily("tolsa_last_verification_ok",
                                    "1 when the last verification from the Audit page passed, 0 when it failed.",
                                    value=1.0 if ok else 0.0)
            yield GaugeMetricFamily("tolsa_last_verification_timestamp_seconds",
                                    "When the last verification from the Audit page ran (Unix time).", value=at)


class Metrics:
    """The console's metrics over `ledger`, in a registry of their own."""

    def __init__(self, ledger: Ledger) -> None:
        self.ledger = ledger
        self.decisions = DecisionCounts()
        self.last_verification: tuple[bool, float] | None = None
        self.registry = CollectorRegistry(auto_describe=False)
        self.registry.register(LedgerCollector(self))

    def verified(self, ok: bool, at: float | None = None) -> None:
        self.last_verification = (ok, time.time() if at is None else at)

    def exposition(self) -> bytes:
        """The text format (blocking: it reads the ledger)."""
        return generate_latest(self.registry)

    async def endpoint(self, request: Request) -> Response:
        try:
            text = await run_in_threadpool(self.exposition)
        except LedgerError:
            # A scrape that fails shows as such (up == 0) rather than as stale numbers.
            return PlainTextResponse("the ledger could not be read just now", status_code=503)
        return Response(text, media_type=CONTENT_TYPE)
