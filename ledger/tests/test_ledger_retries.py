"""Retries after an unknown outcome: an admit given a request id is decided once however often it
is sent, and a settlement sent again at the same amount changes nothing."""

from __future__ import annotations

import asyncio
import json
import threading
import time
from typing import Any

import pytest
from ledger_testing import Clock, StoreSQL, account_locked, act, records

from tolsa_ledger import (
    MAX_NAME_LENGTH,
    AlreadySettled,
    AsyncLedger,
    InvalidInput,
    Ledger,
    RequestConflict,
    StoredCertificate,
)
from tolsa_ledger.chain import canonical_json, certificate_fields, record_hash
from tolsa_safety import CertifierConfig

FLAVOURS = ["blocking", "asyncio"]


def decisions(ledger: Ledger) -> list[dict[str, Any]]:
    return [r for r in records(ledger, "team") if r["kind"] in ("admitted", "pending", "refused")]


def admit_twice(target: str, clock: Clock, flavour: str, first: dict[str, Any], again: dict[str, Any]) -> list[Any]:
    """Admits on "team" with `first`'s arguments, then with `again`'s; returns the id, state and
    certificate of each, or the exception the second raised."""

    def call(kwargs: dict[str, Any]) -> dict[str, Any]:
        return {"account": "team", "action": act("x"), "cost": 10.0, "request_id": "req-1"} | kwargs

    if flavour == "blocking":
        with Ledger.connect(target, clock=clock) as ledger:
            results: list[Any] = []
            for kwargs in (first, again):
                try:
                    a = ledger.admit(**call(kwargs))
                    results.append((a.id, a.state, a.certificate))
                except InvalidInput as err:
                    results.append(err)
            return results

    async def main() -> list[Any]:
        ledger = await AsyncLedger.connect(target, clock=clock)
        try:
            results: list[Any] = []
            for kwargs in (first, again):
                try:
                    a = await ledger.admit(**call(kwargs))
                    results.append((a.id, a.state, a.certificate))
                except InvalidInput as err:
                    results.append(err)
            return results
        finally:
            await ledger.close()

    return asyncio.run(main())


@pytest.mark.parametrize("flavour", FLAVOURS)
@pytest.mark.parametrize("cost", [10.0, 500.0], ids=["admitted", "escalated"])
def test_a_retried_admit_returns_the_first_admission(
    ledger: Ledger, ledger_target: str, clock: Clock, flavour: str, cost: float
) -> None:
    before = ledger.account("team")
    (first_id, first_state, first_cert), (again_id, again_state, again_cert) = admit_twice(
        ledger_target, clock, flavour, {"cost": cost}, {"cost": cost}
    )
    assert (again_id, again_state) == (first_id, first_state)
    assert first_state == ("admitted" if cost == 10.0 else "pending")
    assert isinstance(again_cert, StoredCertificate)
    assert certificate_fields(again_cert) == certificate_fields(first_cert)
    after = ledger.account("team")
    assert after.reserved == cost  # held once
    assert after.chain_length == before.chain_length + 1
    [decision] = decisions(ledger)
    assert (decision["admission"], decision["request_id"]) == (first_id, "req-1")
    assert ledger.verify().ok


def test_a_retry_after_the_admission_moved_on_returns_it_as_it_stands(ledger: Ledger, clock: Clock) -> None:
    first = ledger.admit("team", act("x"), 10.0, request_id="req-1")
    first.settle(8.0)
    other = ledger.admit("team", act("y"), 5.0, lease_seconds=1.0)
    clock.advance(2.0)  # the other admission's lease has passed: a decision would close it first
    length = ledger.account("team").chain_length
    again = ledger.admit("team", act("x"), 10.0, request_id="req-1")
    assert (again.id, again.state, again.charged) == (first.id, "settled", 8.0)
    assert ledger.account("team").chain_length == length  # nothing written, not even the expiry
    assert ledger.admission(other.id).state == "admitted"
    assert ledger.verify().ok


@pytest.mark.parametrize("flavour", FLAVOURS)
@pytest.mark.parametrize(
    "again",
    [
        {"cost": 11.0},
        {"action": act("y")},
        {"action": act("x", scope_score=0.9)},
        {"config": CertifierConfig(safe_threshold=0.9)},
    ],
    ids=["other cost", "other action", "other deltas", "other config"],
)
def test_a_request_id_reused_for_another_request_is_refused(
    ledger: Ledger, ledger_target: str, clock: Clock, flavour: str, again: dict[str, Any]
) -> None:
    (first_id, _, _), refused = admit_twice(ledger_target, clock, flavour, {}, again)
    assert isinstance(refused, RequestConflict) and first_id in str(refused)
    snapshot = ledger.account("team")
    assert (snapshot.reserved, snapshot.chain_length) == (10.0, 2)
    assert [d["admission"] for d in decisions(ledger)] == [first_id]
    assert ledger.verify().ok


@pytest.mark.parametrize("request_id", ["", 7, "a\0b", "\ud800", "r" * (MAX_NAME_LENGTH + 1)])
def test_a_request_id_the_store_cannot_hold_is_refused(ledger: Ledger, request_id: Any) -> None:
    with pytest.raises(InvalidInput, match="request id"):
        ledger.admit("team", act("x"), 10.0, request_id=request_id)
    assert ledger.account("team").chain_length == 1


def test_a_request_id_belongs_to_its_account(ledger: Ledger) -> None:
    ledger.open_account("other", 100.0, 10.0, 60.0)
    a = ledger.admit("team", act("x"), 10.0, request_id="req-1")
    b = ledger.admit("other", act("x"), 10.0, request_id="req-1")
    assert a.id != b.id and b.account == "other"
    assert ledger.verify().ok


def test_two_workers_sending_one_request_at_once_get_one_admission(ledger: Ledger, ledger_target: str) -> None:
    ids: list[str] = []
    failures: list[BaseException] = []

    def worker() -> None:
        try:
            with Ledger.connect(ledger_target) as own:
                ids.append(own.admit("team", act("x"), 10.0, request_id="req-1").id)
        except BaseException as err:
            failures.append(err)

    threads = [threading.Thread(target=worker) for _ in range(2)]
    with account_locked(ledger_target):  # both queue on the account's lock, then run one after the other
        for t in threads:
            t.start()
        time.sleep(0.5)
    for t in threads:
        t.join(30)
    assert not failures
    assert len(ids) == 2 and ids[0] == ids[1]
    assert ledger.account("team").reserved == 10.0
    assert len(decisions(ledger)) == 1
    assert ledger.verify().ok


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_a_settlement_sent_again_at_its_amount_changes_nothing(ledger_target: str, clock: Clock, flavour: str) -> None:
    """Each flavour settles at 7.0, then again (through the same object and a fresh one) and
    once at 8.0; returns the admission's id and the chain's length after the first settlement."""

    async def main() -> tuple[str, int]:
        ledger = await AsyncLedger.connect(ledger_target, clock=clock)
        try:
            await ledger.open_account("team", 100.0, 10.0, 60.0)
            a = await ledger.admit("team", act("x"), 10.0)
            await a.settle(7.0)
            length = (await ledger.account("team")).chain_length
            await a.settle(7.0)
            await (await ledger.admission(a.id)).settle(7.0)
            with pytest.raises(AlreadySettled):
                await a.settle(8.0)
            return a.id, length
        finally:
            await ledger.close()

    if flavour == "asyncio":
        admission_id, length = asyncio.run(main())
    else:
        with Ledger.connect(ledger_target, clock=clock) as blocking:
            blocking.open_account("team", 100.0, 10.0, 60.0)
            a = blocking.admit("team", act("x"), 10.0)
            a.settle(7.0)
            admission_id, length = a.id, blocking.account("team").chain_length
            a.settle(7.0)
            blocking.admission(a.id).settle(7.0)
            with pytest.raises(AlreadySettled):
                a.settle(8.0)
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        assert ledger.account("team").chain_length == length
        assert (ledger.account("team").spent, ledger.admission(admission_id).charged) == (7.0, 7.0)
        assert [r["kind"] for r in records(ledger, "team")] == ["admitted", "settled"]
        assert ledger.verify().ok


def test_a_chain_with_one_request_decided_twice_fails_verification(ledger: Ledger, store_sql: StoreSQL) -> None:
    ledger.admit("team", act("x"), 10.0, request_id="req-1")
    ledger.admit("team", act("y"), 10.0, request_id="req-2")
    assert ledger.verify().ok
    # The second decision relabelled with the first's request id, the chain re-hashed from it on.
    [(body,)] = store_sql("SELECT body FROM events WHERE account = 'team' AND seq = 3")
    fields = json.loads(body)
    fields["request_id"] = "req-1"
    [(prev,)] = store_sql("SELECT prev_hash FROM events WHERE account = 'team' AND seq = 3")
    text = canonical_json(fields)
    digest = record_hash(prev, text)
    store_sql("UPDATE events SET body = ?, hash = ? WHERE account = 'team' AND seq = 3", text, digest)
    store_sql("UPDATE accounts SET chain_head = ? WHERE name = 'team'", digest)
    report = ledger.verify()
    assert not report.ok and report.failure is not None
    assert (report.failure.account, report.failure.seq) == ("team", 3)
    assert "request id 'req-1' was decided before, at seq 2" in report.failure.reason
