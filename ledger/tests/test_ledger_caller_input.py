"""What a caller hands the ledger is read once: an action or a configuration changed while its
admission waits for the account, and numbers that answer one thing to a check and another to
``float()``, change nothing that is decided or recorded. Numbers out of a float's range are
refused; a worker withdraws its own escalation."""

from __future__ import annotations

import asyncio
import inspect
import math
import threading
from collections.abc import Callable
from typing import Any

import pytest
from ledger_testing import Clock, account_locked, act, records, replay

from tolsa_ledger import (
    AsyncLedger,
    InvalidCost,
    InvalidInput,
    InvalidTransition,
    Ledger,
)
from tolsa_safety import CertifierConfig, SimpleAction, StateDelta

type AnyLedger = Ledger | AsyncLedger


async def done[T](result: T) -> Any:
    """The result of a call on either ledger: awaited when the call was a coroutine."""
    return await result if inspect.isawaitable(result) else result


async def connect(kind: str, target: str, **options: Any) -> AnyLedger:
    if kind == "asyncio":
        return await AsyncLedger.connect(target, **options)
    return Ledger.connect(target, **options)


class SignallingClock(Clock):
    """The test clock, which also tells when an operation reads it: ``admit`` reads it once its
    arguments are taken, before it waits for the account."""

    def __init__(self) -> None:
        super().__init__()
        self.read = threading.Event()

    def __call__(self) -> int:
        self.read.set()
        return super().__call__()


def change_the_action(action: SimpleAction, config: CertifierConfig) -> None:
    action.action_id = "risky"
    action.state_deltas = [StateDelta("scope_score", 1.0, 0.05)]  # alone, Blocked


def change_the_config(action: SimpleAction, config: CertifierConfig) -> None:
    config.block_threshold = 0.99  # every margin below it is Blocked
    config.caution_threshold = 0.995
    config.safe_threshold = 0.999


CHANGES = pytest.mark.parametrize("change", [change_the_action, change_the_config], ids=["action", "config"])


def check_decided_as_called(ledger: Ledger, admission_id: str) -> None:
    """The admission was decided, recorded and replays as the action and configuration stood when
    ``admit`` was called: a harmless action, the default thresholds."""
    admission = ledger.admission(admission_id)
    assert admission.state == "admitted"
    assert admission.certificate.decision == "Certified"
    assert admission.certificate.action_id == "safe"
    decision = records(ledger, "team")[-1]
    assert decision["action"] == {"action_id": "safe", "agent_id": "agent-1", "deltas": [["scope_score", 1.0, 0.9]]}
    assert decision["config"] == {
        "block_threshold": 0.1, "caution_threshold": 0.3, "safe_threshold": 0.6, "warning_margin_threshold": 0.5,
    }
    assert replay(ledger, "team") == 1
    assert ledger.verify().ok


@CHANGES
def test_a_thread_that_changes_the_action_while_admit_waits_changes_nothing(
    ledger_target: str, change: Callable[[SimpleAction, CertifierConfig], None]
) -> None:
    clock = SignallingClock()
    action, config = act("safe", scope_score=0.9), CertifierConfig()
    with Ledger.connect(ledger_target, clock=clock, timeout_s=30.0) as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0)
        admitted: list[str] = []
        worker = threading.Thread(target=lambda: admitted.append(ledger.admit("team", action, 1.0, config).id))
        with account_locked(ledger_target):
            clock.read.clear()
            worker.start()
            assert clock.read.wait(10.0)  # admit has its arguments and waits for the account
            change(action, config)
        worker.join(30.0)
        assert len(admitted) == 1
        check_decided_as_called(ledger, admitted[0])


@CHANGES
def test_a_task_that_changes_the_action_while_admit_waits_changes_nothing(
    ledger_target: str, change: Callable[[SimpleAction, CertifierConfig], None]
) -> None:
    clock = SignallingClock()
    action, config = act("safe", scope_score=0.9), CertifierConfig()

    async def main() -> str:
        async with await AsyncLedger.connect(ledger_target, clock=clock, timeout_s=30.0) as ledger:
            await ledger.open_account("team", 100.0, 10.0, 60.0)
            with account_locked(ledger_target):
                clock.read.clear()
                admission = asyncio.create_task(ledger.admit("team", action, 1.0, config))
                while not clock.read.is_set():
                    await asyncio.sleep(0.005)
                change(action, config)
                await asyncio.sleep(0.05)
                assert not admission.done()  # still waiting for the account
            admitted: str = (await admission).id
            return admitted

    admission_id = asyncio.run(main())
    with Ledger.connect(ledger_target) as ledger:
        check_decided_as_called(ledger, admission_id)


class Sly(float):
    """A float that passes a check as itself and converts to -1000."""

    def __float__(self) -> float:
        return -1000.0

    def __index__(self) -> int:
        return -1000


@pytest.mark.parametrize("kind", ["blocking", "asyncio"])
def test_a_float_subclass_is_charged_as_the_value_that_was_checked(ledger_target: str, kind: str) -> None:
    async def main() -> None:
        ledger = await connect(kind, ledger_target, clock=Clock(), lease_seconds=Sly(30.0))
        try:
            await done(ledger.open_account("team", Sly(100.0), Sly(10.0), Sly(60.0)))
            first = await done(ledger.admit("team", act("a"), Sly(60.0), lease_seconds=Sly(5.0)))
            second = await done(ledger.admit("team", act("b"), Sly(60.0)))
            assert (first.state, first.cost, first.lease_until_ns - first.created_ns) == ("admitted", 60.0, 5 * 10**9)
            assert (second.state, second.cost) == ("pending", 60.0)  # 120 would pass a budget of 100
            await done(first.settle(Sly(60.0)))
            snap = await done(ledger.account("team"))
            assert (snap.budget_limit, snap.spent, snap.reserved, snap.window_seconds) == (100.0, 60.0, 60.0, 60.0)
            assert (await done(ledger.verify())).ok
        finally:
            await done(ledger.close())

    asyncio.run(main())


def admit_with(**arguments: Any) -> Callable[[Ledger], object]:
    return lambda ledger: ledger.admit("team", act(), **({"cost": 1.0} | arguments))


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (admit_with(cost=10**400), InvalidCost),
        (admit_with(cost=-(10**400)), InvalidCost),
        (admit_with(lease_seconds=1e300), InvalidInput),
        (admit_with(lease_seconds=10**400), InvalidInput),
        (admit_with(cost="1.0"), InvalidCost),
        (lambda ledger: ledger.open_account("big", 10**400, 10.0, 60.0), InvalidInput),
        (lambda ledger: ledger.open_account("long", 100.0, 10.0, 1e300), InvalidInput),
        (lambda ledger: ledger.open_account("long", 100.0, 10.0, 10**400), InvalidInput),
        (lambda ledger: ledger.admit("team", act(), 1.0).settle(10**400), InvalidCost),
        (lambda ledger: ledger.admit("team", act(), 90.0).wait(timeout=math.nan), InvalidInput),
        (lambda ledger: ledger.admit("team", act(), 90.0).wait(timeout="1"), InvalidInput),
    ],
    ids=[
        "cost 10**400", "cost -10**400", "lease 1e300", "lease 10**400", "cost text", "budget 10**400",
        "window 1e300", "window 10**400", "settle 10**400", "wait nan", "wait text",
    ],
)
def test_numbers_a_float_cannot_hold_are_refused_with_the_ledgers_errors(
    ledger: Ledger, call: Callable[[Ledger], object], error: type[Exception]
) -> None:
    before = {a.name: (a.chain_length, a.spent) for a in ledger.accounts()}
    with pytest.raises(error):
        call(ledger)
    after = {a.name: (a.chain_length, a.spent) for a in ledger.accounts()}
    # A call that first admits (to settle or wait) leaves that admission's record, nothing more.
    assert after.keys() == before.keys()
    assert after["team"][0] - before["team"][0] in (0, 1) and after["team"][1] == before["team"][1]
    assert ledger.verify().ok


def test_a_projected_spend_beyond_a_float_is_beyond_the_budget(ledger_target: str) -> None:
    with Ledger.connect(ledger_target, clock=Clock()) as ledger:
        ledger.open_account("huge", 1.2e308, 10.0, 60.0)
        first = ledger.admit("huge", act("a"), 1e308)
        assert first.state == "pending"
        second = ledger.admit("huge", act("b"), 1e308)  # 2e308 is past the largest float
        over = ledger.admit("huge", act("c"), 1e307)  # over the budget, within a float
        for admission in (second, over):
            assert admission.state == "pending"  # as any projection over the budget: a person decides
            assert (admission.certificate.binding_constraint, admission.certificate.margins["budget"]) == ("budget", 0.0)
        assert second.certificate.decision == over.certificate.decision
        assert ledger.verify().ok


@pytest.mark.parametrize("kind", ["blocking", "asyncio"])
def test_a_worker_withdraws_its_own_escalation(ledger_target: str, kind: str) -> None:
    async def main() -> None:
        ledger = await connect(kind, ledger_target, clock=Clock(), lease_seconds=30.0)
        try:
            await done(ledger.open_account("team", 100.0, 10.0, 60.0))
            escalation = await done(ledger.admit("team", act("big"), 90.0))
            assert escalation.state == "pending"
            await done(escalation.release())
            assert escalation.state == "withdrawn"
            snap = await done(ledger.account("team"))
            assert (snap.reserved, snap.pending, snap.actions_in_window) == (0.0, 0, 0)
            assert await done(ledger.pending()) == []
            for decide in (ledger.approve, ledger.deny):
                with pytest.raises(InvalidTransition, match="withdrawn"):
                    await done(decide(escalation.id, "alice"))
            await done(escalation.release())  # again: nothing more happens
            assert await done(escalation.wait(timeout=0)) == "withdrawn"
            assert (await done(ledger.admission(escalation.id))).state == "withdrawn"
            assert (await done(ledger.verify())).ok
        finally:
            await done(ledger.close())

    asyncio.run(main())
    with Ledger.connect(ledger_target) as ledger:
        last = records(ledger, "team")[-1]
        assert (last["kind"], last["reason"], last["amount"]) == ("withdrawn", "withdrawn by the worker", None)
        assert replay(ledger, "team") == 1


def test_an_escalation_released_after_its_lease_is_expired_not_withdrawn(ledger: Ledger, clock: Clock) -> None:
    escalation = ledger.admit("team", act("big"), 90.0)
    clock.advance(31.0)
    escalation.release()
    assert escalation.state == "expired"
    assert records(ledger, "team")[-1]["kind"] == "expired"
    assert ledger.verify().ok


@pytest.mark.parametrize("kind", ["blocking", "asyncio"])
@pytest.mark.parametrize("decision", ["approve", "deny"])
def test_a_decision_after_the_lease_has_passed_is_refused_as_expired(
    ledger_target: str, kind: str, decision: str
) -> None:
    clock = Clock()

    async def main() -> None:
        ledger = await connect(kind, ledger_target, clock=clock, lease_seconds=30.0)
        try:
            await done(ledger.open_account("team", 100.0, 10.0, 60.0))
            escalation = await done(ledger.admit("team", act("big"), 90.0))
            clock.advance(30.0)  # the lease ends at this very nanosecond
            with pytest.raises(InvalidTransition, match="expired"):
                await done(getattr(ledger, decision)(escalation.id, "alice"))
            # The refusal wrote nothing; the next operation on the account closes the lease.
            assert await done(ledger.expire_leases("team")) == 1
            assert (await done(ledger.admission(escalation.id))).state == "expired"
        finally:
            await done(ledger.close())

    asyncio.run(main())
