"""Concurrent operations of one process combined into one store transaction.

Operations that callers hand a ledger at the same time (threads sharing one ``Ledger``, tasks of
one ``AsyncLedger``) queue up; whoever drives the store takes every queued operation (at most
``MAX_BATCH``) as one batch. The batch is one write transaction: the store locks the accounts the
batch names (in sorted order, so that two processes' batches never deadlock) and reads each once,
with the admissions its operations name; ``run_batch`` then decides each operation, in the order
the callers queued them, against the state that the operations before it left, with the very
plans a single operation runs (``decisions.py``); the store writes what all of them wrote and
commits once.

What one operation does never fails another: an operation whose plan refuses it (an unknown
admission, a transition that is not allowed) gets its error and leaves the state as it found it,
and the batch goes on. A failure of the transaction itself (the store unreachable, the commit
refused) fails every operation of the batch with that error, and nothing of any of them was
written. A batch waits for nothing to fill up: it takes what queued while the previous batch was
at the store, so a lone caller's operation is a batch of one, decided exactly as before.
"""

from __future__ import annotations

import asyncio
import threading
import time
from collections.abc import Awaitable, Callable, Sequence
from typing import Any

from .backend import Backend, BatchRead, LockedAccount, Writes
from .decisions import Plan
from .errors import LedgerError, UnknownAccount

# The most operations in one batch: a batch holds its accounts' locks while the store reads,
# every operation is decided and the store writes, so a larger one would hold them longer.
MAX_BATCH = 256

type Outcome = tuple[bool, Any]  # (True, result) or (False, the exception the operation raised)

# The outcome of an operation left for the next batch (``run_batch``): it was not decided.
DEFERRED: Outcome = (False, None)


def run_batch(plans: Sequence[Plan[Any]], read: BatchRead, writes: dict[str, Writes], now_ns: int) -> list[Outcome]:
    """Decides `plans` in order against `read`, each against the state that the ones before it
    left, and adds what each wrote to its account's `writes`. Returns each plan's outcome.

    An operation after a change of its account's window length in the batch is ``DEFERRED`` to
    the next batch: the count of actions in the window was read for the old length."""
    views = dict(read.accounts)
    window_changed: set[str] = set()
    rows = dict(read.admissions)  # by id: as read, or as an earlier operation of the batch left it
    requested = dict(read.requested)  # by (account, request id)
    outcomes: list[Outcome] = []
    for plan in plans:
        view = views.get(plan.account)
        if view is None:
            outcomes.append((False, UnknownAccount(f"no account {plan.account!r}")))
            continue
        if plan.account in window_changed:
            outcomes.append(DEFERRED)
            continue
        target = rows.get(plan.admission_id) if plan.admission_id is not None else None
        if target is not None and target.account != plan.account:
            target = None
        made = requested.get((plan.account, plan.request_id)) if plan.request_id is not None else None
        done = Writes()
        try:
            result = plan.run(
                LockedAccount(view.account, view.open, view.actions_in_window, target, made), done, now_ns
            )
        except Exception as err:  # this operation's alone: its writes are dropped
            outcomes.append((False, err))
            continue
        outcomes.append((True, result))
        if done.account is None and not done.new_admissions and not done.changed_admissions:
            continue
        assert plan.left is not None  # it wrote, so its operation ran
        if plan.left.account.window_seconds != view.account.window_seconds:
            window_changed.add(plan.account)
        views[plan.account] = plan.left
        for row in (*done.new_admissions, *done.changed_admissions):
            rows[row.id] = row
            if row.request_id is not None:
                requested[(row.account, row.request_id)] = row
        into = writes[plan.account]
        into.new_admissions.extend(done.new_admissions)
        into.changed_admissions.extend(done.changed_admissions)
        into.events.extend(done.events)
        if done.account is not None:
            into.account = done.account
    return outcomes


def execute_batch(backend: Backend, plans: Sequence[Plan[Any]], now_ns: int) -> list[Outcome]:
    """One batch on a blocking store: the locked reads, ``run_batch`` and one commit. A failure
    of the transaction is every operation's outcome."""
    accounts = sorted({plan.account for plan in plans})
    admissions = sorted({(plan.account, plan.admission_id) for plan in plans if plan.admission_id is not None})
    requests = sorted({(plan.account, plan.request_id) for plan in plans if plan.request_id is not None})
    outcomes: list[Outcome] = []
    try:
        with backend.batch(now_ns, accounts, admissions, requests) as (read, writes):
            outcomes = run_batch(plans, read, writes, now_ns)
    except LedgerError as err:
        return failed(err, len(plans))
    return outcomes


def failed(err: Exception, count: int) -> list[Outcome]:
    """The outcomes of `count` operations that one failure failed: an exception of its own for
    each, so that no two callers raise the same object."""
    outcomes: list[Outcome] = []
    for _ in range(count):
        try:
            own = type(err)(*err.args)
        except Exception:
            own = LedgerError(str(err))
        own.__cause__ = err
        outcomes.append((False, own))
    return outcomes


class _Waiting:
    """An operation in the queue of a ``Combiner``, and what became of it."""

    __slots__ = ("plan", "outcome", "ready", "lead")

    def __init__(self, plan: Plan[Any]) -> None:
        self.plan = plan
        self.outcome: Outcome | None = None
        self.ready = threading.Event()
        self.lead = False  # set when its thread is to drive the next batch


class Combiner:
    """Combines the operations of the threads that share one blocking store.

    The thread whose operation finds no batch at the store drives batches itself until its own
    operation is done, then hands the driving to the thread of the oldest operation still queued.
    No thread of the ledger's own: a lone caller's operation runs on its own thread at once, and the
    account locks are only ever held by a thread that is working on their transaction.
    """

    def __init__(self, backend: Backend, clock: Callable[[], int]) -> None:
        self._backend = backend
        self._clock = clock
        self._lock = threading.Lock()
        self._queue: list[_Waiting] = []
        self._driving = False
        self._last_batch = 0  # the size of the batch that ran last
        self.batch_sizes: dict[int, int] = {}  # how many batches of each size ran, for the benchmark

    def execute(self, plan: Plan[Any]) -> Any:
        waiting = _Waiting(plan)
        with self._lock:
            self._queue.append(waiting)
            waiting.lead = not self._driving
            self._driving = True
        if not waiting.lead:
            try:
                waiting.ready.wait()
            except BaseException:
                self._abandon(waiting)
                raise
        if waiting.lead:
            self._drive(waiting)
        assert waiting.outcome is not None
        succeeded, value = waiting.outcome
        if succeeded:
            return value
        raise value

    def _drive(self, mine: _Waiting) -> None:
        try:
            if len(self._queue) == 1 and self._last_batch > 1:
                # Alone in the queue while others were about: let the threads that are about to
                # queue do so first (the callers of the batch just committed come back together).
                # A lone caller never waits for this: under load a sleep costs it ~100 µs.
                time.sleep(0)
            while mine.outcome is None:
                with self._lock:
                    batch = self._queue[:MAX_BATCH]
                    del self._queue[:MAX_BATCH]
                self._run(batch)
        finally:
            self._hand_over()

    def _hand_over(self) -> None:
        """Gives the driving to the oldest queued operation's thread, or stops driving."""
        with self._lock:
            if self._queue:
                successor = self._queue[0]
                successor.lead = True
                successor.ready.set()
            else:
                self._driving = False

    def _abandon(self, waiting: _Waiting) -> None:
        """A waiting thread was interrupted: its operation leaves the queue if no batch took it
        (one that did is done whole or not at all, as the store's transaction goes), and the
        driving it was handed goes on to another thread."""
        with self._lock:
            if waiting in self._queue:
                self._queue.remove(waiting)
            handed = waiting.lead
        if handed:
            self._hand_over()

    def _run(self, batch: list[_Waiting]) -> None:
        interrupted: Outcome = (False, LedgerError("the operation was interrupted; it may or may not have happened"))
        outcomes = [interrupted] * len(batch)
        try:
            outcomes = execute_batch(self._backend, [w.plan for w in batch], int(self._clock()))
            self._last_batch = len(batch)
            self.batch_sizes[len(batch)] = self.batch_sizes.get(len(batch), 0) + 1
        finally:
            deferred = [waiting for waiting, outcome in zip(batch, outcomes, strict=True) if outcome is DEFERRED]
            if deferred:
                with self._lock:
                    self._queue[:0] = deferred  # first in the next batch
            for waiting, outcome in zip(batch, outcomes, strict=True):
                if outcome is not DEFERRED:
                    waiting.outcome = outcome
                    waiting.ready.set()


class AsyncCombiner:
    """Combines the operations of the tasks of one event loop into batches, each run whole by
    `run_in_store` (a call on a thread that owns the blocking store): the event loop never waits
    for the store, and the account locks are held only by that thread, only while it works on
    their transaction.

    The first operation that finds no batch running starts one; what the tasks queue while a
    batch is at the store is the next batch. A task cancelled while its operation is queued takes
    the operation out; once a batch has taken it, it is done whole or not at all, unseen."""

    def __init__(
        self,
        backend: Backend,
        clock: Callable[[], int],
        run_in_store: Callable[[Callable[[], list[Outcome]]], Awaitable[list[Outcome]]],
    ) -> None:
        self._backend = backend
        self._clock = clock
        self._run_in_store = run_in_store
        self._queue: list[tuple[Plan[Any], asyncio.Future[Any]]] = []
        self._pump: asyncio.Task[None] | None = None
        self.batch_sizes: dict[int, int] = {}

    async def execute(self, plan: Plan[Any]) -> Any:
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        entry = (plan, future)
        self._queue.append(entry)
        if self._pump is None:
            self._pump = asyncio.create_task(self._drive())
        try:
            return await future
        except asyncio.CancelledError:
            if entry in self._queue:
                self._queue.remove(entry)
            raise

    async def _drive(self) -> None:
        try:
            while self._queue:
                batch = self._queue[:MAX_BATCH]
                del self._queue[:MAX_BATCH]
                plans = [plan for plan, _ in batch]
                now = int(self._clock())
                try:
                    outcomes = await self._run_in_store(lambda: execute_batch(self._backend, plans, now))
                except Exception as err:
                    outcomes = failed(err, len(batch))
                except BaseException:
                    # The loop is going away: nobody is left to drive what is queued.
                    for _, future in (*batch, *self._queue):
                        if not future.done():
                            future.set_exception(LedgerError("the ledger's event loop stopped"))
                    self._queue.clear()
                    raise
                self.batch_sizes[len(batch)] = self.batch_sizes.get(len(batch), 0) + 1
                self._queue[:0] = [
                    entry for entry, outcome in zip(batch, outcomes, strict=True)
                    if outcome is DEFERRED and not entry[1].done()
                ]
                for (_, future), outcome in zip(batch, outcomes, strict=True):
                    if outcome is DEFERRED:
                        continue
                    succeeded, value = outcome
                    if future.done():  # its task was cancelled meanwhile
                        continue
                    if succeeded:
                        future.set_result(value)
                    else:
                        future.set_exception(value)
        finally:
            self._pump = None
