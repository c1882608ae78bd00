"""A person may say why they approved or denied an escalation: the reason goes into the decision's
record in the chain, beside who decided, on both ledgers and from the command line."""

from __future__ import annotations

import asyncio
import io
import json
import time
from typing import Any

import pytest
from ledger_testing import Clock, StoreSQL, act, records

from tolsa_ledger import MAX_REASON_LENGTH, AsyncLedger, InvalidInput, Ledger
from tolsa_ledger.chain import canonical_json, record_hash
from tolsa_ledger.cli import main as cli_main


@pytest.fixture
def clock() -> Clock:
    return Clock(time.time_ns())  # the command line runs on the real clock; leases must not pass


def escalate(ledger: Ledger, name: str) -> str:
    admission = ledger.admit("team", act(name, scope_score=0.2), 5.0)
    assert admission.state == "pending"
    return admission.id


def decision_record(ledger: Ledger, admission_id: str, kind: str) -> dict[str, Any]:
    [record] = [r for r in records(ledger, "team") if r["admission"] == admission_id and r["kind"] == kind]
    return record


def test_the_reason_is_recorded_with_the_decision(ledger: Ledger) -> None:
    approved, denied, silent = (escalate(ledger, name) for name in ("a", "d", "s"))
    ledger.approve(approved, "alice", "the customer asked for it in ticket #42")
    ledger.deny(denied, "bob", "not during the freeze\nsee the calendar")
    ledger.approve(silent, "carol")
    assert decision_record(ledger, approved, "approved")["reason"] == "the customer asked for it in ticket #42"
    assert decision_record(ledger, denied, "denied")["reason"] == "not during the freeze\nsee the calendar"
    assert decision_record(ledger, silent, "approved")["reason"] is None
    assert ledger.verify().ok


def test_the_async_ledger_records_the_reason_alike(ledger_target: str, clock: Clock) -> None:
    async def main() -> None:
        async with await AsyncLedger.connect(ledger_target, clock=clock) as ledger:
            await ledger.open_account("team", 100.0, 10.0, 60.0)
            pending = await ledger.admit("team", act("p", scope_score=0.2), 5.0)
            await ledger.deny(pending.id, "dana", "duplicate of an earlier call")

    asyncio.run(main())
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        [record] = [r for r in records(ledger, "team") if r["kind"] == "denied"]
        assert (record["actor"], record["reason"]) == ("dana", "duplicate of an earlier call")
        assert ledger.verify().ok


@pytest.mark.parametrize(
    "reason",
    [7, b"bytes", "nul\0inside", "lone \udc80 surrogate", "x" * (MAX_REASON_LENGTH + 1)],
    ids=["int", "bytes", "NUL", "surrogate", "too long"],
)
def test_a_reason_the_ledger_cannot_keep_is_refused_and_nothing_written(ledger: Ledger, reason: Any) -> None:
    pending = escalate(ledger, "p")
    length = ledger.account("team").chain_length
    with pytest.raises(InvalidInput):
        ledger.approve(pending, "alice", reason)
    with pytest.raises(InvalidInput):
        ledger.deny(pending, "alice", reason)
    assert ledger.account("team").chain_length == length
    assert ledger.admission(pending).state == "pending"


def test_the_command_line_records_the_reason(ledger: Ledger, ledger_target: str) -> None:
    pending = escalate(ledger, "p")
    out = io.StringIO()
    assert cli_main([ledger_target, "deny", pending, "--by", "erin", "--reason", "too broad a change"], out) == 0
    assert decision_record(ledger, pending, "denied")["reason"] == "too broad a change"


@pytest.mark.parametrize("reason", [12, ["a list"], {"an": "object"}], ids=["number", "list", "object"])
def test_a_reason_that_is_not_text_fails_verify(ledger: Ledger, store_sql: StoreSQL, reason: Any) -> None:
    pending = escalate(ledger, "p")
    ledger.approve(pending, "alice", "fine")
    seq = ledger.account("team").chain_length
    [(body, prev)] = store_sql("SELECT body, prev_hash FROM events WHERE account = ? AND seq = ?", "team", seq)
    fields = json.loads(body)
    fields["reason"] = reason
    forged = canonical_json(fields)
    digest = record_hash(prev, forged)  # re-hashed as the ledger would: only the replay can tell
    store_sql("UPDATE events SET body = ?, hash = ? WHERE account = ? AND seq = ?", forged, digest, "team", seq)
    store_sql("UPDATE accounts SET chain_head = ? WHERE name = ?", digest, "team")
    report = ledger.verify()
    assert not report.ok and report.failure is not None
    assert report.failure.seq == seq and "the record's reason is not text" in report.failure.reason
