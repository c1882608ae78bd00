"""``/metrics``: scraped from a real console over a real ledger and parsed as Prometheus reads it."""

from __future__ import annotations

import contextlib
import sqlite3
import time
from collections.abc import Callable

import httpx
import pytest
from conftest import ACCOUNT, Served, csrf_of, escalate, sign_in
from prometheus_client.parser import text_string_to_metric_families

from tolsa_safety import SimpleAction, StateDelta

type Samples = dict[tuple[str, tuple[tuple[str, str], ...]], float]


def scrape(served: Served) -> Samples:
    """Every sample of /metrics, fetched without any session, by name and labels."""
    response = httpx.get(served.url + "/metrics", timeout=30)
    assert response.status_code == 200, response.text
    assert response.headers["content-type"].startswith("text/plain; version=0.0.4")
    samples: Samples = {}
    for family in text_string_to_metric_families(response.text):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def of(samples: Samples, name: str, **labels: str) -> float | None:
    return samples.get((name, tuple(sorted(labels.items()))))


def action(action_id: str, score: float) -> SimpleAction:
    return SimpleAction(action_id, "support-bot", [StateDelta("scope_score", 1.0, score)])


def decisions(samples: Samples) -> dict[str, float]:
    return {dict(labels)["kind"]: value for (name, labels), value in samples.items() if name == "tolsa_decisions_total"}


def test_metrics_follow_the_ledger(serve: Callable[..., Served], ledger_target: str) -> None:
    served = serve(ledger_target, metrics=True)
    ledger = served.ledger
    settled = ledger.admit(ACCOUNT, action("a1", 0.8), cost=1.0)
    settled.settle(0.5)
    held = ledger.admit(ACCOUNT, action("a2", 0.8), cost=2.0)
    assert ledger.admit(ACCOUNT, action("a3", 0.05), cost=1.0).state == "refused"
    before = time.time_ns()
    waiting = escalate(ledger, "e1")

    samples = scrape(served)
    snapshot = ledger.account(ACCOUNT)
    expected = {
        "tolsa_account_budget": 100.0, "tolsa_account_spent": 0.5, "tolsa_account_period_spent": 0.5,
        "tolsa_account_closed": 0.0, "tolsa_account_reserved": 3.0,
        "tolsa_account_window_actions": float(snapshot.actions_in_window), "tolsa_account_rate_limit": 50.0,
        "tolsa_pending_escalations": 1.0,
    }
    assert snapshot.reserved == 3.0 and snapshot.actions_in_window == 3
    assert {name: of(samples, name, account=ACCOUNT) for name in expected} == expected
    age = of(samples, "tolsa_oldest_pending_age_seconds")
    assert age is not None and 0 < age <= (time.time_ns() - before) / 1e9
    zero = dict.fromkeys(("admitted", "pending", "refused", "approved", "denied", "settled", "released",
                          "expired", "withdrawn"), 0.0)
    assert decisions(samples) == {**zero, "admitted": 2, "pending": 1, "refused": 1, "settled": 1}
    assert of(samples, "tolsa_last_verification_ok") is None  # no verification run yet

    # Only what happened since is added: counting the chains afresh each time would double it.
    ledger.approve(waiting.id, "alice")
    held.release()
    escalate(ledger, "e2")
    samples = scrape(served)
    assert decisions(samples) == {**zero, "admitted": 2, "pending": 2, "refused": 1, "settled": 1,
                                  "approved": 1, "released": 1}
    assert of(samples, "tolsa_account_reserved", account=ACCOUNT) == ledger.account(ACCOUNT).reserved == 2.0
    assert of(samples, "tolsa_pending_escalations", account=ACCOUNT) == 1.0


@pytest.mark.parametrize("enabled", [False, True])
def test_metrics_are_served_without_sign_in_only_when_asked(
    serve: Callable[..., Served], sqlite_target: str, enabled: bool
) -> None:
    served = serve(sqlite_target, metrics=enabled)
    response = httpx.get(served.url + "/metrics", timeout=30)
    assert response.status_code == (200 if enabled else 404)
    assert ("tolsa_account_budget" in response.text) is enabled
    assert response.headers["cache-control"] == "no-store"


def test_each_console_keeps_its_own_registry(serve: Callable[..., Served], tmp_path_factory: pytest.TempPathFactory) -> None:
    # Two consoles in one process: a shared (global) registry would refuse the second, or mix them.
    first = serve(str(tmp_path_factory.mktemp("one") / "ledger.db"), metrics=True)
    second = serve(str(tmp_path_factory.mktemp("two") / "ledger.db"), metrics=True)
    first.ledger.admit(ACCOUNT, action("a1", 0.8), cost=7.0).settle(7.0)
    escalate(second.ledger, "e1")
    one, two = scrape(first), scrape(second)
    assert of(one, "tolsa_account_spent", account=ACCOUNT) == 7.0
    assert of(two, "tolsa_account_spent", account=ACCOUNT) == 0.0
    assert decisions(one)["settled"] == 1 and decisions(two)["settled"] == 0
    assert of(one, "tolsa_pending_escalations", account=ACCOUNT) == 0.0
    assert of(two, "tolsa_pending_escalations", account=ACCOUNT) == 1.0


def test_the_last_verification_is_shown(serve: Callable[..., Served], sqlite_target: str) -> None:
    served = serve(sqlite_target, metrics=True)
    served.ledger.admit(ACCOUNT, action("a1", 0.8), cost=1.0).settle(1.0)
    assert of(scrape(served), "tolsa_last_verification_timestamp_seconds") is None
    client = sign_in(served, "alice")
    token = csrf_of(client.get("/audit").text)

    started = time.time()
    assert "ok:" in client.post("/audit/verify", data={"csrf": token}).text
    samples = scrape(served)
    assert of(samples, "tolsa_last_verification_ok") == 1.0
    at = of(samples, "tolsa_last_verification_timestamp_seconds")
    assert at is not None and started <= at <= time.time()

    with contextlib.closing(sqlite3.connect(sqlite_target)) as db, db:  # an edit no operation made
        db.execute("UPDATE accounts SET budget_limit = 1e9 WHERE name = ?", (ACCOUNT,))
    assert "FAILED" in client.post("/audit/verify", data={"csrf": token}).text
    samples = scrape(served)
    assert of(samples, "tolsa_last_verification_ok") == 0.0
    assert (of(samples, "tolsa_last_verification_timestamp_seconds") or 0.0) >= at
