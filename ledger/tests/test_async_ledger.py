"""AsyncLedger on both stores: the decisions of Ledger, an event loop that never waits for the
store, chains that either ledger verifies, and a thousand tasks on one account."""

from __future__ import annotations

import asyncio
import json
import random
import time
import traceback
from collections.abc import Awaitable, Callable, Iterator
from contextlib import contextmanager, suppress
from typing import Any

import pytest
from ledger_testing import Clock, StoreSQL, account_locked, act, records, replay
from pg_cluster import PgCluster, RoundTrips, run_sql

from tolsa_ledger import AsyncAdmission, AsyncLedger, Ledger, LedgerClosed, LedgerUnavailable
from tolsa_ledger.async_ledger import ThreadedStore
from tolsa_ledger.backend_postgres import PostgresBackend


async def team_ledger(target: str, clock: Clock | None = None, **options: Any) -> AsyncLedger:
    """A ledger with the account "team" of conftest's ``ledger``: budget 100, 10 actions a minute."""
    ledger = await AsyncLedger.connect(target, clock=clock or Clock(), lease_seconds=30.0, **options)
    await ledger.open_account("team", 100.0, 10.0, 60.0)
    return ledger


@pytest.mark.parametrize(
    ("cost", "scores", "state", "decision"),
    [
        (10.0, {}, "admitted", "Certified"),
        (10.0, {"scope_score": 0.5}, "admitted", "CertifiedWithWarning"),
        (90.0, {}, "pending", "EscalateToHuman"),
        (10.0, {"reversibility_score": 0.05}, "refused", "Blocked"),
    ],
)
def test_the_decision_sets_the_state_and_what_is_held(
    ledger_target: str, clock: Clock, cost: float, scores: dict[str, float], state: str, decision: str
) -> None:
    async def main() -> None:
        async with await team_ledger(ledger_target, clock) as ledger:
            await ledger.admit("team", act("earlier"), 5.0)
            admission = await ledger.admit("team", act(**scores), cost)
            assert admission.state == state
            assert admission.certificate.decision.partition(" ")[0] == decision
            assert admission.certificate.margins["rate_limit"] == 1.0 - 2.0 / 10.0  # sees the earlier one
            held = state != "refused"
            snap = await ledger.account("team")
            assert (snap.reserved, snap.actions_in_window, snap.pending) == (
                5.0 + (cost if held else 0.0), 1 + held, int(state == "pending")
            )
            assert (await ledger.admission(admission.id)).state == state

    asyncio.run(main())
    with Ledger.connect(ledger_target) as ledger:
        assert [r["kind"] for r in records(ledger, "team")] == ["admitted", state]
        assert replay(ledger, "team") == 2


class Boom(Exception):
    pass


async def settle_four(admission: AsyncAdmission) -> None:
    await admission.settle(4.0)


@pytest.mark.parametrize(
    ("cost", "inside", "leave_by", "state", "spent"),
    [
        (10.0, None, None, "settled", 10.0),  # settles at the reserved cost
        (10.0, settle_four, None, "settled", 4.0),
        (10.0, None, Boom, "released", 0.0),
        (10.0, None, asyncio.CancelledError, "released", 0.0),  # the task cancelled inside the block
        (95.0, None, Boom, "pending", 0.0),  # a pending admission is left as it is
    ],
)
def test_async_with_settles_on_normal_exit_and_releases_on_an_exception(
    ledger_target: str,
    cost: float,
    inside: Callable[[AsyncAdmission], Awaitable[None]] | None,
    leave_by: type[BaseException] | None,
    state: str,
    spent: float,
) -> None:
    async def main() -> None:
        async with await team_ledger(ledger_target) as ledger:
            entered = asyncio.Event()
            admissions: list[AsyncAdmission] = []

            async def worker() -> None:
                async with await ledger.admit("team", act(), cost) as admission:
                    admissions.append(admission)
                    if inside is not None:
                        await inside(admission)
                    if leave_by is Boom:
                        raise Boom
                    if leave_by is asyncio.CancelledError:
                        entered.set()
                        await asyncio.Event().wait()  # until cancelled

            task = asyncio.create_task(worker())
            if leave_by is asyncio.CancelledError:
                await entered.wait()
                task.cancel()
            with pytest.raises(leave_by) if leave_by is not None else _nothing():
                await task
            [admission] = admissions
            assert admission.state == (await ledger.admission(admission.id)).state == state
            assert (await ledger.account("team")).spent == spent

    asyncio.run(main())


@contextmanager
def _nothing() -> Iterator[None]:
    yield


@pytest.mark.parametrize("decide", ["approve", "deny"])
def test_a_waiting_task_sees_the_person_decide(ledger_target: str, decide: str) -> None:
    async def main() -> None:
        async with await team_ledger(ledger_target) as ledger:
            pending = await ledger.admit("team", act(scope_score=0.2), 30.0)
            assert await pending.wait(timeout=0.01) == "pending"
            [listed] = await ledger.pending("team")
            assert listed.id == pending.id and listed.certificate.deterministic_hash == pending.certificate.deterministic_hash

            async def person() -> AsyncAdmission:
                await asyncio.sleep(0.1)
                return await (ledger.approve if decide == "approve" else ledger.deny)(pending.id, "alice")

            state, decided = await asyncio.gather(pending.wait(timeout=30), person())
            expected = "admitted" if decide == "approve" else "denied"
            assert state == decided.state == pending.state == expected and pending.decided_by == "alice"
            snap = await ledger.account("team")
            assert (snap.reserved, snap.pending) == ((30.0, 0) if decide == "approve" else (0.0, 0))
            assert await ledger.pending() == []

    asyncio.run(main())
    with Ledger.connect(ledger_target) as ledger:
        assert [(r["kind"], r["actor"]) for r in records(ledger, "team")] == [
            ("pending", None), ("approved" if decide == "approve" else "denied", "alice")
        ]


def test_an_escalation_whose_lease_passes_while_waited_on_expires(ledger_target: str, clock: Clock) -> None:
    async def main() -> None:
        async with await team_ledger(ledger_target, clock) as ledger:
            pending = await ledger.admit("team", act(scope_score=0.2), 30.0, lease_seconds=1.0)
            clock.advance(1.0)
            assert await pending.wait(timeout=0) == "expired"
            assert (await ledger.account("team")).reserved == 0.0

    asyncio.run(main())


def test_an_operation_waiting_for_the_store_leaves_the_event_loop_running(ledger_target: str) -> None:
    # The lock is let go by this coroutine, after the admission started waiting for it: were the
    # admission waiting on the event loop's thread, that would happen only once it timed out.
    async def main() -> None:
        async with await team_ledger(ledger_target, timeout_s=30.0) as ledger:
            with account_locked(ledger_target):
                admission = asyncio.create_task(ledger.admit("team", act(), 10.0))
                for _ in range(20):
                    await asyncio.sleep(0.01)
                assert not admission.done()
            assert (await admission).state == "admitted"

    asyncio.run(main())


def test_chains_written_by_either_ledger_verify_with_the_other(
    ledger_target: str, store_sql: StoreSQL, clock: Clock
) -> None:
    async def write_async() -> None:
        async with await team_ledger(ledger_target, clock) as ledger:
            async with await ledger.admit("team", act("a"), 10.0):
                pass
            pending = await ledger.admit("team", act("b", scope_score=0.2), 20.0)
            await ledger.approve(pending.id, "alice")
            await ledger.admit("team", act("c", reversibility_score=0.05), 1.0)

    async def read_async() -> tuple[list[str], bool]:
        async with await AsyncLedger.connect(ledger_target, clock=clock) as ledger:
            assert (await ledger.verify()).ok
            await (await ledger.admission(sync_made)).release()
            return [line async for line in ledger.export_lines()], (await ledger.verify()).ok

    asyncio.run(write_async())
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        assert ledger.verify().ok
        sync_made = ledger.admit("team", act("d"), 5.0).id
    lines, ok = asyncio.run(read_async())
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        assert ok and ledger.verify().ok
        assert lines == list(ledger.export_lines())
        assert [r["kind"] for r in records(ledger, "team")] == [
            "admitted", "settled", "pending", "approved", "refused", "admitted", "released"
        ]
        assert replay(ledger, "team") == 4

    # The async check is the same check: a margin edited behind the ledger's back is named.
    [(body,)] = store_sql("SELECT body FROM events WHERE account = 'team' AND seq = 3")
    fields = json.loads(body)
    fields["certificate"]["margins"]["budget"] = 0.99
    store_sql("UPDATE events SET body = ? WHERE account = 'team' AND seq = 3", json.dumps(fields))

    async def verify_tampered() -> str:
        async with await AsyncLedger.connect(ledger_target) as ledger:
            report = await ledger.verify()
            assert not report.ok and report.failure is not None and report.failure.seq == 3
            return report.failure.reason

    assert "certificate's hash" in asyncio.run(verify_tampered())


TASKS = 1000


def test_a_thousand_tasks_on_one_account_never_overspend_and_replay_exactly(ledger_target: str) -> None:
    target = ledger_target
    if target.startswith("postgresql://"):
        # A modest pool that every task queues for; the queue is long, so the wait is too.
        target += "&pool_max_size=2&pool_timeout=300"
    randomness = random.Random(18)
    plans = [(randomness.uniform(1.0, 9.0), randomness.random()) for _ in range(TASKS)]

    async def task(ledger: AsyncLedger, number: int) -> str:
        cost, fate = plans[number]
        await asyncio.sleep(number / TASKS)  # spread the arrivals, so settlements meet admissions
        # Every tenth action is one that certification blocks.
        action = act(f"task-{number}", reversibility_score=0.05) if number % 10 == 9 else act(f"task-{number}")
        admission = await ledger.admit("fleet", action, cost)
        with suppress(Boom):
            async with admission:
                if fate < 0.3 and admission.state == "admitted":
                    await admission.settle(cost * fate)
                elif fate < 0.45:
                    raise Boom
        return admission.state

    async def main() -> list[str]:
        async with await AsyncLedger.connect(target) as ledger:
            await ledger.open_account("fleet", 2000.0, 1e9, 3600.0)  # about 5,000 asked for in all
            return await asyncio.gather(*(task(ledger, number) for number in range(TASKS)))

    outcomes = asyncio.run(main())
    # Settled and released while the budget lasted; escalated to a person once it ran low.
    assert {"settled", "released", "pending", "refused"} <= set(outcomes)
    with Ledger.connect(ledger_target) as ledger:
        snap = ledger.account("fleet")
        assert snap.spent <= snap.budget_limit and snap.pending == outcomes.count("pending")
        # Every decision replays, and at no record did spent and the admitted reservations
        # exceed the budget (the escalations' reservations wait for a person).
        assert replay(ledger, "fleet") == TASKS
        report = ledger.verify()
        assert report.ok, report


def round_trips(store: PostgresBackend, operation: Callable[[], Awaitable[object]]) -> Awaitable[int]:
    """The round trips that `operation` makes on the store's only connection."""

    async def count() -> int:
        with store._pool.connection() as conn:
            pgconn = conn.pgconn
        with RoundTrips(pgconn) as trips:
            await operation()
        return trips.count

    return count()


def test_postgres_operations_and_batches_cost_two_round_trips_and_a_read_one(pg_url: str) -> None:
    opened: list[PostgresBackend] = []

    def open_store() -> PostgresBackend:
        opened.append(PostgresBackend(pg_url, min_size=1, max_size=1))
        return opened[0]

    async def main() -> tuple[int, ...]:
        store = await ThreadedStore.open(open_store, time.time_ns)
        (backend,) = opened
        async with AsyncLedger(store) as ledger:
            await ledger.open_account("a", 100.0, 10.0, 60.0)
            for name in ("b", "c", "d"):
                await ledger.open_account(name, 1000.0, 1000.0, 60.0)
            admissions: list[AsyncAdmission] = []

            async def admit(cost: float, account: str = "a") -> None:
                admissions.append(await ledger.admit(account, act(), cost))

            admitted = await round_trips(backend, lambda: admit(5.0))
            refused = await round_trips(backend, lambda: admit(500.0))
            settled = await round_trips(backend, lambda: admissions[0].settle(4.0))
            read = await round_trips(backend, lambda: ledger.account("a"))
            # Fifty tasks at once on three accounts: one batch, one transaction.
            fifty = await round_trips(backend, lambda: asyncio.gather(*(admit(1.0, "bcd"[n % 3]) for n in range(50))))
            assert len(admissions) == 52
            return admitted, refused, settled, read, fifty

    assert asyncio.run(main()) == (2, 2, 2, 1, 2)
    assert run_sql(pg_url, "SELECT account, count(*) FROM admissions GROUP BY 1 ORDER BY 1") == [
        ("a", 2), ("b", 17), ("c", 17), ("d", 16)
    ]


async def until_available[T](call: Callable[[], Awaitable[T]]) -> T:
    for _ in range(300):
        try:
            return await call()
        except LedgerUnavailable:
            await asyncio.sleep(0.1)
    return await call()


@pytest.mark.parametrize("fault", ["lock wait", "server gone"])
def test_postgres_failures_are_unavailable_name_no_password_and_write_nothing(
    pg_cluster: PgCluster, pg_url: str, fault: str
) -> None:
    secret = "s3cret-Pa55"
    url = pg_url.replace("?", f"?password={secret}&", 1) + "&pool_timeout=2"

    async def main() -> None:
        ledger = await team_ledger(url, timeout_s=0.3)
        try:
            if fault == "lock wait":
                with account_locked(pg_url), pytest.raises(LedgerUnavailable, match="lock timeout") as failure:
                    await ledger.admit("team", act(), 5.0)
            else:
                pg_cluster.stop("immediate")
                try:
                    with pytest.raises(LedgerUnavailable) as failure:
                        await ledger.admit("team", act(), 5.0)
                finally:
                    pg_cluster.start()
            assert secret not in "".join(traceback.format_exception(failure.value))
            assert run_sql(pg_url, "SELECT count(*) FROM admissions") == [(0,)]
            # A worker that retries carries on on the same ledger, once the server answers.
            admission = await until_available(lambda: ledger.admit("team", act(), 5.0))
            assert (await ledger.account("team")).reserved == admission.cost
        finally:
            await ledger.close()
        with pytest.raises(LedgerClosed):
            await ledger.account("team")

    asyncio.run(main())
