"""``Ledger``: the ledger for blocking code.

It runs the plans of ``decisions.py``, where every decision is made, with blocking calls: each
operation is one plan's step in a batch (``batching.py``): one locked read of the accounts the
batch names (``backend.py``), the plans' steps, and one commit of what they wrote.
``AsyncLedger`` (``async_ledger.py``) runs the same plans with coroutines.
"""

from __future__ import annotations

import os
import time
from collections.abc import Iterable, Iterator
from types import TracebackType
from typing import IO, Self

from tolsa_safety import CertifierConfig, SimpleAction

from .backend import AdmissionRow, AdmissionState, Backend
from .certification import ACCEPTED_DIMENSIONS as ACCEPTED_DIMENSIONS  # exported from here too
from .chain import Certificate, ToolCall, opened_account
from .batching import Combiner
from .decisions import AccountSnapshot as AccountSnapshot  # exported from here too
from .decisions import AgentSpend as AgentSpend  # exported from here too
from .decisions import (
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
from .driver import DEFAULT_LEASE_SECONDS as DEFAULT_LEASE_SECONDS  # exported from here too
from .driver import (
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
from .inputs import MAX_NAME_LENGTH as MAX_NAME_LENGTH  # exported from here too
from .inputs import MAX_TIMEOUT_SECONDS as MAX_TIMEOUT_SECONDS  # exported from here too
from .inputs import Durability, check_admission_id, check_connect_options, check_name, wait_deadline
from .periods import BudgetPeriod
from .telemetry import traced
from .verify import ChainHead, VerificationReport, verify_chains
from .wakeups import Changes, Reporting, Wakeups, wait_pause


class Admission(AdmissionRecord):
    """One admitted, pending or refused action and its reservation.

    As a context manager: leaving the block normally settles an admitted admission at its
    reserved cost unless it was settled or released inside; leaving it by an exception releases
    it. A pending or refused admission is left as it is.
    """

    __slots__ = ("_ledger",)

    def __init__(self, ledger: Ledger, row: AdmissionRow, certificate: Certificate) -> None:
        super().__init__(row, certificate)
        self._ledger = ledger

    def settle(self, actual_cost: float) -> None:
        """Charges `actual_cost` in place of the reservation; after the lease has passed, still
        charges it and records the settlement as late."""
        self._step(settlement(actual_cost))

    def release(self) -> None:
        """Frees the reservation, charging nothing: an admitted action stays counted in its
        window; a pending one is withdrawn (no person can approve it any more, and it no longer
        counts). One that holds nothing any more (released, withdrawn, denied, expired or
        refused) is left as it is; a settled one raises ``AlreadySettled``."""
        self._step(release_step)

    def wait(self, timeout: float | None = None) -> AdmissionState:
        """Waits until a pending admission is approved, denied or expired (its lease passing)
        and returns its state; still "pending" when `timeout` seconds pass first. On PostgreSQL
        the server's report of the decision wakes it at once (README, "Across hosts");
        on SQLite it reads the admission again every 50 ms."""
        deadline = wait_deadline(timeout)
        ledger = self._ledger
        with ledger._wakeups.waiting(self._row.id) as sleeper:  # before the first read: no report is missed
            while True:
                row = ledger._reload(self._row.id)
                if lease_passed(row, ledger._now()):
                    ledger.expire_leases(row.account)
                    row = ledger._reload(self._row.id)
                self._row = row
                if row.state != "pending":
                    return row.state
                pause = wait_pause(deadline, row, ledger._now(), ledger._wakeups.listening)
                if pause is None:
                    return row.state
                sleeper.sleep(pause)

    def _step(self, step: AdmissionStep) -> None:
        # The row knows its account, so the step needs no read to find it.
        self._row = self._ledger._execute(admission_step_plan(self._row.account, self._row.id, step, keep=True))

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        step = exit_step(self._row, exc)
        if step is None:
            return
        if exc is None:
            self._step(step)
            return
        try:
            self._step(step)
        except LedgerError as err:
            release_failed(exc, self.id, err)


class Ledger(LedgerClock):
    """A shared ledger of accounts, admissions and their audit chains.

    One ``Ledger`` holds its own connections to its store (an SQLite connection, or a pool of
    PostgreSQL connections and, once a wait has to pause, one that listens for the server's
    reports of decisions): connect once per process (never share one across ``fork``); threads of
    a process may share it.
    """

    def __init__(self, backend: Backend, *, clock: Clock = time.time_ns, lease_seconds: float = DEFAULT_LEASE_SECONDS) -> None:
        super().__init__(clock=clock, lease_seconds=lease_seconds)
        self._backend = backend
        self._combiner = Combiner(backend, self._now)
        self._wakeups = Wakeups(backend.listener if isinstance(backend, Reporting) else None)

    @classmethod
    def connect(
        cls,
        target: str | os.PathLike[str],
        *,
        clock: Clock = time.time_ns,
        lease_seconds: float = DEFAULT_LEASE_SECONDS,
        durability: Durability = "process-crash",
        timeout_s: float = 10.0,
        create: bool = True,
    ) -> Ledger:
        """Opens the ledger at `target` (an SQLite file path), creating it on first use unless
        `create` is false. `durability` "process-crash" keeps every committed operation through a
        crash of any process; "power-loss" also through a crash of the machine, at the cost of a
        flush to disk per operation. `timeout_s` bounds the wait for a busy store or a locked
        account, from 0 (do not wait: ``LedgerUnavailable`` at once) to ``MAX_TIMEOUT_SECONDS``. A
        ``postgresql://`` URL opens the ledger in that PostgreSQL database instead; any other
        ``scheme://`` is refused (``InvalidTarget``). What no retry mends is a ``CannotOpen``."""
        timeout = check_connect_options(lease_seconds, durability, timeout_s)
        backend = open_backend(target, durability=durability, timeout_s=timeout, create=create)
        return cls(backend, clock=clock, lease_seconds=lease_seconds)

    @property
    def batch_sizes(self) -> dict[int, int]:
        """How many batches of each size of operations this ledger has committed: operations that
        callers start at the same time go to the store together (see README, "Batches")."""
        return dict(self._combiner.batch_sizes)

    def changes(self) -> Changes:
        """A watch of the ledger's changes, for whatever follows it (a live page, a notifier):
        ``wait(timeout)`` returns early on PostgreSQL when the server reports an escalation or a
        decision on one, and at the timeout on SQLite; read the ledger after each wait. Close it,
        or use it in a ``with`` block."""
        self._check_open()
        return Changes(self._wakeups)

    # -- life cycle

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            self._wakeups.close()  # waiters wake, and find the ledger closed
            self._backend.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    # -- accounts

    def open_account(
        self,
        name: str,
        budget_limit: float,
        rate_limit: float,
        window_seconds: float,
        *,
        budget_period: BudgetPeriod | None = None,
    ) -> AccountSnapshot:
        """Creates the account, or finds it when it exists with the same limits and budget period
        (``AccountConflict`` when they differ, ``AccountClosed`` when it was closed). A new
        account's chain starts with the record of its limits.

        With a `budget_period` ("month", "week" or "day": calendar periods in UTC, weeks from
        Monday), the budget limits the spending of each period: what the settlements of the
        reservations made in the current period charged, computed from the time of each operation
        (nothing resets it). A settlement charges the period its reservation was made in, even
        when it comes after that period ended. The period is chosen when the account is opened."""
        self._check_open()
        asked = new_account(name, budget_limit, rate_limit, window_seconds, budget_period)
        row, opening = opened_account(asked, self._now())
        check_same_limits(self._backend.open_account(row, opening), asked)
        return self.account(name)

    def set_limits(
        self,
        account: str,
        *,
        budget_limit: float | None = None,
        rate_limit: float | None = None,
        window_seconds: float | None = None,
        by: str,
        reason: str | None = None,
    ) -> AccountSnapshot:
        """Changes the account's limits for the admissions decided after it (a limit left None is
        kept), recorded in its chain with who changed them and why. A budget below what is spent
        or held is allowed: the account then admits nothing more without a person.
        ``AccountClosed`` for a closed account."""
        self._check_open()
        self._execute(
            limits_plan(
                account, budget_limit=budget_limit, rate_limit=rate_limit, window_seconds=window_seconds, by=by,
                reason=reason,
            )
        )
        return self.account(account)

    def close_account(self, account: str, *, by: str, reason: str | None = None) -> AccountSnapshot:
        """Closes the account, recorded in its chain with who closed it and why: from then on an
        admission on it raises ``AccountClosed`` and its limits no longer change. What it holds
        runs its course: admissions are settled or released, escalations approved, denied or
        expired as before. A closed account stays closed."""
        self._check_open()
        self._execute(closing_plan(account, by=by, reason=reason))
        return self.account(account)

    def account(self, name: str, *, by_agent: bool = False) -> AccountSnapshot:
        """The account as it stands. With `by_agent`, also each agent's spending counted against
        the budget and the cost its open admissions hold (``AccountSnapshot.by_agent``), read
        apart from the rest (the two may straddle an operation)."""
        self._check_open()
        check_name(name, "account name")
        now = self._now()
        view = self._backend.account(name, now)
        if not by_agent:
            return snapshot(view, now)
        period = current_period(view.account, now)
        spent = self._backend.agent_spend(name, None if period is None else period.start_ns)
        return snapshot(view, now, spent)

    def accounts(self) -> list[AccountSnapshot]:
        self._check_open()
        return [self.account(row.name) for row in self._backend.accounts()]

    # -- admissions

    @traced  # a span per admission when OpenTelemetry is installed; untouched otherwise
    def admit(
        self,
        account: str,
        action: SimpleAction,
        cost: float,
        config: CertifierConfig | None = None,
        *,
        lease_seconds: float | None = None,
        request_id: str | None = None,
        tool_call: ToolCall | None = None,
    ) -> Admission:
        """Certifies `action` against the account as it will stand with this action (spent, open
        reservations and `cost`; the actions in the window and this one) and, in the same
        transaction, reserves `cost` ("admitted"), holds it for a person ("pending") or refuses
        the action ("refused").

        With `request_id` (an id the caller chooses, a UUID say), a retry of an admit whose answer
        was lost returns the admission the first try made, its certificate as stored, and writes
        nothing; a request id already used on the account for another action, configuration, cost
        or tool call raises ``RequestConflict``.

        With `tool_call` (a ``ToolCall``: server, tool and the digest of the call's arguments),
        the call is recorded with the decision, so that an approval is bound to that exact call;
        ``Admission.tool_call`` reads it back."""
        self._check_open()
        plan = admission_plan(account, action, cost, config, lease_seconds, self._lease_ns, request_id, tool_call)
        row, certificate = self._execute(plan)
        return Admission(self, row, certificate)

    def admission(self, admission_id: str) -> Admission:
        self._check_open()
        return self._admission(self._reload(check_admission_id(admission_id)))

    def pending(self, account: str | None = None) -> list[Admission]:
        """Pending admissions, oldest first, with their certificates as stored; of one account
        (``UnknownAccount`` when there is none of that name) or of all."""
        self._check_open()
        if account is not None:
            check_name(account, "account name")
        rows = self._backend.pending(account)
        if account is not None and not rows:
            # Nothing pending, or no such account: only a read of the account tells them apart.
            self._backend.account(account, self._now())
        return [self._admission(row) for row in rows]

    def approve(self, admission_id: str, by: str, reason: str | None = None) -> Admission:
        """Admits a pending admission: its reservation stands, with a new lease from now. `by`,
        and `reason` when given, are recorded with the decision in the account's chain."""
        return self._decide(admission_id, approval(by, reason))

    def deny(self, admission_id: str, by: str, reason: str | None = None) -> Admission:
        """Refuses a pending admission: its reservation is freed and it no longer counts. `by`,
        and `reason` when given, are recorded with the decision in the account's chain."""
        return self._decide(admission_id, denial(by, reason))

    def expire_leases(self, account: str | None = None) -> int:
        """Closes the reservations whose lease has passed, in one account or all; returns how
        many. Every operation on an account does this first, so calling it is never required."""
        self._check_open()
        names = [account] if account is not None else [row.name for row in self._backend.accounts()]
        return sum(self._execute(expiry_plan(name)) for name in names)

    # -- the audit chain

    def verify(self, known_heads: Iterable[ChainHead] = ()) -> VerificationReport:
        """Replays every chain from its first record: each record's link, hash and certificate
        identity; each admission's states in a legal order; each decision certified again against
        the account as the records before it have it, with the limits of its chain, and found the
        same; each account's row (spent, limits, open reservations, actions in the window now,
        head) as the replay leaves it; and that the chains still pass through `known_heads`,
        heads kept outside the ledger earlier."""
        self._check_open()
        return verify_chains(self._backend, self._now(), known_heads)

    def heads(self) -> list[ChainHead]:
        self._check_open()
        return [ChainHead(row.name, row.chain_length, row.chain_head) for row in self._backend.accounts()]

    def export_lines(self, *, heads_only: bool = False) -> Iterator[str]:
        """The chains as JSON lines, one per record (the body as the exact text that was hashed),
        then one line per account's head."""
        self._check_open()
        heads = self.heads()
        if not heads_only:
            for head in heads:
                for event in self._backend.events(head.account):
                    if event.seq > head.length:
                        break
                    yield record_line(event)
        for head in heads:
            yield head_line(head)

    def export(self, file: IO[str], *, heads_only: bool = False) -> int:
        """Writes ``export_lines`` to `file`, one line each; returns the number of lines."""
        count = 0
        for line in self.export_lines(heads_only=heads_only):
            file.write(line + "\n")
            count += 1
        return count

    # -- internals shared with Admission

    def _execute[T](self, plan: Plan[T]) -> T:
        """Runs `plan` in a batch with whatever other threads of this ledger run at the same time
        (``batching.Combiner``): the locked reads, the plans' steps, and one commit."""
        self._check_open()
        result: T = self._combiner.execute(plan)
        return result

    def _reload(self, admission_id: str) -> AdmissionRow:
        self._check_open()
        return found(self._backend.admission(admission_id), admission_id)

    def _admission(self, row: AdmissionRow) -> Admission:
        return Admission(self, row, stored(row))

    def _decide(self, admission_id: str, step: AdmissionStep) -> Admission:
        # The id alone does not say which account to lock: one read finds it.
        account = self._reload(check_admission_id(admission_id)).account
        return self._admission(self._execute(admission_step_plan(account, admission_id, step)))

