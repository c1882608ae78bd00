"""Accounts that live for months: limits changed, budget periods, accounts closed, and what each
agent spent; every change in the account's chain, replayed by verify."""

from __future__ import annotations

import asyncio
import datetime
from typing import Any

import pytest
from ledger_testing import Clock, StoreSQL, act

from tolsa_ledger import (
    AccountClosed,
    AccountConflict,
    AgentSpend,
    AsyncLedger,
    InvalidInput,
    Ledger,
    UnknownAccount,
)
from tolsa_ledger.batching import DEFERRED, execute_batch
from tolsa_ledger.decisions import admission_plan, limits_plan
from tolsa_ledger.periods import period_start_ns
from tolsa_safety import SimpleAction, StateDelta

NS = 1_000_000_000


def utc_ns(*fields: int) -> int:
    moment = datetime.datetime(*fields, tzinfo=datetime.UTC)  # type: ignore[misc]
    return int(moment.timestamp()) * NS


def chain_kinds(ledger: Ledger, account: str) -> list[str]:
    return [event.kind for event in ledger._backend.events(account)]


def verified(ledger: Ledger) -> bool:
    report = ledger.verify()
    assert report.ok, report
    return True


@pytest.mark.parametrize(
    ("period", "moment", "start"),
    [
        ("day", (2026, 3, 14, 15, 9, 26), (2026, 3, 14)),
        ("day", (2026, 3, 14, 0, 0, 0), (2026, 3, 14)),
        ("week", (2026, 12, 16, 6, 0, 0), (2026, 12, 14)),  # a Wednesday: from Monday
        ("week", (2026, 12, 14, 0, 0, 0), (2026, 12, 14)),  # Monday's midnight starts its own week
        ("week", (2026, 12, 13, 23, 59, 59), (2026, 12, 7)),  # Sunday belongs to the week before
        ("week", (2027, 1, 1, 12, 0, 0), (2026, 12, 28)),  # a week across the new year
        ("month", (2024, 2, 29, 23, 59, 59), (2024, 2, 1)),  # a leap day
        ("month", (2026, 12, 31, 23, 59, 59), (2026, 12, 1)),
        ("month", (2027, 1, 1, 0, 0, 0), (2027, 1, 1)),
        ("month", (1969, 12, 31, 12, 0, 0), (1969, 12, 1)),  # before the epoch
    ],
)
def test_periods_are_utc_calendar_days_weeks_from_monday_and_months(
    period: Any, moment: tuple[int, ...], start: tuple[int, ...]
) -> None:
    at = utc_ns(*moment) + 123  # nanoseconds past the second stay inside the period
    assert period_start_ns(period, at) == utc_ns(*start)


def test_a_monthly_budget_counts_the_current_month_only(ledger_target: str) -> None:
    clock = Clock(utc_ns(2026, 1, 31, 23, 0, 0))
    with Ledger.connect(ledger_target, clock=clock, lease_seconds=3600.0) as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0, budget_period="month")
        ledger.admit("team", act("january"), 10.0).settle(60.0)  # it cost more than it reserved
        # Booked in January, settled in February: charged to January.
        late = ledger.admit("team", act("straddles"), 1.0)
        assert late.state == "admitted"
        too_much = ledger.admit("team", act("too-much"), 45.0)
        assert too_much.state != "admitted"
        too_much.release()
        snap = ledger.account("team")
        assert (snap.budget_period, snap.period_start_ns, snap.period_spent, snap.spent) == (
            "month", utc_ns(2026, 1, 1), 60.0, 60.0
        )
        assert snap.headroom == 100.0 - 60.0 - 1.0

        clock.now_ns = utc_ns(2026, 2, 1, 0, 0, 1)
        snap = ledger.account("team")
        assert (snap.period_start_ns, snap.period_spent, snap.spent) == (utc_ns(2026, 2, 1), 0.0, 60.0)
        february = ledger.admit("team", act("february"), 10.0)
        assert february.state == "admitted" and february.certificate.decision == "Certified"
        late.settle(1.0)
        february.settle(8.0)
        snap = ledger.account("team")
        assert (snap.period_spent, snap.spent) == (8.0, 69.0)
        assert verified(ledger)
        # A clock behind the latest period seen reads that period, not January again.
        clock.now_ns = utc_ns(2026, 1, 31, 23, 59, 0)
        assert ledger.account("team").period_spent == 8.0
        ledger.admit("team", act("behind"), 1.0).settle(1.0)
        assert verified(ledger)
    # Another process reads the same from the stored row.
    with Ledger.connect(ledger_target, clock=Clock(utc_ns(2026, 2, 3))) as reader:
        assert reader.account("team").period_spent == 8.0 and verified(reader)
        assert reader.account("team", by_agent=True).by_agent == {"agent-1": AgentSpend(8.0, 0.0)}


def test_limits_change_for_the_decisions_after_them(ledger: Ledger, clock: Clock) -> None:
    ledger.admit("team", act("a"), 10.0).settle(95.0)
    not_yet = ledger.admit("team", act("not yet"), 10.0)
    assert not_yet.state != "admitted"
    not_yet.release()
    raised = ledger.set_limits("team", budget_limit=400.0, by="ops", reason="a bigger quarter")
    assert (raised.budget_limit, raised.rate_limit, raised.window_seconds) == (400.0, 10.0, 60.0)
    assert ledger.admit("team", act("now fits"), 10.0).certificate.decision == "Certified"
    # Lowered below what is spent: allowed, and nothing more is admitted without a person.
    ledger.set_limits("team", budget_limit=50.0, rate_limit=100.0, by="ops")
    assert ledger.admit("team", act("over"), 1.0).state != "admitted"
    assert chain_kinds(ledger, "team").count("limits") == 2
    assert verified(ledger)


@pytest.mark.parametrize(
    ("arguments", "error", "words"),
    [
        ({"by": "ops"}, InvalidInput, "at least one"),
        ({"budget_limit": 0.0, "by": "ops"}, InvalidInput, "budget_limit"),
        ({"rate_limit": float("nan"), "by": "ops"}, InvalidInput, "rate_limit"),
        ({"window_seconds": 1e-12, "by": "ops"}, InvalidInput, "window_seconds"),
        ({"budget_limit": 5.0, "by": ""}, InvalidInput, "name"),
        ({"budget_limit": 5.0, "by": "ops", "reason": "x" * 5000}, InvalidInput, "reason"),
    ],
)
def test_a_bad_limits_change_is_refused_and_writes_nothing(
    ledger: Ledger, arguments: dict[str, Any], error: type[Exception], words: str
) -> None:
    before = ledger.account("team")
    with pytest.raises(error, match=words):
        ledger.set_limits("team", **arguments)
    assert ledger.account("team") == before


def test_a_window_shortened_in_a_batch_counts_the_operations_after_it_with_the_new_length(
    ledger_target: str, clock: Clock
) -> None:
    async def main() -> list[float]:
        async with await AsyncLedger.connect(ledger_target, clock=clock, lease_seconds=300.0) as ledger:
            await ledger.open_account("team", 1000.0, 10.0, 60.0)
            for i in range(4):
                await ledger.admit("team", act(f"early-{i}"), 1.0)
            clock.advance(30.0)
            # Queued together, they run as one batch: the admissions after the change see a
            # 10-second window, empty of the four made 30 seconds ago.
            _, *after = await asyncio.gather(
                ledger.set_limits("team", window_seconds=10.0, by="ops"),
                ledger.admit("team", act("late-1"), 1.0),
                ledger.admit("team", act("late-2"), 1.0),
            )
            assert (await ledger.verify()).ok
            return [admission.certificate.margins["rate_limit"] for admission in after]

    assert asyncio.run(main()) == [1.0 - 1 / 10, 1.0 - 2 / 10]


def test_an_operation_after_a_window_change_in_its_batch_is_left_for_the_next(ledger: Ledger, clock: Clock) -> None:
    change = limits_plan("team", budget_limit=None, rate_limit=None, window_seconds=5.0, by="ops", reason=None)
    other = limits_plan("other", budget_limit=50.0, rate_limit=None, window_seconds=None, by="ops", reason=None)
    ledger.open_account("other", 100.0, 10.0, 60.0)
    admit = admission_plan("team", act("after"), 1.0, None, None, 30 * NS)
    outcomes = execute_batch(ledger._backend, [change, admit, other], clock())
    assert outcomes[0] == (True, None) and outcomes[1] is DEFERRED and outcomes[2] == (True, None)
    assert ledger.account("team").window_seconds == 5.0 and ledger.account("other").budget_limit == 50.0
    assert chain_kinds(ledger, "team") == ["opened", "limits"]  # the admission wrote nothing
    assert verified(ledger)


def test_a_closed_account_admits_nothing_and_what_it_holds_runs_its_course(ledger: Ledger, clock: Clock) -> None:
    held = ledger.admit("team", act("held"), 10.0)
    waiting = ledger.admit("team", act("waiting"), 90.0)
    assert waiting.state == "pending"
    closed = ledger.close_account("team", by="ops", reason="project over")
    assert closed.closed and closed.reserved == 100.0
    length = closed.chain_length
    with pytest.raises(AccountClosed, match="closed"):
        ledger.admit("team", act("after"), 1.0)
    for refused in (
        lambda: ledger.set_limits("team", budget_limit=500.0, by="ops"),
        lambda: ledger.close_account("team", by="ops"),
        lambda: ledger.open_account("team", 100.0, 10.0, 60.0),
    ):
        with pytest.raises(AccountClosed):
            refused()
    assert ledger.account("team").chain_length == length  # none of them wrote
    held.settle(9.0)
    ledger.approve(waiting.id, by="alice").settle(80.0)
    snap = ledger.account("team")
    assert (snap.closed, snap.spent, snap.reserved) == (True, 89.0, 0.0)
    assert chain_kinds(ledger, "team") == [
        "opened", "admitted", "pending", "closed", "settled", "approved", "settled"
    ]
    assert verified(ledger)


def test_an_account_is_found_again_only_with_its_limits_and_period(ledger: Ledger) -> None:
    assert ledger.open_account("team", 100.0, 10.0, 60.0).name == "team"
    with pytest.raises(AccountConflict, match="budget_period"):
        ledger.open_account("team", 100.0, 10.0, 60.0, budget_period="week")
    with pytest.raises(InvalidInput, match="budget_period"):
        ledger.open_account("other", 100.0, 10.0, 60.0, budget_period="year")  # type: ignore[arg-type]
    with pytest.raises(UnknownAccount):
        ledger.set_limits("nobody", budget_limit=1.0, by="ops")


def test_spend_per_agent_counts_settled_and_held_costs(ledger: Ledger) -> None:
    def by(agent: str, action_id: str) -> SimpleAction:
        return SimpleAction(action_id, agent, [StateDelta("scope_score", 1.0, 1.0)])

    ledger.admit("team", by("alpha", "a1"), 10.0).settle(7.5)
    ledger.admit("team", by("alpha", "a2"), 5.0)
    ledger.admit("team", by("beta", "b1"), 4.0).settle(4.0)
    ledger.admit("team", by("gamma", "g1"), 3.0).release()
    snap = ledger.account("team", by_agent=True)
    # gamma spent nothing and holds nothing: not listed.
    assert snap.by_agent == {"alpha": AgentSpend(7.5, 5.0), "beta": AgentSpend(4.0, 0.0)}
    assert ledger.account("team").by_agent is None


@pytest.mark.parametrize(
    ("tamper", "words"),
    [
        ("UPDATE accounts SET period_spent = 1.0", "period"),
        ("UPDATE accounts SET closed = 0", "closed"),
        ("UPDATE accounts SET budget_period = 'day'", "budget period"),
        ("UPDATE accounts SET budget_limit = 1000.0", "limits"),
    ],
)
def test_verify_finds_an_account_row_that_its_chain_does_not_give(
    ledger_target: str, store_sql: StoreSQL, tamper: str, words: str
) -> None:
    clock = Clock(utc_ns(2026, 5, 20))
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0, budget_period="month")
        ledger.admit("team", act("a"), 5.0).settle(5.0)
        ledger.close_account("team", by="ops")
        assert verified(ledger)
    store_sql(tamper.replace("= 0", "= false") if "closed" in tamper and "postgres" in ledger_target else tamper)
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        report = ledger.verify()
        assert not report.ok and words in str(report)
