"""The ledger for asyncio programs: ``AsyncLedger``, whose operations are coroutines.

It makes the very decisions ``Ledger`` makes (the same plans of ``decisions.py``, combined into
batches by ``batching.py``), writes the same events and hash chains, and raises the same errors;
a chain written by either verifies with the other. Only the driving differs: the blocking store
(SQLite, or PostgreSQL with its pool) runs on a thread of the ledger's own, one call at a time,
so the event loop never waits for the store; the operations that the loop's tasks start while a
batch is at the store make the next batch, read, decided and committed on that thread as one
call. Checking the chains runs on a second thread, so a long check holds neither up.

A task cancelled while it waits for an operation does not see its outcome; the operation either
did not happen or happened whole, and a reservation made that way is released by its lease.
"""

from __future__ import annotations

import asyncio
import itertools
import os
import time
from collections.abc import AsyncIterator, Callable, Iterable
from concurrent.futures import ThreadPoolExecutor
from types import TracebackType
from typing import IO, Self

from tolsa_safety import CertifierConfig, SimpleAction

from .backend import AccountRow, AdmissionRow, AdmissionState, Backend, EventRow, LockedAccount
from .chain import Certificate, ToolCall, opened_account
from .decisions import (
    AccountSnapshot,
    AdmissionStep,
    Plan,
    admission_plan,
    admission_step_plan,
    approval,
    check_same_limits,
    closing_plan,
    current_period,
    denial,
    exit_step,
    expiry_plan,
    lease_passed,
    limits_plan,
    new_account,
    release_step,
    settlement,
    snapshot,
)
from .batching import AsyncCombiner
from .driver import (
    DEFAULT_LEASE_SECONDS,
    AdmissionRecord,
    Clock,
    LedgerClock,
    found,
    head_line,
    open_backend,
    record_line,
    release_failed,
    stored,
)
from .errors import LedgerError
from .inputs import (
    Durability,
    check_admission_id,
    check_connect_options,
    check_name,
    is_postgres_target,
    wait_deadline,
)
from .periods import BudgetPeriod
from .telemetry import traced_async
from .verify import ChainHead, VerificationReport, verify_chains
from .wakeups import AsyncChanges, Reporting, Wakeups, wait_pause

_EVENTS_BATCH = 2000  # chain records fetched from the SQLite thread per hop


class ThreadedStore:
    """A blocking ``Backend`` driven from an event loop: every call runs on one thread of the
    store's own, so calls never overlap and the event loop never waits for the store. The
    operations of the loop's tasks are combined into batches (``batching.AsyncCombiner``), each
    read, decided and committed there as one call: the account locks are held by that thread
    only while it works on the batch's transaction."""

    def __init__(self, backend: Backend, executor: ThreadPoolExecutor, clock: Callable[[], int]) -> None:
        self._backend = backend
        self._executor = executor
        self._combiner = AsyncCombiner(backend, clock, self._call)

    @classmethod
    async def open(cls, opener: Callable[[], Backend], clock: Callable[[], int]) -> ThreadedStore:
        """Runs `opener` (which opens the backend) on the new store's thread; `clock` gives the
        time of each batch."""
        executor = ThreadPoolExecutor(max_workers=1, thread_name_prefix="tolsa-ledger")
        try:
            backend = await asyncio.get_running_loop().run_in_executor(executor, opener)
        except BaseException:
            executor.shutdown(wait=False)
            raise
        return cls(backend, executor, clock)

    @property
    def batch_sizes(self) -> dict[int, int]:
        """How many batches of each size ran (for the benchmark)."""
        return self._combiner.batch_sizes

    async def _call[T](self, call: Callable[[], T]) -> T:
        return await asyncio.get_running_loop().run_in_executor(self._executor, call)

    async def close(self) -> None:
        try:
            await self._call(self._backend.close)
        finally:
            self._executor.shutdown(wait=False)

    async def open_account(self, row: AccountRow, opening: EventRow) -> AccountRow:
        return await self._call(lambda: self._backend.open_account(row, opening))

    async def execute[T](self, plan: Plan[T]) -> T:
        """Runs `plan` in the next batch; its result, or the error it raised."""
        result: T = await self._combiner.execute(plan)
        return result

    async def account(self, name: str, now_ns: int) -> LockedAccount:
        return await self._call(lambda: self._backend.account(name, now_ns))

    async def agent_spend(self, account: str, since_ns: int | None) -> dict[str, float]:
        return await self._call(lambda: self._backend.agent_spend(account, since_ns))

    async def accounts(self) -> list[AccountRow]:
        return await self._call(self._backend.accounts)

    async def admission(self, admission_id: str) -> AdmissionRow | None:
        return await self._call(lambda: self._backend.admission(admission_id))

    async def pending(self, account: str | None) -> list[AdmissionRow]:
        return await self._call(lambda: self._backend.pending(account))

    async def events(self, account: str) -> AsyncIterator[EventRow]:
        chain = self._backend.events(account)  # a generator: it reads nothing until pulled
        while batch := await self._call(lambda: list(itertools.islice(chain, _EVENTS_BATCH))):
            for event in batch:
                yield event

    async def verify(self, now_ns: int, known_heads: list[ChainHead]) -> VerificationReport:
        # On a thread of its own rather than the store's: the backend's lock lets the two share
        # the connection, and the store's other calls go on between the check's pages.
        return await asyncio.to_thread(verify_chains, self._backend, now_ns, known_heads)


class AsyncAdmission(AdmissionRecord):
    """One admitted, pending or refused action and its reservation, from an ``AsyncLedger``.

    As an async context manager, with the rules of ``Admission``: leaving the block normally
    settles an admitted admission at its reserved cost unless it was settled or released inside;
    leaving it by an exception (a cancellation too) releases it. A pending or refused admission
    is left as it is.
    """

    __slots__ = ("_ledger",)

    def __init__(self, ledger: AsyncLedger, row: AdmissionRow, certificate: Certificate) -> None:
        super().__init__(row, certificate)
        self._ledger = ledger

    async def settle(self, actual_cost: float) -> None:
        """Charges `actual_cost` in place of the reservation; after the lease has passed, still
        charges it and records the settlement as late."""
        await self._step(settlement(actual_cost))

    async def release(self) -> None:
        """``Admission.release``: frees the reservation, charging nothing; a pending admission is
        withdrawn; one that holds nothing any more is left as it is."""
        await self._step(release_step)

    async def wait(self, timeout: float | None = None) -> AdmissionState:
        """Waits until a pending admission is approved, denied or expired (its lease passing)
        and returns its state; still "pending" when `timeout` seconds pass first. On PostgreSQL
        the server's report of the decision wakes it at once; on SQLite it reads the admission
        again every 50 ms."""
        deadline = wait_deadline(timeout)
        ledger = self._ledger
        with ledger._wakeups.waiting_async(self._row.id) as sleeper:  # before the first read: no report is missed
            while True:
                row = await ledger._reload(self._row.id)
                if lease_passed(row, ledger._now()):
                    await ledger.expire_leases(row.account)
                    row = await ledger._reload(self._row.id)
                self._row = row
                if row.state != "pending":
                    return row.state
                pause = wait_pause(deadline, row, ledger._now(), ledger._wakeups.listening)
                if pause is None:
                    return row.state
                await sleeper.sleep(pause)

    async def _step(self, step: AdmissionStep) -> None:
        self._row = await self._ledger._execute(admission_step_plan(self._row.account, self._row.id, step, keep=True))

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        step = exit_step(self._row, exc)
        if step is None:
            return
        if exc is None:
            await self._step(step)
            return
        try:
            await self._step(step)
        except LedgerError as err:
            release_failed(exc, self.id, err)


class AsyncLedger(LedgerClock):
    """A shared ledger of accounts, admissions and their audit chains, for asyncio programs:
    ``Ledger``'s operations as coroutines.

    One ``AsyncLedger`` belongs to the event loop that connected it; any number of its tasks may
    use it at once. On SQLite it holds one connection, on PostgreSQL a pool of them.
    """

    def __init__(self, store: ThreadedStore, *, clock: Clock = time.time_ns, lease_seconds: float = DEFAULT_LEASE_SECONDS) -> None:
        super().__init__(clock=clock, lease_seconds=lease_seconds)
        self._store = store
        backend = store._backend
        self._wakeups = Wakeups(
            (lambda wakeups: backend.listener(wakeups, in_task=True)) if isinstance(backend, Reporting) else None
        )

    @classmethod
    async def connect(
        cls,
        target: str | os.PathLike[str],
        *,
        clock: Clock = time.time_ns,
        lease_seconds: float = DEFAULT_LEASE_SECONDS,
        durability: Durability = "process-crash",
        timeout_s: float = 10.0,
        create: bool = True,
    ) -> AsyncLedger:
        """Opens the ledger at `target` with the options of ``Ledger.connect``: an SQLite file
        path, or a ``postgresql://`` URL (pool settings in its query, as for ``Ledger``)."""
        timeout = check_connect_options(lease_seconds, durability, timeout_s)
        is_postgres_target(target)  # refuses what is neither a path nor a known URL, before any thread starts
        store = await ThreadedStore.open(
            lambda: open_backend(target, durability=durability, timeout_s=timeout, create=create),
            lambda: int(clock()),
        )
        return cls(store, clock=clock, lease_seconds=lease_seconds)

    @property
    def batch_sizes(self) -> dict[int, int]:
        """How many batches of each size of operations this ledger has committed: operations that
        callers start at the same time go to the store together (see README, "Batches")."""
        return dict(self._store.batch_sizes)

    def changes(self) -> AsyncChanges:
        """A watch of the ledger's changes, for whatever follows it: ``await wait(timeout)``
        returns early on PostgreSQL when the server reports an escalation or a decision on one,
        and at the timeout on SQLite; read the ledger after each wait. Close it, or use it in a
        ``with`` block."""
        self._check_open()
        return AsyncChanges(self._wakeups)

    # -- life cycle

    async def close(self) -> None:
        if not self._closed:
            self._closed = True
            listener = self._wakeups.close()  # waiters wake, and find the ledger closed
            try:
                if listener is not None:
                    await listener.finished()
            finally:
                await self._store.close()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

    # -- accounts

    async def open_account(
        self,
        name: str,
        budget_limit: float,
        rate_limit: float,
        window_seconds: float,
        *,
        budget_period: BudgetPeriod | None = None,
    ) -> AccountSnapshot:
        """``Ledger.open_account``: creates the account, or finds it when it exists with the same
        limits and budget period."""
        self._check_open()
        asked = new_account(name, budget_limit, rate_limit, window_seconds, budget_period)
        row, opening = opened_account(asked, self._now())
        check_same_limits(await self._store.open_account(row, opening), asked)
        return await self.account(name)

    async def set_limits(
        self,
        account: str,
        *,
        budget_limit: float | None = None,
        rate_limit: float | None = None,
        window_seconds: float | None = None,
        by: str,
        reason: str | None = None,
    ) -> AccountSnapshot:
        """``Ledger.set_limits``: new limits for the decisions after it, recorded in the chain."""
        self._check_open()
        await self._execute(
            limits_plan(
                account, budget_limit=budget_limit, rate_limit=rate_limit, window_seconds=window_seconds, by=by,
                reason=reason,
            )
        )
        return await self.account(account)

    async def close_account(self, account: str, *, by: str, reason: str | None = None) -> AccountSnapshot:
        """``Ledger.close_account``: no admissions from now on, recorded in the chain."""
        self._check_open()
        await self._execute(closing_plan(account, by=by, reason=reason))
        return await self.account(account)

    async def account(self, name: str, *, by_agent: bool = False) -> AccountSnapshot:
        """``Ledger.account``: the account as it stands, each agent's part too with `by_agent`."""
        self._check_open()
        check_name(name, "account name")
        now = self._now()
        view = await self._store.account(name, now)
        if not by_agent:
            return snapshot(view, now)
        period = current_period(view.account, now)
        spent = await self._store.agent_spend(name, None if period is None else period.start_ns)
        return snapshot(view, now, spent)

    async def accounts(self) -> list[AccountSnapshot]:
        self._check_open()
        return [await self.account(row.name) for row in await self._store.accounts()]

    # -- admissions

    @traced_async  # a span per admission when OpenTelemetry is installed; untouched otherwise
    async def admit(
        self,
        account: str,
        action: SimpleAction,
        cost: float,
        config: CertifierConfig | None = None,
        *,
        lease_seconds: float | None = None,
        request_id: str | None = None,
        tool_call: ToolCall | None = None,
    ) -> AsyncAdmission:
        """``Ledger.admit``: certifies `action` against the account as it will stand with it and,
        in the same transaction, reserves `cost`, holds it for a person or refuses the action.
        A retry with the same `request_id` returns the admission the first try made."""
        self._check_open()
        plan = admission_plan(account, action, cost, config, lease_seconds, self._lease_ns, request_id, tool_call)
        row, certificate = await self._execute(plan)
        return AsyncAdmission(self, row, certificate)

    async def admission(self, admission_id: str) -> AsyncAdmission:
        self._check_open()
        return self._admission(await self._reload(check_admission_id(admission_id)))

    async def pending(self, account: str | None = None) -> list[AsyncAdmission]:
        """Pending admissions, oldest first, with their certificates as stored; of one account
        (``UnknownAccount`` when there is none of that name) or of all."""
        self._check_open()
        if account is not None:
            check_name(account, "account name")
        rows = await self._store.pending(account)
        if account is not None and not rows:
            await self._store.account(account, self._now())  # raises UnknownAccount if there is none
        return [self._admission(row) for row in rows]

    async def approve(self, admission_id: str, by: str, reason: str | None = None) -> AsyncAdmission:
        """Admits a pending admission: its reservation stands, with a new lease from now."""
        return await self._decide(admission_id, approval(by, reason))

    async def deny(self, admission_id: str, by: str, reason: str | None = None) -> AsyncAdmission:
        """Refuses a pending admission: its reservation is freed and it no longer counts."""
        return await self._decide(admission_id, denial(by, reason))

    async def expire_leases(self, account: str | None = None) -> int:
        """Closes the reservations whose lease has passed, in one account or all; returns how
        many. Every operation on an account does this first, so calling it is never required."""
        self._check_open()
        names = [account] if account is not None else [row.name for row in await self._store.accounts()]
        return sum([await self._execute(expiry_plan(name)) for name in names])

    # -- the audit chain

    async def verify(self, known_heads: Iterable[ChainHead] = ()) -> VerificationReport:
        """``Ledger.verify``, on a worker thread: checking a long chain does not hold up the
        event loop."""
        self._check_open()
        return await self._store.verify(self._now(), list(known_heads))

    async def heads(self) -> list[ChainHead]:
        self._check_open()
        return [ChainHead(row.name, row.chain_length, row.chain_head) for row in await self._store.accounts()]

    async def export_lines(self, *, heads_only: bool = False) -> AsyncIterator[str]:
        """The lines of ``Ledger.export_lines``: one per record, then one per account's head."""
        self._check_open()
        heads = await self.heads()
        if not heads_only:
            for head in heads:
                async for event in self._store.events(head.account):
                    if event.seq > head.length:
                        break
                    yield record_line(event)
        for head in heads:
            yield head_line(head)

    async def export(self, file: IO[str], *, heads_only: bool = False) -> int:
        """Writes ``export_lines`` to `file`, one line each; returns the number of lines."""
        count = 0
        async for line in self.export_lines(heads_only=heads_only):
            file.write(line + "\n")
            count += 1
        return count

    # -- internals shared with AsyncAdmission

    async def _execute[T](self, plan: Plan[T]) -> T:
        self._check_open()
        return await self._store.execute(plan)

    async def _reload(self, admission_id: str) -> AdmissionRow:
        self._check_open()
        return found(await self._store.admission(admission_id), admission_id)

    def _admission(self, row: AdmissionRow) -> AsyncAdmission:
        return AsyncAdmission(self, row, stored(row))

    async def _decide(self, admission_id: str, step: AdmissionStep) -> AsyncAdmission:
        account = (await self._reload(check_admission_id(admission_id))).account
        return self._admission(await self._execute(admission_step_plan(account, admission_id, step)))
