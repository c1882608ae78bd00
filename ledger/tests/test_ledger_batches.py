"""Operations of one process combined into batches: each operation decided as it would be alone,
against what the operations before it in the batch left; one operation's refusal never fails the
others; a failed write fails the whole batch and leaves nothing; a cancelled task's queued
operation is never done; and a fleet of tasks, threads and processes on one account replays
exactly with no overspend."""

from __future__ import annotations

import asyncio
import multiprocessing
import random
import threading
import time
from collections.abc import Callable
from contextlib import suppress
from typing import Any

import pytest
from ledger_fleet_worker import admit_settle_release
from ledger_testing import Clock, StoreSQL, account_locked, act, records, replay

from tolsa_ledger import AsyncLedger, InvalidTransition, Ledger, StoreError, UnknownAdmission

QUEUED = 40


def queued_operations(ledger: Ledger, settled_id: str, pending_id: str) -> list[Callable[[], Any]]:
    """What the callers ask for at once: admissions of growing cost (the later ones meet a budget
    the earlier ones used up), two refusals, a settlement and an approval."""
    calls: list[Callable[[], Any]] = [
        (lambda n=n: ledger.admit("team", act(f"q{n}"), 2.0 + n / 10)) for n in range(QUEUED)
    ]
    calls[5] = lambda: ledger.approve(settled_id, "alice")  # not pending: refused
    calls[9] = lambda: ledger.deny("adm-nowhere", "alice")  # no such admission
    calls[13] = lambda: ledger.approve(pending_id, "alice")
    return calls


@pytest.mark.parametrize("kind", ["threads", "tasks"])
def test_operations_queued_behind_a_held_account_are_decided_in_one_batch(ledger_target: str, kind: str) -> None:
    clock = Clock()
    with Ledger.connect(ledger_target, clock=clock, timeout_s=30.0) as ledger:
        ledger.open_account("team", 60.0, 100.0, 60.0)
        first = ledger.admit("team", act("first"), 1.0)
        first.settle(1.0)
        pending = ledger.admit("team", act("risky", scope_score=0.2), 1.0)
        assert pending.state == "pending"
        calls = queued_operations(ledger, first.id, pending.id)
        if kind == "threads":
            outcomes = run_in_threads(ledger_target, calls)
            sizes = ledger.batch_sizes
        else:
            outcomes, sizes = run_in_tasks(ledger_target, clock)
        errors = {n: type(value) for n, (ok, value) in enumerate(outcomes) if not ok}
        assert errors == {5: InvalidTransition, 9: UnknownAdmission}
        assert max(sizes) > QUEUED // 2, sizes  # the queued operations went to the store together
        states = [value.state for n, (ok, value) in enumerate(outcomes) if ok and n != 13]
        # Early admissions fit the budget; once spent and reservations near it, a person decides.
        assert states[0] == "admitted" and "pending" in states
        assert outcomes[13][1].state == "admitted"
        assert replay(ledger, "team") == 2 + QUEUED - 3
        report = ledger.verify()
        assert report.ok, report


def run_in_threads(target: str, calls: list[Callable[[], Any]]) -> list[tuple[bool, Any]]:
    outcomes: list[tuple[bool, Any]] = [(False, None)] * len(calls)

    def call(number: int) -> None:
        try:
            outcomes[number] = (True, calls[number]())
        except Exception as err:
            outcomes[number] = (False, err)

    threads = [threading.Thread(target=call, args=(n,)) for n in range(len(calls))]
    with account_locked(target):
        for thread in threads:
            thread.start()
            time.sleep(0.002)  # arrival order: the batch decides in it
        time.sleep(0.2)
    for thread in threads:
        thread.join(30.0)
    return outcomes


def run_in_tasks(target: str, clock: Clock) -> tuple[list[tuple[bool, Any]], dict[int, int]]:
    async def main() -> tuple[list[tuple[bool, Any]], dict[int, int]]:
        async with await AsyncLedger.connect(target, clock=clock, timeout_s=30.0) as ledger:
            (pending,) = await ledger.pending("team")
            settled = next(r["admission"] for r in records_of(target) if r["kind"] == "settled")
            calls: list[Callable[[], Any]] = [
                (lambda n=n: ledger.admit("team", act(f"q{n}"), 2.0 + n / 10)) for n in range(QUEUED)
            ]
            calls[5] = lambda: ledger.approve(settled, "alice")
            calls[9] = lambda: ledger.deny("adm-nowhere", "alice")
            calls[13] = lambda: ledger.approve(pending.id, "alice")
            with account_locked(target):
                tasks = [asyncio.create_task(call()) for call in calls]
                await asyncio.sleep(0.2)
            done = await asyncio.gather(*tasks, return_exceptions=True)
            return [(not isinstance(v, BaseException), v) for v in done], ledger.batch_sizes

    return asyncio.run(main())


def records_of(target: str) -> list[dict[str, Any]]:
    with Ledger.connect(target) as ledger:
        return records(ledger, "team")


def test_a_write_the_store_refuses_fails_the_whole_batch_and_leaves_nothing(
    ledger: Ledger, ledger_target: str, store_sql: StoreSQL
) -> None:
    if ledger_target.startswith("postgresql://"):
        pytest.skip("SQLite only: the fault is injected with an SQLite trigger")
    before = ledger.account("team").chain_length
    store_sql(
        "CREATE TRIGGER fault BEFORE INSERT ON events WHEN NEW.body LIKE '%\"action_id\":\"poison\"%' "
        "BEGIN SELECT RAISE(ABORT, 'disk gone'); END"
    )
    calls: list[Callable[[], Any]] = [(lambda n=n: ledger.admit("team", act(f"ok{n}"), 1.0)) for n in range(9)]
    calls.insert(4, lambda: ledger.admit("team", act("poison"), 1.0))
    outcomes = run_in_threads(ledger_target, calls)
    store_sql("DROP TRIGGER fault")
    batched = [value for ok, value in outcomes[1:]]  # the first drove a batch of its own, alone
    assert all(isinstance(value, StoreError) and "disk gone" in str(value) for value in batched)
    assert ledger.account("team").chain_length == before + outcomes[0][0]
    assert ledger.account("team").reserved == (1.0 if outcomes[0][0] else 0.0)
    assert ledger.verify().ok


def test_a_task_cancelled_while_its_operation_is_queued_never_sees_it_done(ledger_target: str) -> None:
    async def main() -> None:
        async with await AsyncLedger.connect(ledger_target, timeout_s=30.0) as ledger:
            await ledger.open_account("team", 100.0, 10.0, 60.0)
            with account_locked(ledger_target):
                driving = asyncio.create_task(ledger.admit("team", act("kept"), 1.0))
                await asyncio.sleep(0.05)  # its batch is at the store, waiting for the lock
                queued = asyncio.create_task(ledger.admit("team", act("cancelled"), 1.0))
                await asyncio.sleep(0.05)
                queued.cancel()
                with suppress(asyncio.CancelledError):
                    await queued
            assert (await driving).state == "admitted"
            await ledger.admit("team", act("after"), 1.0)  # a batch after the cancelled one's turn
            assert [r["action"]["action_id"] for r in records_of(ledger_target) if "action" in r] == ["kept", "after"]

    asyncio.run(main())


TASKS = 256
PROCESSES = 4


def test_tasks_threads_and_processes_on_one_account_replay_exactly(ledger_target: str) -> None:
    """256 tasks of one AsyncLedger, a person approving from a thread of another ledger, and four
    worker processes, all on one account at once: every decision replays through one adapter,
    and nothing is overspent at any record."""
    target = ledger_target
    with Ledger.connect(target) as ledger:
        ledger.open_account("fleet", 900.0, 1e6, 3600.0)
    spawn = multiprocessing.get_context("spawn")
    workers = [
        spawn.Process(target=admit_settle_release, args=(target, "fleet", 100 + seed, 60, 0.5, 60))
        for seed in range(PROCESSES)
    ]
    stop = threading.Event()

    def person() -> None:
        with Ledger.connect(target) as ledger:
            while not stop.is_set():
                for number, admission in enumerate(ledger.pending("fleet")):
                    with suppress(InvalidTransition, UnknownAdmission):
                        (ledger.approve if number % 2 else ledger.deny)(admission.id, "alice")
                time.sleep(0.01)

    async def task(ledger: AsyncLedger, number: int, rng: random.Random) -> str:
        await asyncio.sleep(rng.random() * 0.5)
        cost = rng.uniform(0.5, 6.0)
        scores = {"scope_score": 0.2} if number % 7 == 0 else {}
        admission = await ledger.admit("fleet", act(f"t{number}", **scores), cost)
        if admission.state == "pending":
            await admission.wait(timeout=2.0)
        if admission.state == "admitted":
            if number % 3:
                await admission.settle(cost * rng.random())
            else:
                await admission.release()
        elif admission.state == "pending":
            await admission.release()  # withdrawn: nobody decided in time
        return admission.state

    async def tasks() -> tuple[list[str], dict[int, int]]:
        rng = random.Random(24)
        async with await AsyncLedger.connect(target, timeout_s=60.0) as ledger:
            states = await asyncio.gather(*(task(ledger, n, rng) for n in range(TASKS)))
            return states, ledger.batch_sizes

    approver = threading.Thread(target=person)
    approver.start()
    for worker in workers:
        worker.start()
    try:
        states, sizes = asyncio.run(tasks())
    finally:
        for worker in workers:
            worker.join(timeout=120)
        stop.set()
        approver.join(30.0)
    assert all(worker.exitcode == 0 for worker in workers)
    assert max(sizes) > 1  # the tasks' operations were combined
    assert {"settled", "released"} <= set(states)
    with Ledger.connect(target) as ledger:
        assert replay(ledger, "fleet") == TASKS + PROCESSES * 60
        snap = ledger.account("fleet")
        assert snap.spent <= snap.budget_limit
        report = ledger.verify()
        assert report.ok, report
