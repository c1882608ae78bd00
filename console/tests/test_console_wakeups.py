"""On PostgreSQL the server's reports wake the console: its live page and its webhooks follow an
escalation made by another process at once, with their polls set far beyond the tests' bounds.
A real console under Uvicorn, a real receiver, the throwaway cluster."""

from __future__ import annotations

import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
import test_notify
from conftest import ACCOUNT, Served, escalate, sign_in
from pg_cluster import wait_for

from tolsa_ledger import Ledger

LONG_POLL = 60.0
QUICK = 5.0


@pytest.fixture
def elsewhere(pg_url: str) -> Iterator[Ledger]:
    """The ledger as another process has it: a connection of its own."""
    with Ledger.connect(pg_url) as ledger:
        yield ledger


def listening(served: Served) -> None:
    wait_for(lambda: served.ledger._wakeups.listening, "the console's listener")
    time.sleep(0.3)  # the wake of the listener's start is taken: the console sleeps its long poll


def test_the_live_page_hears_of_an_escalation_from_another_process_at_once(
    serve: Callable[..., Served], pg_url: str, elsewhere: Ledger
) -> None:
    served = serve(pg_url, poll_seconds=LONG_POLL)
    client = sign_in(served, "alice")
    listening(served)
    with client.stream("GET", "/events", timeout=20) as stream:
        changes, started = 0, 0.0
        for line in stream.iter_lines():
            if line.startswith("event: change"):
                changes += 1
                if changes == 1:
                    time.sleep(0.3)  # the stream waits for the watcher, which sleeps
                    started = time.monotonic()
                    admission = escalate(elsewhere)
                else:
                    break
        assert changes == 2 and time.monotonic() - started < QUICK
    assert admission.id in client.get("/pending/list").text


def test_a_webhook_hears_of_an_escalation_and_its_decision_from_another_process_at_once(
    serve: Callable[..., Served], pg_url: str, elsewhere: Ledger, tmp_path: Path
) -> None:
    receiver = test_notify.Receiver()
    try:
        served = serve(pg_url, notify=test_notify.config(tmp_path, receiver.url, poll_s=LONG_POLL))
        listening(served)
        started = time.monotonic()
        admission = escalate(elsewhere)
        receiver.wait_for(1, timeout=QUICK)
        elsewhere.approve(admission.id, "bob")
        receiver.wait_for(2, timeout=QUICK)
        assert time.monotonic() - started < 2 * QUICK
        assert [(d["event"], d["admission"], d["account"]) for d in receiver.got] == [
            ("escalated", admission.id, ACCOUNT), ("approved", admission.id, ACCOUNT),
        ]
    finally:
        receiver.close()
