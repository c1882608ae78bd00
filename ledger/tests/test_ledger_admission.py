"""Accounts, admission, settlement, leases, escalations and the rate window, on one ledger."""

from __future__ import annotations

import math
import threading
from collections.abc import Callable
from typing import Any

import pytest
from ledger_testing import Clock, act, records, replay

from tolsa_ledger import (
    AccountConflict,
    Admission,
    AlreadySettled,
    InvalidAction,
    InvalidConfig,
    InvalidCost,
    InvalidInput,
    InvalidTransition,
    Ledger,
    LedgerClosed,
    LedgerError,
    StoredCertificate,
    UnknownAccount,
    UnknownAdmission,
)
from tolsa_safety import CertifierConfig, SimpleAction, StateDelta


def kinds(ledger: Ledger) -> list[str]:
    return [r["kind"] for r in records(ledger, "team")]


def test_open_account_is_idempotent_and_refuses_other_limits(ledger: Ledger) -> None:
    again = ledger.open_account("team", 100, 10, 60)
    assert (again.budget_limit, again.rate_limit, again.window_seconds, again.spent) == (100.0, 10.0, 60.0, 0.0)
    with pytest.raises(AccountConflict, match="budget_limit=100.0"):
        ledger.open_account("team", 100.0, 11.0, 60.0)
    ledger.open_account("other", 5.0, 1.0, 1.0)
    assert [a.name for a in ledger.accounts()] == ["other", "team"]


@pytest.mark.parametrize(
    ("cost", "scores", "state", "decision"),
    [
        (10.0, {}, "admitted", "Certified"),
        (10.0, {"scope_score": 0.5}, "admitted", "CertifiedWithWarning"),
        (90.0, {}, "pending", "EscalateToHuman"),  # 90% of the budget is a change of regime
        (10.0, {"scope_score": 0.2}, "pending", "EscalateToHuman"),
        (10.0, {"reversibility_score": 0.05}, "refused", "Blocked"),
    ],
)
def test_the_decision_sets_the_state_and_what_is_held(
    ledger: Ledger, cost: float, scores: dict[str, float], state: str, decision: str
) -> None:
    admission = ledger.admit("team", act(**scores), cost)
    assert admission.state == state
    assert admission.certificate.decision.partition(" ")[0] == decision
    held = state != "refused"
    snap = ledger.account("team")
    assert (snap.reserved, snap.actions_in_window, snap.pending) == (cost if held else 0.0, int(held), int(state == "pending"))
    assert kinds(ledger) == [state]
    assert ledger.admission(admission.id).state == state


def test_certification_sees_spent_open_reservations_and_the_window(ledger: Ledger) -> None:
    first = ledger.admit("team", act("a"), 40.0)
    second = ledger.admit("team", act("b"), 10.0)
    assert (second.certificate.margins["budget"], second.certificate.margins["rate_limit"]) == (0.5, 0.8)
    first.settle(20.0)
    third = ledger.admit("team", act("c"), 10.0)
    assert third.certificate.margins["budget"] == 1.0 - 40.0 / 100.0  # 20 spent + 10 held + 10
    assert third.certificate.margins["rate_limit"] == 1.0 - 3.0 / 10.0
    assert replay(ledger, "team") == 3


def test_settle_and_release_close_the_reservation_once(ledger: Ledger) -> None:
    settled = ledger.admit("team", act("a"), 10.0)
    settled.settle(7.5)
    released = ledger.admit("team", act("b"), 10.0)
    released.release()
    released.release()  # releasing twice changes nothing
    snap = ledger.account("team")
    assert (snap.spent, snap.reserved, snap.actions_in_window) == (7.5, 0.0, 2)  # both still count
    before = list(ledger.export_lines())
    with pytest.raises(AlreadySettled):
        settled.settle(1.0)
    with pytest.raises(AlreadySettled):
        settled.release()
    with pytest.raises(InvalidTransition, match="released"):
        released.settle(1.0)
    assert list(ledger.export_lines()) == before
    assert (settled.state, settled.charged, released.state, released.charged) == ("settled", 7.5, "released", 0.0)


@pytest.mark.parametrize(
    ("close", "state"),
    [
        (lambda ledger, admission: ledger.deny(admission.id, "alice"), "denied"),
        (lambda ledger, admission: admission.release(), "withdrawn"),
        (None, "expired"),
    ],
    ids=["denied", "withdrawn", "expired"],
)
def test_a_worker_withdrawing_after_the_escalation_closed_changes_nothing(
    ledger: Ledger, clock: Clock, close: Callable[[Ledger, Admission], object] | None, state: str
) -> None:
    """A worker gives up waiting for a person and withdraws just as the person denies (or the
    lease expires): nothing is held either way, so the second to come changes nothing."""
    pending = ledger.admit("team", act("p", scope_score=0.2), 10.0, lease_seconds=5.0)
    refused = ledger.admit("team", act("r", scope_score=0.05), 10.0)
    assert (pending.state, refused.state) == ("pending", "refused")
    stale = ledger.admission(pending.id)  # the worker's copy, still "pending"
    if close is None:
        clock.advance(seconds=6.0)
        ledger.expire_leases("team")
    else:
        close(ledger, ledger.admission(pending.id))
    before = list(ledger.export_lines())
    stale.release()
    refused.release()
    assert list(ledger.export_lines()) == before
    assert (stale.state, refused.state) == (state, "refused")
    assert ledger.account("team").reserved == 0.0


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    ("cost", "inside", "raises", "state", "spent"),
    [
        (10.0, None, False, "settled", 10.0),  # settles at the reserved cost
        (10.0, lambda a: a.settle(4.0), False, "settled", 4.0),
        (10.0, None, True, "released", 0.0),
        (95.0, None, False, "pending", 0.0),  # a pending admission is left as it is
        (95.0, None, True, "pending", 0.0),
    ],
)
def test_with_block_settles_on_normal_exit_and_releases_on_an_exception(
    ledger: Ledger, cost: float, inside: Callable[[Any], None] | None, raises: bool, state: str, spent: float
) -> None:
    with pytest.raises(Boom) if raises else _nothing():
        with ledger.admit("team", act(), cost) as admission:
            if inside is not None:
                inside(admission)
            if raises:
                raise Boom
    assert admission.state == ledger.admission(admission.id).state == state
    assert ledger.account("team").spent == spent


class _nothing:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


def test_passed_leases_are_closed_by_the_next_operation(ledger: Ledger, clock: Clock) -> None:
    worker = ledger.admit("team", act("a"), 10.0, lease_seconds=10.0)
    clock.advance(ns=1)
    escalation = ledger.admit("team", act("b", scope_score=0.2), 10.0, lease_seconds=10.0)
    clock.advance(10.0)  # exactly at the second lease's end: both passed
    assert ledger.account("team").reserved == 20.0  # a read closes nothing
    ledger.admit("team", act("c"), 1.0)
    assert (ledger.admission(worker.id).state, ledger.admission(escalation.id).state) == ("released", "expired")
    assert kinds(ledger) == ["admitted", "pending", "released", "expired", "admitted"]
    assert [r["reason"] for r in records(ledger, "team")[2:4]] == ["lease expired", "lease expired"]
    snap = ledger.account("team")
    assert (snap.reserved, snap.actions_in_window) == (1.0, 2)  # the expired escalation no longer counts
    assert replay(ledger, "team") == 3


@pytest.mark.parametrize("released_first", [True, False])
def test_a_settlement_after_the_lease_still_charges_and_is_late(
    ledger: Ledger, clock: Clock, released_first: bool
) -> None:
    admission = ledger.admit("team", act(), 10.0, lease_seconds=5.0)
    clock.advance(6.0)
    if released_first:
        assert ledger.expire_leases() == 1
    admission.settle(8.0)
    last = records(ledger, "team")[-1]
    assert (last["kind"], last["amount"], last["late"]) == ("settled", 8.0, True)
    assert ledger.account("team").spent == 8.0
    with pytest.raises(AlreadySettled):
        admission.settle(9.0)
    assert ledger.verify().ok


def test_an_escalation_approved_holds_its_reservation(ledger: Ledger, clock: Clock) -> None:
    pending = ledger.admit("team", act(scope_score=0.2), 30.0)
    [listed] = ledger.pending()
    assert listed.id == pending.id and isinstance(listed.certificate, StoredCertificate)
    for field in ("certificate_id", "decided_at", "decision", "zone", "margins", "drift_budget", "deterministic_hash"):
        assert getattr(listed.certificate, field) == getattr(pending.certificate, field)
    clock.advance(25.0)
    approved = ledger.approve(pending.id, "alice")
    assert (approved.state, approved.decided_by, ledger.account("team").reserved) == ("admitted", "alice", 30.0)
    clock.advance(25.0)  # the lease starts again at the approval
    ledger.expire_leases()
    pending.settle(30.0)
    assert kinds(ledger) == ["pending", "approved", "settled"]
    assert records(ledger, "team")[1]["actor"] == "alice"
    assert ledger.pending() == []
    with pytest.raises(InvalidTransition):
        ledger.approve(pending.id, "bob")


def test_an_escalation_denied_or_expired_frees_its_reservation_and_its_count(ledger: Ledger, clock: Clock) -> None:
    denied = ledger.admit("team", act("a", scope_score=0.2), 30.0)
    expired = ledger.admit("team", act("b", scope_score=0.2), 30.0, lease_seconds=1.0)
    assert ledger.deny(denied.id, "bob").state == "denied"
    clock.advance(1.0)
    with pytest.raises(InvalidTransition, match="expired"):
        ledger.approve(expired.id, "alice")
    assert expired.wait(timeout=0) == "expired"
    snap = ledger.account("team")
    assert (snap.reserved, snap.actions_in_window, snap.pending) == (0.0, 0, 0)
    assert kinds(ledger) == ["pending", "pending", "denied", "expired"]
    assert records(ledger, "team")[2]["actor"] == "bob"


def test_wait_returns_when_a_person_decides(ledger: Ledger) -> None:
    pending = ledger.admit("team", act(scope_score=0.2), 10.0)
    assert pending.wait(timeout=0.01) == "pending"
    timer = threading.Timer(0.1, ledger.approve, (pending.id, "alice"))
    timer.start()
    try:
        assert pending.wait(timeout=30) == "admitted"
    finally:
        timer.join()
    assert pending.state == "admitted" and pending.decided_by == "alice"


def test_the_window_slides_and_an_action_window_seconds_old_no_longer_counts(ledger: Ledger, clock: Clock) -> None:
    ledger.admit("team", act("a"), 1.0)
    clock.advance(30.0)
    ledger.admit("team", act("b"), 1.0)
    clock.advance(30.0, ns=-1)
    assert ledger.account("team").actions_in_window == 2
    clock.advance(ns=1)  # "a" is now exactly 60 s old
    assert ledger.account("team").actions_in_window == 1
    third = ledger.admit("team", act("c"), 1.0)
    assert third.certificate.margins["rate_limit"] == 1.0 - 2.0 / 10.0
    assert replay(ledger, "team") == 3


def in_window_by_the_chain(ledger: Ledger, account: str, now_ns: int) -> int:
    """The actions counted at `now_ns`, recounted from the account's chain alone."""
    window = round(ledger.account(account).window_seconds * 1_000_000_000)
    counted: dict[str, int] = {}
    for body in records(ledger, account):
        if body["kind"] in ("admitted", "pending"):
            counted[body["admission"]] = body["created_ns"]
        elif body["kind"] in ("denied", "expired"):
            del counted[body["admission"]]
    return sum(created > now_ns - window for created in counted.values())


def test_the_window_count_follows_clocks_that_disagree(ledger: Ledger, clock: Clock) -> None:
    """Workers whose clocks read behind the last operation's, escalations that stop counting and
    a window that empties: every count read matches a recount of the chain, and every decision
    replays."""
    ledger.open_account("busy", 1e6, 1e6, 10.0)
    moves = [0.0, 3.0, 4.0, -5.0, 2.0, 9.0, -8.0, 12.0, 0.0, -1.0, 25.0, -15.0, 7.0, 0.5, -0.5, 40.0, -39.0]
    for i, seconds in enumerate(moves):
        clock.advance(seconds)
        if i % 5 == 4:
            escalation = ledger.admit("busy", act(f"e{i}", scope_score=0.2), 1.0, lease_seconds=3.0)
            if i % 10 == 4:
                ledger.deny(escalation.id, "bob")
        else:
            admission = ledger.admit("busy", act(f"a{i}"), 1.0)
            if i % 3 == 0:
                admission.settle(0.5)
        assert ledger.account("busy").actions_in_window == in_window_by_the_chain(ledger, "busy", clock.now_ns)
    assert {"denied", "expired", "settled"} <= {r["kind"] for r in records(ledger, "busy")}
    assert replay(ledger, "busy") == len(moves)


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda lg: lg.admit("nobody", act(), 1.0), UnknownAccount, "nobody"),
        (lambda lg: lg.admit("team", act(), -1.0), InvalidCost, "-1.0"),
        (lambda lg: lg.admit("team", act(), NAN), InvalidCost, "nan"),
        (lambda lg: lg.admit("team", act(), INF), InvalidCost, "inf"),
        (lambda lg: lg.admit("team", act(), "5"), InvalidCost, "'5'"),
        (lambda lg: lg.admit("team", "act-1", 1.0), InvalidAction, "SimpleAction"),
        (lambda lg: lg.admit("team", SimpleAction("a\0b", "agent"), 1.0), InvalidAction, "action_id .* NUL"),
        (lambda lg: lg.open_account("te\0am", 1.0, 10.0, 60.0), InvalidInput, "NUL"),
        (lambda lg: lg.admit("te\udc80am", act(), 1.0), InvalidInput, "surrogate"),
        (
            lambda lg: lg.admit("team", act(reversability_score=0.1), 1.0),
            InvalidAction,
            "'reversability_score'.*scope_score, reversibility_score, sensitivity_score",
        ),
        (lambda lg: lg.admit("team", act(current_spend=0.0), 1.0), InvalidAction, "current_spend"),
        (lambda lg: lg.admit("team", act(scope_score=NAN), 1.0), InvalidAction, "not finite"),
        (lambda lg: lg.admit("team", act(), 1.0, config=object()), InvalidConfig, "CertifierConfig"),
        (lambda lg: lg.admit("team", act(), 1.0, config=CertifierConfig(safe_threshold=NAN)), InvalidConfig, "safe"),
        (lambda lg: lg.admit("team", act(), 1.0, lease_seconds=0), InvalidInput, "lease_seconds"),
        (lambda lg: lg.open_account("team", 100.0, 12.0, 60.0), AccountConflict, "team"),
        (lambda lg: lg.open_account("new", -1.0, 10.0, 60.0), InvalidInput, "budget_limit"),
        (lambda lg: lg.open_account("new", 1.0, 10.0, INF), InvalidInput, "window_seconds"),
        (lambda lg: lg.open_account("new", 1.0, 10.0, 1e10), InvalidInput, "window_seconds .* is longer"),
        (lambda lg: lg.approve("adm-nope", "alice"), UnknownAdmission, "adm-nope"),
        (lambda lg: lg.deny(lg.pending()[0].id, ""), InvalidInput, "name"),
        (lambda lg: lg.approve(lg.admission(lg.pending()[0].id).id, None), InvalidInput, "name"),
    ],
)
def test_bad_input_raises_before_anything_is_written(
    ledger: Ledger, call: Callable[[Ledger], object], error: type[LedgerError], message: str
) -> None:
    ledger.admit("team", act("held"), 5.0)
    ledger.admit("team", act("escalated", scope_score=0.2), 5.0)
    before = (list(ledger.export_lines()), ledger.accounts())
    with pytest.raises(error, match=message):
        call(ledger)
    assert (list(ledger.export_lines()), ledger.accounts()) == before


def test_a_closed_ledger_refuses_every_operation(ledger_target: str) -> None:
    ledger = Ledger.connect(ledger_target)
    ledger.open_account("team", 100.0, 10.0, 60.0)
    admission = ledger.admit("team", SimpleAction("a", "b", [StateDelta("scope_score", 1.0, 0.9)]), 1.0)
    ledger.close()
    for call in (
        lambda: ledger.admit("team", act(), 1.0),
        lambda: ledger.account("team"),
        lambda: ledger.pending(),
        lambda: ledger.verify(),
        lambda: admission.settle(1.0),
    ):
        with pytest.raises(LedgerClosed):
            call()
    with Ledger.connect(ledger_target) as reopened:
        assert reopened.admission(admission.id).state == "admitted"
