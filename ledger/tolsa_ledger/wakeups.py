"""Waking whoever waits for the ledger to change.

A wait on a pending admission (``Admission.wait``, ``AsyncAdmission.wait``) and a watch of the
ledger (``Ledger.changes``, ``AsyncLedger.changes``) register with their ledger's ``Wakeups``
before they read the store, and then sleep until they are woken or their pause ends. On
PostgreSQL a listener (``postgres_listen.py``, one connection of its own per ledger, started by the
first wait that sleeps) wakes them when the server reports a commit that recorded an escalation or
a decision on one; a wait on an admission is woken only by a report that names it (by its key,
``admission_key``) or by one that names none. Whoever is woken reads the store again: a wake
decides nothing, so a spurious one costs a read and a missed one a pause. A listener that finds,
loses or finds again its connection wakes everyone, since changes may have gone unreported
meanwhile.

Pauses (``wait_pause``): while the listener listens, a wait on an admission reads it again every
``FALLBACK_POLL_SECONDS`` in case a report was lost; otherwise (SQLite, a listener still
connecting or unable to) every ``WAIT_POLL_SECONDS``, as a wait did before there were listeners.
Either way it wakes when the admission's lease passes, to expire it.

This module imports nothing of PostgreSQL's: the SQLite store does without psycopg.
"""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import math
import threading
import time
from collections.abc import Callable, Collection, Iterator
from types import TracebackType
from typing import Protocol, Self, runtime_checkable

from .backend import AdmissionRow
from .errors import InvalidInput, LedgerClosed

# How often a wait on a pending admission reads it again when nothing reports changes.
WAIT_POLL_SECONDS = 0.05

# How often a wait on a pending admission reads it again while a listener listens: the server's
# reports wake it at once, so this only bounds what a lost report costs.
FALLBACK_POLL_SECONDS = 1.0

type Wake = Callable[[], None]


def admission_key(admission_id: str) -> str:
    """What a change report says of an admission: 16 hex digits of the SHA-256 of its id, so that
    reports carry no id (nor anything else of an agent's) and stay small."""
    return hashlib.sha256(admission_id.encode("utf-8", "surrogatepass")).hexdigest()[:16]


class Source(Protocol):
    """What wakes a ledger's waiters: a listener of the store's change reports."""

    @property
    def listening(self) -> bool:
        """Whether reports reach it now (its connection is up and listening)."""
        ...

    def stop(self) -> None:
        """Stops listening; its connection is closed at once or soon after (``finished``)."""

    async def finished(self) -> None:
        """Returns once its connection is closed."""


@runtime_checkable
class Reporting(Protocol):
    """A store whose server reports changes (PostgreSQL): it makes listeners of them."""

    def listener(self, wakeups: Wakeups, *, in_task: bool = False) -> Source:
        """A listener that wakes `wakeups`: on a thread of its own, or with `in_task` in a task
        of the running event loop."""
        ...


class Waiter:
    """One registration: called (``wake``) on a report that names `key`, or on any report when
    `key` is None."""

    __slots__ = ("key", "wake")

    def __init__(self, key: str | None, wake: Wake) -> None:
        self.key = key
        self.wake = wake


class Wakeups:
    """A ledger's waiters and the listener that wakes them, if its store has one. Thread-safe:
    a blocking ledger's threads register and its listener's thread wakes them."""

    def __init__(self, make_source: Callable[[Wakeups], Source] | None) -> None:
        self._lock = threading.Lock()
        self._make_source = make_source
        self._source: Source | None = None
        self._everyone: set[Waiter] = set()
        self._by_key: dict[str, set[Waiter]] = {}
        self.closed = False

    @property
    def listening(self) -> bool:
        source = self._source
        return source is not None and source.listening

    def start(self) -> None:
        """Starts the listener, once, if the store has one: called by a wait about to sleep, so a
        ledger that never waits never opens its connection."""
        if self._source is not None or self._make_source is None:
            return
        with self._lock:
            if self._source is None and not self.closed:
                self._source = self._make_source(self)

    def add(self, key: str | None, wake: Wake) -> Waiter:
        waiter = Waiter(key, wake)
        with self._lock:
            if key is None:
                self._everyone.add(waiter)
            else:
                self._by_key.setdefault(key, set()).add(waiter)
        return waiter

    def remove(self, waiter: Waiter) -> None:
        with self._lock:
            if waiter.key is None:
                self._everyone.discard(waiter)
                return
            named = self._by_key.get(waiter.key)
            if named is not None:
                named.discard(waiter)
                if not named:
                    del self._by_key[waiter.key]

    def notify(self, keys: Collection[str] | None) -> None:
        """Wakes the waiters of `keys` and those of every change; everyone when `keys` is None."""
        with self._lock:
            if keys is None:
                woken = [*self._everyone, *(w for named in self._by_key.values() for w in named)]
            else:
                woken = [*self._everyone, *(w for key in keys for w in self._by_key.get(key, ()))]
        for waiter in woken:  # outside the lock: a wake may take a lock of its own
            waiter.wake()

    def close(self) -> Source | None:
        """Stops the listener and wakes everyone, who then finds the ledger closed. Returns the
        listener, for an asyncio ledger to await its end."""
        with self._lock:
            self.closed = True
            source, self._source = self._source, None
        if source is not None:
            source.stop()
        self.notify(None)
        return source

    @contextlib.contextmanager
    def waiting(self, admission_id: str) -> Iterator[Sleeper]:
        """Registers a blocking wait on `admission_id` for the block: register, then read, then
        sleep, so that no report between the read and the sleep is missed."""
        sleeper = Sleeper(self)
        waiter = self.add(admission_key(admission_id), sleeper.event.set)
        try:
            yield sleeper
        finally:
            self.remove(waiter)

    @contextlib.contextmanager
    def waiting_async(self, admission_id: str) -> Iterator[AsyncSleeper]:
        """``waiting`` for a task of the event loop the listener's task runs on."""
        sleeper = AsyncSleeper(self)
        waiter = self.add(admission_key(admission_id), sleeper.event.set)
        try:
            yield sleeper
        finally:
            self.remove(waiter)


class Sleeper:
    """A blocking wait's pause, cut short by a wake."""

    __slots__ = ("event", "wakeups")

    def __init__(self, wakeups: Wakeups) -> None:
        self.wakeups = wakeups
        self.event = threading.Event()

    def sleep(self, seconds: float) -> None:
        self.wakeups.start()
        self.event.wait(seconds)
        self.event.clear()  # before the next read: a wake after it is kept for the next sleep


class AsyncSleeper:
    """A task's pause, cut short by a wake."""

    __slots__ = ("event", "wakeups")

    def __init__(self, wakeups: Wakeups) -> None:
        self.wakeups = wakeups
        self.event = asyncio.Event()

    async def sleep(self, seconds: float) -> None:
        self.wakeups.start()
        with contextlib.suppress(TimeoutError):
            async with asyncio.timeout(seconds):
                await self.event.wait()
        self.event.clear()


def wait_pause(deadline: float | None, row: AdmissionRow, now_ns: int, listening: bool) -> float | None:
    """How long a wait on the pending admission `row` sleeps unless woken: until its next read
    (see the module's text), its lease's end (`now_ns` on the ledger's clock) or `deadline` (a
    ``time.monotonic()``, None for no end), whichever comes first; None once `deadline` has
    passed. Never shorter than ``WAIT_POLL_SECONDS`` for the lease, so a clock that disagrees
    with the store cannot make it spin."""
    remaining = None if deadline is None else deadline - time.monotonic()
    if remaining is not None and remaining <= 0:
        return None
    lease_left = max((row.lease_until_ns - now_ns) / 1e9, WAIT_POLL_SECONDS)
    pause = min(FALLBACK_POLL_SECONDS if listening else WAIT_POLL_SECONDS, lease_left)
    return pause if remaining is None else min(pause, remaining)


def _seconds(timeout: object) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, int | float) or math.isnan(timeout) or timeout < 0:
        raise InvalidInput(f"timeout must be a number of seconds from 0, not {timeout!r}")
    return min(float(timeout), threading.TIMEOUT_MAX)  # the longest a thread can be told to wait


class _Watch:
    """What ``Changes`` and ``AsyncChanges`` share: the registration and the flag a report sets."""

    def __init__(self, wakeups: Wakeups) -> None:
        self._wakeups = wakeups
        self._changed = False
        self._waiter: Waiter | None = wakeups.add(None, self._wake)

    def _wake(self) -> None:
        raise NotImplementedError

    def _check(self) -> None:
        if self._wakeups.closed:
            raise LedgerClosed("the ledger is closed")
        if self._waiter is None:
            raise LedgerClosed("this watch of the ledger's changes is closed")

    def close(self) -> None:
        """Ends the watch (also at the end of its ``with`` block)."""
        waiter, self._waiter = self._waiter, None
        if waiter is not None:
            self._wakeups.remove(waiter)

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()


class Changes(_Watch):
    """A watch of a ``Ledger``'s changes, from ``Ledger.changes()``; close it, or use it in a
    ``with`` block.

    ``wait`` returns True early when the store reported a change since the watch began or since
    the last wait that returned True: on PostgreSQL the server reports every commit that records
    an escalation or a decision on one ("pending", "approved", "denied", "expired",
    "withdrawn"), and the ledger reports a lost or renewed connection to it, after which anything
    may have changed. It does not report admissions, settlements or releases, and on SQLite
    nothing is reported: there ``wait`` returns False at its timeout. A report only says to read
    again: read the ledger after every wait, whatever it returned."""

    def __init__(self, wakeups: Wakeups) -> None:
        self._condition = threading.Condition()
        self._loop_wakes: set[Wake] = set()
        super().__init__(wakeups)

    def _wake(self) -> None:
        with self._condition:
            self._changed = True
            self._condition.notify_all()
            wakes = list(self._loop_wakes)
        for wake in wakes:
            wake()

    def _take(self) -> bool:
        changed, self._changed = self._changed, False
        return changed

    def wait(self, timeout: float) -> bool:
        """Blocks until a change is reported (True) or `timeout` seconds pass (False);
        ``LedgerClosed`` once the ledger or this watch is closed."""
        seconds = _seconds(timeout)
        self._check()
        self._wakeups.start()
        with self._condition:
            self._condition.wait_for(lambda: self._changed or self._wakeups.closed, seconds)
            changed = self._take()
        self._check()
        return changed

    async def wait_async(self, timeout: float) -> bool:
        """``wait`` for asyncio code that uses a blocking ``Ledger`` (from worker threads): the
        task waits, no thread does."""
        seconds = _seconds(timeout)
        self._check()
        self._wakeups.start()
        loop = asyncio.get_running_loop()
        event = asyncio.Event()

        def wake() -> None:
            with contextlib.suppress(RuntimeError):  # a loop closed meanwhile has nobody to wake
                loop.call_soon_threadsafe(event.set)

        with self._condition:
            if self._take():
                return True
            self._loop_wakes.add(wake)
        try:
            with contextlib.suppress(TimeoutError):
                async with asyncio.timeout(seconds):
                    await event.wait()
        finally:
            with self._condition:
                self._loop_wakes.discard(wake)
                changed = self._take()
        self._check()
        return changed


class AsyncChanges(_Watch):
    """A watch of an ``AsyncLedger``'s changes, from ``AsyncLedger.changes()``; close it, or use
    it in a ``with`` block. ``wait`` as ``Changes.wait``: returns True early when the store
    reported a change (on PostgreSQL, a commit that records an escalation or a decision on one,
    or a lost or renewed connection to the server), False at its timeout (always, on SQLite).
    Read the ledger after every wait, whatever it returned."""

    def __init__(self, wakeups: Wakeups) -> None:
        self._event = asyncio.Event()
        super().__init__(wakeups)

    def _wake(self) -> None:
        self._changed = True
        self._event.set()

    async def wait(self, timeout: float) -> bool:
        """Waits until a change is reported (True) or `timeout` seconds pass (False);
        ``LedgerClosed`` once the ledger or this watch is closed."""
        seconds = _seconds(timeout)
        self._check()
        self._wakeups.start()
        if not self._changed:
            with contextlib.suppress(TimeoutError):
                async with asyncio.timeout(seconds):
                    await self._event.wait()
        self._event.clear()
        changed, self._changed = self._changed, False
        self._check()
        return changed
