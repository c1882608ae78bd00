"""Admission of agent actions against shared accounts.

Every operation on an account runs as one locked read and one batch of writes (``backend.py``):
it first closes the reservations whose lease has passed, then decides on what it read, and
appends what it did to the account's hash chain. Since each admission certifies against the
accounts exactly as the previous commit left them, the admissions of any number of workers are
serializable: replaying the chain in order reproduces every decision.

The decisions are made apart from the I/O (``_Plan``): a plan takes the locked read and fills the
writes, and a driver only does the read and the commit around it. ``Ledger`` drives plans with
blocking calls, ``AsyncLedger`` (``async_ledger.py``) with coroutines; both run the same plans.
"""

from __future__ import annotations

import json
import math
import os
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from types import TracebackType
from typing import IO, Literal, Self

from tolsa_safety import (
    CertifierConfig,
    SafetyCertificate,
    SimpleAction,
    StateDelta,
)

from .backend import (
    AccountRow,
    AdmissionRow,
    AdmissionState,
    Backend,
    EventKind,
    EventRow,
    LockedAccount,
    Writes,
    window_ns,
)
from .chain import (
    Certificate,
    StoredCertificate,
    action_json,
    canonical_json,
    certificate_json,
    config_fields,
    config_json,
    event_body,
    opened_account,
    record_hash,
    stored_certificate,
)
from .errors import (
    AccountConflict,
    AlreadySettled,
    InvalidAction,
    InvalidConfig,
    InvalidCost,
    InvalidInput,
    InvalidTarget,
    InvalidTransition,
    LedgerClosed,
    LedgerError,
    StoreError,
    UnknownAdmission,
)
from .certification import ACCEPTED_DIMENSIONS as ACCEPTED_DIMENSIONS  # exported from here too
from .certification import ADAPTERS as _ADAPTERS
from .certification import projected_spend
from .verify import ChainHead, VerificationReport, verify_chains

type Clock = Callable[[], int]
type Durability = Literal["process-crash", "power-loss"]

DEFAULT_LEASE_SECONDS = 300.0
# The longest window: its length and start, in nanoseconds, stay within a signed 64-bit integer
# for every store (about 146 years).
MAX_WINDOW_NS = 1 << 62
# The longest account name (and name of a person who decides), alike on every store: PostgreSQL's
# index on account names refuses entries past about 2700 bytes, and 256 characters of UTF-8 stay
# far below that.
MAX_NAME_LENGTH = 256
# The longest `timeout_s`: PostgreSQL keeps its timeouts as an int of milliseconds.
MAX_TIMEOUT_SECONDS = (2**31 - 1) / 1000
_WAIT_POLL_SECONDS = 0.05

_STATE_OF_DECISION: dict[str, AdmissionState] = {
    "Certified": "admitted",
    "CertifiedWithWarning": "admitted",
    "EscalateToHuman": "pending",
    "Blocked": "refused",
}


@dataclass(frozen=True, slots=True)
class AccountSnapshot:
    """An account as it stood at one read. ``reserved`` is the cost held by open admissions
    (admitted or pending), including any whose lease has passed but that no operation on the
    account has released yet."""

    name: str
    budget_limit: float
    rate_limit: float
    window_seconds: float
    spent: float
    reserved: float
    actions_in_window: int
    pending: int
    chain_length: int
    chain_head: str

    @property
    def headroom(self) -> float:
        return self.budget_limit - self.spent - self.reserved


def _snapshot(view: LockedAccount) -> AccountSnapshot:
    a = view.account
    return AccountSnapshot(
        name=a.name,
        budget_limit=a.budget_limit,
        rate_limit=a.rate_limit,
        window_seconds=a.window_seconds,
        spent=a.spent,
        reserved=math.fsum(r.cost for r in view.open),
        actions_in_window=view.actions_in_window,
        pending=sum(r.state == "pending" for r in view.open),
        chain_length=a.chain_length,
        chain_head=a.chain_head,
    )


class _Operation:
    """One operation's view of a locked account: what it read, what it changes, and the chain
    records it appends, each linked to the one before."""

    __slots__ = (
        "account", "open", "actions_in_window", "target", "now_ns", "expired", "spent", "chain_length",
        "chain_head", "_writes", "_window_start",
    )

    def __init__(self, view: LockedAccount, writes: Writes, now_ns: int) -> None:
        self.account = view.account  # as read: its limits; what changes is kept below
        self.open = {row.id: row for row in view.open}
        self.actions_in_window = view.actions_in_window
        self.target = view.admission
        self.now_ns = now_ns
        self.expired = 0
        self.spent = view.account.spent
        self.chain_length = view.account.chain_length
        self.chain_head = view.account.chain_head
        self._writes = writes
        self._window_start = now_ns - window_ns(view.account.window_seconds)

    def expire_leases(self, keep: str | None = None) -> int:
        """Closes the open reservations whose lease has passed (all but `keep`)."""
        expired = [r for r in self.open.values() if r.lease_until_ns <= self.now_ns and r.id != keep]
        for row in expired:
            if row.state == "admitted":
                self.change(_changed(row, "released"), "released", reason="lease expired")
            else:
                self.change(_changed(row, "expired", counted=False), "expired", reason="lease expired")
        return len(expired)

    def add(self, row: AdmissionRow, action_json: str, config_json: str) -> None:
        """Adds a decision's row; its record carries, as canonical JSON, the action and the
        configuration it was certified with, so that a replay can certify it again."""
        self._writes.new_admissions.append(row)
        if row.state in ("admitted", "pending"):
            self.open[row.id] = row
        self._append(row.state, row, row.certificate, action=action_json, config=config_json)

    def change(
        self,
        row: AdmissionRow,
        kind: EventKind,
        *,
        actor: str | None = None,
        amount: float | None = None,
        late: bool = False,
        reason: str | None = None,
    ) -> None:
        self._writes.changed_admissions.append(row)
        was = self.open.pop(row.id, None)
        if row.state in ("admitted", "pending"):
            self.open[row.id] = row
        if was is not None and was.counted and not row.counted and was.created_ns > self._window_start:
            self.actions_in_window -= 1
        if amount is not None:
            self.spent = self.spent + amount
        if self.target is not None and self.target.id == row.id:
            self.target = row
        self._append(kind, row, _certificate_text(row), actor=actor, amount=amount, late=late, reason=reason)

    def _append(
        self,
        kind: EventKind,
        row: AdmissionRow,
        certificate: str,
        *,
        actor: str | None = None,
        amount: float | None = None,
        late: bool = False,
        reason: str | None = None,
        action: str | None = None,
        config: str | None = None,
    ) -> None:
        seq = self.chain_length + 1
        name = self.account.name
        body = event_body(
            kind=kind, account=name, seq=seq, admission=row.id, at_ns=self.now_ns, cost=row.cost,
            created_ns=row.created_ns, lease_until_ns=row.lease_until_ns, certificate=certificate, actor=actor,
            amount=amount, late=late, reason=reason, action=action, config=config,
        )
        digest = record_hash(self.chain_head, body)
        self._writes.events.append(EventRow(name, seq, kind, row.id, self.now_ns, body, self.chain_head, digest))
        self.chain_length = seq
        self.chain_head = digest

    def finish(self) -> None:
        """Hands the account's new spent and chain head to the writes, if anything was recorded."""
        if self._writes.events:
            a = self.account
            self._writes.account = AccountRow(
                a.name, a.budget_limit, a.rate_limit, a.window_seconds, self.spent, self.chain_length, self.chain_head
            )


def _changed(
    row: AdmissionRow,
    state: AdmissionState,
    *,
    lease_until_ns: int | None = None,
    counted: bool | None = None,
    charged: float | None = None,
    decided_by: str | None = None,
) -> AdmissionRow:
    """The row in a new state; the other arguments replace its fields when given."""
    return AdmissionRow(
        row.id, row.account, row.action_id, row.agent_id, row.cost, state,
        row.created_ns,
        row.lease_until_ns if lease_until_ns is None else lease_until_ns,
        row.counted if counted is None else counted,
        row.charged if charged is None else charged,
        row.decided_by if decided_by is None else decided_by,
        row.certificate,
    )


def _certificate_text(row: AdmissionRow) -> str:
    """The row's certificate as it goes into a record. The row was read from the store, so its
    text is checked to be one JSON object before it is written into another record's body,
    unless it is the very text this process wrote for that admission."""
    if _WRITTEN.holds(row.id, row.certificate):
        return row.certificate
    try:
        fields = json.loads(row.certificate)
    except ValueError:
        fields = None
    if not isinstance(fields, dict):
        raise StoreError(f"admission {row.id} has a stored certificate that is not a JSON object")
    return row.certificate


class _WrittenCertificates:
    """The certificate texts of the admissions this process made lately, by admission id."""

    _SIZE = 4096

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._texts: dict[str, str] = {}

    def reset(self) -> None:
        self._lock = threading.Lock()
        self._texts = {}

    def add(self, admission_id: str, text: str) -> None:
        with self._lock:
            if len(self._texts) >= self._SIZE:
                del self._texts[next(iter(self._texts))]
            self._texts[admission_id] = text

    def holds(self, admission_id: str, text: str) -> bool:
        return self._texts.get(admission_id) == text


_WRITTEN = _WrittenCertificates()


# A child process starts with its own: a lock held by another thread at the fork would never be
# released in the child.
os.register_at_fork(after_in_child=_WRITTEN.reset)


class _Plan[T]:
    """One operation on one account, apart from how it reaches the store: the account to lock,
    the admission to read with it, and the step that decides on what was read and fills the
    writes. ``Ledger`` and ``AsyncLedger`` run the same plans; they differ only in how they do
    the locked read and the commit. Everything a plan refuses by its arguments alone is refused
    when it is made, before any I/O."""

    __slots__ = ("account", "step", "admission_id", "keep")

    def __init__(
        self,
        account: str,
        step: Callable[[_Operation], T],
        admission_id: str | None = None,  # read under the lock too (``LockedAccount.admission``)
        keep: str | None = None,  # an admission whose passed lease is left to `step` to judge
    ) -> None:
        self.account = account
        self.step = step
        self.admission_id = admission_id
        self.keep = keep

    def run(self, view: LockedAccount, writes: Writes, now_ns: int) -> T:
        op = _Operation(view, writes, now_ns)
        op.expired = op.expire_leases(keep=self.keep)
        result = self.step(op)
        op.finish()
        return result


type _AdmissionStep = Callable[[_Operation, AdmissionRow], AdmissionRow]


def _new_account(name: str, budget_limit: float, rate_limit: float, window_seconds: float) -> AccountRow:
    _check_new_name(name, "account name")
    asked = {"budget_limit": budget_limit, "rate_limit": rate_limit, "window_seconds": window_seconds}
    limits: list[float] = []
    for what, value in asked.items():
        number = _number(value)
        if number is None or not math.isfinite(number) or number <= 0:
            raise InvalidInput(f"{what} must be a finite number above 0, not {_shown(value)}")
        limits.append(number)
    budget, rate, window = limits
    if _seconds_ns(window, "window_seconds") <= 0:
        raise InvalidInput(f"window_seconds {window!r} is shorter than a nanosecond")
    return AccountRow(name, budget, rate, window, 0.0, 0, "")


def _check_same_limits(stored: AccountRow, asked: AccountRow) -> None:
    if (stored.budget_limit, stored.rate_limit, stored.window_seconds) != (
        asked.budget_limit, asked.rate_limit, asked.window_seconds
    ):
        raise AccountConflict(
            f"account {asked.name!r} exists with budget_limit={stored.budget_limit!r}, "
            f"rate_limit={stored.rate_limit!r}, window_seconds={stored.window_seconds!r}; "
            f"asked for {asked.budget_limit!r}, {asked.rate_limit!r}, {asked.window_seconds!r}"
        )


def _admission_plan(
    account: str,
    action: SimpleAction,
    cost: float,
    config: CertifierConfig | None,
    lease_seconds: float | None,
    default_lease_ns: int,
) -> _Plan[tuple[AdmissionRow, SafetyCertificate]]:
    _check_name(account, "account name")
    action = _frozen_action(action)
    amount = _check_amount(cost, "cost")
    checked_config = _frozen_config(config)
    decision_action = action_json(action)
    decision_config = _DEFAULT_CONFIG_JSON if checked_config is _DEFAULT_CONFIG else config_json(checked_config)
    lease_ns = default_lease_ns if lease_seconds is None else _lease_ns(lease_seconds)

    def admit(op: _Operation) -> tuple[AdmissionRow, SafetyCertificate]:
        # Certified against the account as it stands with this action: spent, the open
        # reservations and this cost; the actions in the window and this one.
        projected = projected_spend(op.spent, [r.cost for r in op.open.values()], amount)
        certificate = _ADAPTERS.certify(
            op.account.budget_limit, op.account.rate_limit, projected, op.actions_in_window + 1, action, checked_config
        )
        state = _STATE_OF_DECISION.get(certificate.decision.partition(" ")[0])
        if state is None:
            raise LedgerError(f"unexpected decision {certificate.decision!r}: nothing admitted")
        row = AdmissionRow(
            _admission_id(op.now_ns),
            account,
            action.action_id,
            action.agent_id,
            amount,
            state,
            op.now_ns,
            op.now_ns + lease_ns,
            state != "refused",  # counted
            None,  # charged
            None,  # decided_by
            certificate_json(certificate),
        )
        _WRITTEN.add(row.id, row.certificate)
        op.add(row, decision_action, decision_config)
        return row, certificate

    return _Plan(account, admit)


def _admission_id(now_ns: int) -> str:
    """32 hex digits: the time, so that ids made one after another sort together (a new one goes
    at the end of the store's id index, on a page it has at hand), then 64 random bits."""
    return f"adm-{now_ns & 0xFFFF_FFFF_FFFF_FFFF:016x}{os.urandom(8).hex()}"


def _expiry_plan(account: str) -> _Plan[int]:
    _check_name(account, "account name")
    return _Plan(account, lambda op: op.expired)


def _admission_step_plan(account: str, admission_id: str, step: _AdmissionStep, *, keep: bool = False) -> _Plan[AdmissionRow]:
    """Runs `step` on the admission's row as read under its account's lock. With `keep`, its own
    passed lease is left to `step` rather than closed first."""

    def on_target(op: _Operation) -> AdmissionRow:
        if op.target is None:
            raise UnknownAdmission(f"no admission {admission_id!r}")
        return step(op, op.target)

    return _Plan(account, on_target, admission_id, admission_id if keep else None)


def _check_admission_id(admission_id: object) -> str:
    if not isinstance(admission_id, str):
        raise InvalidInput(f"an admission id is a str, not {type(admission_id).__name__}")
    # Checked as text before any store sees it: a lone surrogate (what Python makes of bytes on a
    # command line that are not UTF-8) cannot even be sent to one.
    _check_text(admission_id, "admission id", InvalidInput)
    return admission_id


def _approval(by: str) -> _AdmissionStep:
    _check_new_name(by, "the approver's name")

    def approve(op: _Operation, row: AdmissionRow) -> AdmissionRow:
        _require_state(row, "pending", "approved")
        lease = row.lease_until_ns - row.created_ns
        approved = _changed(row, "admitted", decided_by=by, lease_until_ns=op.now_ns + lease)
        op.change(approved, "approved", actor=by)
        return approved

    return approve


def _denial(by: str) -> _AdmissionStep:
    _check_new_name(by, "the denier's name")

    def deny(op: _Operation, row: AdmissionRow) -> AdmissionRow:
        _require_state(row, "pending", "denied")
        denied = _changed(row, "denied", decided_by=by, counted=False)
        op.change(denied, "denied", actor=by)
        return denied

    return deny


def _settlement(actual_cost: float) -> _AdmissionStep:
    amount = _check_amount(actual_cost, "actual_cost")

    def settle(op: _Operation, row: AdmissionRow) -> AdmissionRow:
        # A reservation that its lease released (charged left None) can still be settled: the
        # money was spent.
        lease_released = row.state == "released" and row.charged is None
        if row.state == "settled":
            raise AlreadySettled(f"admission {row.id} was settled already (charged {row.charged!r})")
        if row.state != "admitted" and not lease_released:
            raise InvalidTransition(f"admission {row.id} is {row.state}; only an admitted one can be settled")
        late = lease_released or row.lease_until_ns <= op.now_ns
        settled = _changed(row, "settled", charged=amount)
        op.change(settled, "settled", amount=amount, late=late)
        return settled

    return settle


def _release(op: _Operation, row: AdmissionRow) -> AdmissionRow:
    if row.state in ("released", "withdrawn"):
        return row  # released already, by the worker or by its lease, or withdrawn
    if row.state == "settled":
        raise AlreadySettled(f"admission {row.id} was settled already (charged {row.charged!r})")
    if row.state == "pending":
        # The worker no longer wants the action: the reservation is freed at once and nobody can
        # approve it any more. One whose lease has passed is expired, as any operation would.
        if row.lease_until_ns <= op.now_ns:
            expired = _changed(row, "expired", counted=False)
            op.change(expired, "expired", reason="lease expired")
            return expired
        withdrawn = _changed(row, "withdrawn", counted=False)
        op.change(withdrawn, "withdrawn", reason="withdrawn by the worker")
        return withdrawn
    _require_state(row, "admitted", "released")
    released = _changed(row, "released", charged=0.0)
    op.change(released, "released", reason="released by the worker")
    return released


def _exit_step(row: AdmissionRow, exc: BaseException | None) -> _AdmissionStep | None:
    """What leaving an admission's ``with`` block does: an admitted one is settled at its
    reserved cost when the block ends normally and released when it ends by an exception; any
    other is left as it is."""
    if row.state != "admitted":
        return None
    return _settlement(row.cost) if exc is None else _release


def _release_failed(exc: BaseException, admission_id: str, err: LedgerError) -> None:
    exc.add_note(f"admission {admission_id} could not be released ({err}); its lease releases it")


def _wait_deadline(timeout: float | None) -> float | None:
    """The ``time.monotonic()`` at which a wait of `timeout` seconds ends; None for no end."""
    if timeout is None:
        return None
    seconds = _number(timeout)
    if seconds is None or math.isnan(seconds):
        raise InvalidInput(f"timeout must be a number of seconds or None, not {_shown(timeout)}")
    return None if seconds == math.inf else time.monotonic() + seconds


def _lease_passed(row: AdmissionRow, now_ns: int) -> bool:
    """Whether a pending admission's lease has passed, so that waiting on it must expire it."""
    return row.state == "pending" and now_ns >= row.lease_until_ns


def _stored(row: AdmissionRow) -> StoredCertificate:
    return stored_certificate(json.loads(row.certificate))


def _record_line(event: EventRow) -> str:
    return canonical_json({
        "type": "record", "account": event.account, "seq": event.seq, "kind": event.kind,
        "admission": event.admission_id, "at_ns": event.at_ns, "prev_hash": event.prev_hash,
        "hash": event.hash, "body": event.body,
    })


def _head_line(head: ChainHead) -> str:
    return canonical_json({"type": "head", "account": head.account, "length": head.length, "hash": head.hash})


class _AdmissionRecord:
    """What an admission is: its row as last read and its certificate. ``Admission`` and
    ``AsyncAdmission`` add the operations."""

    __slots__ = ("_certificate", "_row")

    def __init__(self, row: AdmissionRow, certificate: Certificate) -> None:
        self._row = row
        self._certificate = certificate

    @property
    def id(self) -> str:
        return self._row.id

    @property
    def account(self) -> str:
        return self._row.account

    @property
    def certificate(self) -> Certificate:
        """The ``SafetyCertificate`` for an admission made by this object's ``admit``; the stored
        fields (``StoredCertificate``) for one read back from the ledger."""
        return self._certificate

    @property
    def state(self) -> AdmissionState:
        return self._row.state

    @property
    def cost(self) -> float:
        return self._row.cost

    @property
    def charged(self) -> float | None:
        return self._row.charged

    @property
    def decided_by(self) -> str | None:
        return self._row.decided_by

    @property
    def created_ns(self) -> int:
        return self._row.created_ns

    @property
    def lease_until_ns(self) -> int:
        return self._row.lease_until_ns

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.id} {self.state} cost={self.cost!r} account={self.account!r}>"


class Admission(_AdmissionRecord):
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
        self._step(_settlement(actual_cost))

    def release(self) -> None:
        """Frees the reservation, charging nothing: an admitted action stays counted in its
        window; a pending one is withdrawn (no person can approve it any more, and it no longer
        counts)."""
        self._step(_release)

    def wait(self, timeout: float | None = None) -> AdmissionState:
        """Waits until a pending admission is approved, denied or expired (its lease passing)
        and returns its state; still "pending" when `timeout` seconds pass first."""
        deadline = _wait_deadline(timeout)
        while True:
            row = self._ledger._reload(self._row.id)
            if _lease_passed(row, self._ledger._now()):
                self._ledger.expire_leases(row.account)
                row = self._ledger._reload(self._row.id)
            self._row = row
            if row.state != "pending":
                return row.state
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return row.state
            time.sleep(_WAIT_POLL_SECONDS if remaining is None else min(_WAIT_POLL_SECONDS, remaining))

    def _step(self, step: _AdmissionStep) -> None:
        # The row knows its account, so the step needs no read to find it.
        self._row = self._ledger._execute(_admission_step_plan(self._row.account, self._row.id, step, keep=True))

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        step = _exit_step(self._row, exc)
        if step is None:
            return
        if exc is None:
            self._step(step)
            return
        try:
            self._step(step)
        except LedgerError as err:
            _release_failed(exc, self.id, err)


class _LedgerClock:
    """What a ledger keeps beside its store, whether its operations block or are coroutines: the
    clock its operations read, the default lease, and whether it was closed."""

    def __init__(self, *, clock: Clock, lease_seconds: float) -> None:
        self._clock = clock
        self._lease_ns = _lease_ns(lease_seconds)
        self._closed = False

    @property
    def closed(self) -> bool:
        return self._closed

    def _now(self) -> int:
        return int(self._clock())

    def _check_open(self) -> None:
        if self._closed:
            raise LedgerClosed("the ledger is closed")


class Ledger(_LedgerClock):
    """A shared ledger of accounts, admissions and their audit chains.

    One ``Ledger`` holds one connection to its store: connect once per process (never share one
    across ``fork``); threads of a process may share it.
    """

    def __init__(self, backend: Backend, *, clock: Clock = time.time_ns, lease_seconds: float = DEFAULT_LEASE_SECONDS) -> None:
        super().__init__(clock=clock, lease_seconds=lease_seconds)
        self._backend = backend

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
        timeout = _check_connect_options(lease_seconds, durability, timeout_s)
        backend = _open_backend(target, durability=durability, timeout_s=timeout, create=create)
        return cls(backend, clock=clock, lease_seconds=lease_seconds)

    # -- life cycle

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            self._backend.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    # -- accounts

    def open_account(
        self, name: str, budget_limit: float, rate_limit: float, window_seconds: float
    ) -> AccountSnapshot:
        """Creates the account, or finds it when it exists with the same limits
        (``AccountConflict`` when its limits differ). A new account's chain starts with the
        record of its limits."""
        self._check_open()
        asked = _new_account(name, budget_limit, rate_limit, window_seconds)
        row, opening = opened_account(asked, self._now())
        _check_same_limits(self._backend.open_account(row, opening), asked)
        return self.account(name)

    def account(self, name: str) -> AccountSnapshot:
        self._check_open()
        _check_name(name, "account name")
        return _snapshot(self._backend.account(name, self._now()))

    def accounts(self) -> list[AccountSnapshot]:
        self._check_open()
        return [self.account(row.name) for row in self._backend.accounts()]

    # -- admissions

    def admit(
        self,
        account: str,
        action: SimpleAction,
        cost: float,
        config: CertifierConfig | None = None,
        *,
        lease_seconds: float | None = None,
    ) -> Admission:
        """Certifies `action` against the account as it will stand with this action (spent, open
        reservations and `cost`; the actions in the window and this one) and, in the same
        transaction, reserves `cost` ("admitted"), holds it for a person ("pending") or refuses
        the action ("refused")."""
        self._check_open()
        plan = _admission_plan(account, action, cost, config, lease_seconds, self._lease_ns)
        row, certificate = self._execute(plan)
        return Admission(self, row, certificate)

    def admission(self, admission_id: str) -> Admission:
        self._check_open()
        return self._admission(self._reload(_check_admission_id(admission_id)))

    def pending(self, account: str | None = None) -> list[Admission]:
        """Pending admissions, oldest first, with their certificates as stored; of one account
        (``UnknownAccount`` when there is none of that name) or of all."""
        self._check_open()
        if account is not None:
            _check_name(account, "account name")
        rows = self._backend.pending(account)
        if account is not None and not rows:
            # Nothing pending, or no such account: only a read of the account tells them apart.
            self._backend.account(account, self._now())
        return [self._admission(row) for row in rows]

    def approve(self, admission_id: str, by: str) -> Admission:
        """Admits a pending admission: its reservation stands, with a new lease from now."""
        return self._decide(admission_id, _approval(by))

    def deny(self, admission_id: str, by: str) -> Admission:
        """Refuses a pending admission: its reservation is freed and it no longer counts."""
        return self._decide(admission_id, _denial(by))

    def expire_leases(self, account: str | None = None) -> int:
        """Closes the reservations whose lease has passed, in one account or all; returns how
        many. Every operation on an account does this first, so calling it is never required."""
        self._check_open()
        names = [account] if account is not None else [row.name for row in self._backend.accounts()]
        return sum(self._execute(_expiry_plan(name)) for name in names)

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
                    yield _record_line(event)
        for head in heads:
            yield _head_line(head)

    def export(self, file: IO[str], *, heads_only: bool = False) -> int:
        """Writes ``export_lines`` to `file`, one line each; returns the number of lines."""
        count = 0
        for line in self.export_lines(heads_only=heads_only):
            file.write(line + "\n")
            count += 1
        return count

    # -- internals shared with Admission

    def _execute[T](self, plan: _Plan[T]) -> T:
        """The locked read, the plan's step, and the commit of what it wrote."""
        self._check_open()
        now = self._now()
        with self._backend.locked(plan.account, now, plan.admission_id) as (view, writes):
            return plan.run(view, writes, now)

    def _reload(self, admission_id: str) -> AdmissionRow:
        self._check_open()
        row = self._backend.admission(admission_id)
        if row is None:
            raise UnknownAdmission(f"no admission {admission_id!r}")
        return row

    def _admission(self, row: AdmissionRow) -> Admission:
        return Admission(self, row, _stored(row))

    def _decide(self, admission_id: str, step: _AdmissionStep) -> Admission:
        # The id alone does not say which account to lock: one read finds it.
        account = self._reload(_check_admission_id(admission_id)).account
        return self._admission(self._execute(_admission_step_plan(account, admission_id, step)))


def _check_connect_options(lease_seconds: float, durability: Durability, timeout_s: float) -> float:
    """Refuses bad options of ``connect`` before anything is opened; returns the timeout. A
    timeout of 0 means not to wait at all for a busy store or a locked account."""
    _lease_ns(lease_seconds)
    if durability not in ("process-crash", "power-loss"):
        raise InvalidInput(f"durability must be 'process-crash' or 'power-loss', not {_shown(durability)}")
    timeout = _number(timeout_s)
    if timeout is None or not 0 <= timeout <= MAX_TIMEOUT_SECONDS:  # NaN fails both
        raise InvalidInput(
            f"timeout_s must be a number of seconds from 0 to {MAX_TIMEOUT_SECONDS}, not {_shown(timeout_s)}"
        )
    return timeout


# The schemes of the PostgreSQL URLs that libpq reads, as it spells them.
_POSTGRES_SCHEMES = ("postgresql://", "postgres://")


def _is_postgres_target(target: object) -> bool:
    """Whether `target` names a PostgreSQL database rather than an SQLite file. A target that
    looks like a URL of another scheme is refused: taken as a file's path, it would make a file
    of that name and show the URL, password and all, in every message."""
    if not isinstance(target, str | os.PathLike):
        raise InvalidInput(f"a ledger target is a path, not {type(target).__name__}")
    path = os.fspath(target)
    if not isinstance(path, str):
        raise InvalidInput(f"a ledger target is a str path, not {type(path).__name__}")
    if path.startswith(_POSTGRES_SCHEMES):
        return True
    scheme, colon, rest = path.partition(":")
    is_scheme = scheme[:1].isalpha() and all(c.isalnum() or c in "+-." for c in scheme) and scheme.isascii()
    if colon and is_scheme and (rest.startswith("//") or scheme.lower() == "sqlite"):
        # Only the scheme is shown: the rest may hold a password.
        raise InvalidTarget(
            f"a ledger target cannot be a {scheme[:40]}: URL; give a postgresql:// (or postgres://) URL,"
            " or an SQLite file's path without a scheme"
        )
    return False


def _open_backend(target: str | os.PathLike[str], *, durability: Durability, timeout_s: float, create: bool) -> Backend:
    if _is_postgres_target(target):
        # Imported only here: psycopg is needed for PostgreSQL targets alone. Every commit there
        # waits for the server's write-ahead log, which meets both durabilities.
        from .backend_postgres import PostgresBackend

        return PostgresBackend(os.fspath(target), lock_timeout=timeout_s, create=create)
    from .backend_sqlite import SqliteBackend

    return SqliteBackend(target, durability=durability, timeout_s=timeout_s, create=create)


def _require_state(row: AdmissionRow, state: AdmissionState, becoming: str) -> None:
    if row.state != state:
        raise InvalidTransition(f"admission {row.id} is {row.state}; only a {state} one can be {becoming}")


def _number(value: object) -> float | None:
    """A caller's number as a float, read once: every check and every use takes this value, so a
    subclass that answers one thing to a comparison and another to ``float()`` cannot pass a check
    as one number and be used as another. An int too large for a float is infinite; a bool or
    anything that is not an int or a float is None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, float):
        return float.__float__(value)  # the stored value, whatever the subclass's __float__ says
    if isinstance(value, int):
        try:
            return int.__float__(value)
        except OverflowError:
            return math.inf if int.__gt__(value, 0) else -math.inf
    return None


def _shown(value: object) -> str:
    """A caller's value in a message: numbers as the ledger read them, anything else by its type."""
    number = _number(value)
    if number is not None:
        return repr(number)
    if isinstance(value, str) and type(value) is str:
        return repr(value)
    return type(value).__name__


def _finite(value: object) -> bool:
    number = _number(value)
    return number is not None and math.isfinite(number)


def _seconds_ns(seconds: float, what: str) -> int:
    """A duration from a caller in nanoseconds: finite, above 0 and at most ``MAX_WINDOW_NS``."""
    number = _number(seconds)
    if number is None or not math.isfinite(number) or number <= 0:
        raise InvalidInput(f"{what} must be a finite number above 0, not {_shown(seconds)}")
    ns = round(number * 1_000_000_000) if number < 1e18 else MAX_WINDOW_NS + 1  # no overflow to inf
    if ns > MAX_WINDOW_NS:
        raise InvalidInput(f"{what} {number!r} is longer than the {MAX_WINDOW_NS // 10**9} s a ledger keeps")
    return ns


def _lease_ns(lease_seconds: float) -> int:
    return max(1, _seconds_ns(lease_seconds, "lease_seconds"))


def _check_name(name: object, what: str) -> None:
    if not isinstance(name, str) or not name:
        raise InvalidInput(f"{what} must be a non-empty str, not {name!r}")
    _check_text(name, what, InvalidInput)


def _check_new_name(name: object, what: str) -> None:
    """A name the ledger is to store: ``_check_name``, and at most ``MAX_NAME_LENGTH`` long.
    Names are looked up at any length, so a longer one that an older ledger holds still works."""
    _check_name(name, what)
    assert isinstance(name, str)
    if len(name) > MAX_NAME_LENGTH:
        raise InvalidInput(f"{what} {name[:40]!r}... is {len(name)} characters long; the most is {MAX_NAME_LENGTH}")


def _check_text(text: str, what: str, error: type[InvalidInput]) -> None:
    """Text every store can hold: no lone surrogate (not UTF-8) and no NUL (PostgreSQL's text
    cannot hold one), refused alike whichever store the ledger is on."""
    try:
        text.encode()
    except UnicodeEncodeError:
        raise error(f"{what} {text!r} is not valid text (a lone surrogate)") from None
    if "\0" in text:
        raise error(f"{what} {text!r} holds a NUL character")


def _check_amount(value: object, what: str) -> float:
    number = _number(value)
    if number is None or not math.isfinite(number) or number < 0:
        raise InvalidCost(f"{what} must be a finite number at or above 0, not {_shown(value)}")
    return number


# The configuration of an admission made without one; never handed out, so never changed.
_DEFAULT_CONFIG = CertifierConfig()
_DEFAULT_CONFIG_JSON = config_json(_DEFAULT_CONFIG)
_DEFAULT_CONFIG_FIELDS = config_fields(_DEFAULT_CONFIG)


def _frozen_config(config: object) -> CertifierConfig:
    """The configuration to certify with, read once: the caller's object may change while the
    admission waits for its account, so a copy of its thresholds is checked and used."""
    if config is None:
        return _DEFAULT_CONFIG
    if not isinstance(config, CertifierConfig):
        raise InvalidConfig(f"config must be a CertifierConfig or None, not {type(config).__name__}")
    thresholds = config_fields(config)
    for name, value in thresholds.items():
        if not _finite(value):
            raise InvalidConfig(f"config.{name} must be finite, not {value!r}")
    if thresholds == _DEFAULT_CONFIG_FIELDS:
        return _DEFAULT_CONFIG
    return CertifierConfig(**thresholds)  # type: ignore[arg-type]


def _frozen_action(action: object) -> SimpleAction:
    """The action to certify and record, read once: ``SimpleAction`` is mutable, and another
    thread or task may change the caller's object while the admission waits for its account, so
    a copy of its fields is checked, certified and recorded."""
    if not isinstance(action, SimpleAction):
        raise InvalidAction(f"action must be a tolsa_safety.SimpleAction, not {type(action).__name__}")
    action_id, agent_id = action.action_id, action.agent_id
    deltas = [(d.dimension, d.from_value, d.to_value) for d in action.state_deltas]
    _check_text(action_id, "the action's action_id", InvalidAction)
    _check_text(agent_id, "the action's agent_id", InvalidAction)
    for dimension, from_value, to_value in deltas:
        if dimension not in ACCEPTED_DIMENSIONS:
            raise InvalidAction(
                f"the action has a delta on {dimension!r}, a dimension that certification does not "
                f"read; the accepted dimensions are {', '.join(ACCEPTED_DIMENSIONS)}"
            )
        if not (math.isfinite(from_value) and math.isfinite(to_value)):
            raise InvalidAction(
                f"the action's delta on {dimension!r} has a value that is not finite "
                f"({from_value!r} to {to_value!r})"
            )
    return SimpleAction(action_id, agent_id, [StateDelta(*delta) for delta in deltas])
