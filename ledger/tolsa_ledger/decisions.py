"""The ledger's decisions, apart from all I/O.

Every operation on an account runs in a batch's transaction (``batching.py``, ``backend.py``),
on the account as read under its lock and as the operations before it in the batch left it: it
first closes the reservations whose lease has passed, then decides on what it read, and appends
what it did to the account's hash chain. Since each admission certifies against the accounts
exactly as the operation before it left them, the admissions of any number of workers are
serializable: replaying the chain in order reproduces every decision.

The decisions are made here, apart from the I/O (``Plan``): a plan takes the account as read
under its lock and the time of the operation and fills the writes; a driver only does the read
and the commit around it. This module reads no clock and touches no store. ``Ledger``
(``ledger.py``) drives plans with blocking calls, ``AsyncLedger`` (``async_ledger.py``) with
coroutines; both run the same plans. Whatever a plan refuses by its arguments alone is refused
when it is made, before any I/O.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
import os
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Literal

from tolsa_safety import CertifierConfig, SimpleAction

from .backend import AccountRow, AdmissionRow, AdmissionState, EventKind, EventRow, LockedAccount, Writes, window_ns
from .certification import ADAPTERS, projected_spend
from .chain import (
    Certificate,
    limits_record,
    JSONValue,
    ToolCall,
    action_json,
    canonical_json,
    certificate_json,
    config_json,
    event_body,
    record_hash,
    stored_certificate,
)
from .errors import (
    AccountClosed,
    AccountConflict,
    AlreadySettled,
    InvalidInput,
    InvalidTransition,
    LedgerError,
    RequestConflict,
    StoreError,
    UnknownAdmission,
)
from .inputs import (
    DEFAULT_CONFIG,
    account_limit,
    account_limits,
    check_amount,
    check_name,
    check_new_name,
    check_reason,
    frozen_action,
    frozen_config,
    frozen_tool_call,
    lease_ns,
)
from .periods import PeriodSpend, check_budget_period

STATE_OF_DECISION: dict[str, AdmissionState] = {
    "Certified": "admitted",
    "CertifiedWithWarning": "admitted",
    "EscalateToHuman": "pending",
    "Blocked": "refused",
}

# The recorded configuration of an admission made without one.
_DEFAULT_CONFIG_JSON = config_json(DEFAULT_CONFIG)


@dataclass(frozen=True, slots=True)
class AgentSpend:
    """One agent's part of an account: what its settlements charged against the budget (within
    the current period, for an account with a budget period) and what its open admissions hold."""

    spent: float
    reserved: float


@dataclass(frozen=True, slots=True)
class AccountSnapshot:
    """An account as it stood at one read. ``reserved`` is the cost held by open admissions
    (admitted or pending), including any whose lease has passed but that no operation on the
    account has released yet. ``spent`` is every settlement's charge since the account was
    opened; ``period_spent`` is what counts against the budget: the charges of the reservations
    made in the current budget period (``budget_period``, which started at ``period_start_ns``),
    or ``spent`` for an account without one. ``by_agent`` holds each agent's part when asked for
    (``Ledger.account(name, by_agent=True)``), else None."""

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
    budget_period: str | None = None
    period_start_ns: int | None = None
    period_spent: float = 0.0
    closed: bool = False
    by_agent: dict[str, AgentSpend] | None = None

    @property
    def headroom(self) -> float:
        return self.budget_limit - self.period_spent - self.reserved


def snapshot(view: LockedAccount, now_ns: int, agents_spent: dict[str, float] | None = None) -> AccountSnapshot:
    """The account as read at `now_ns`; with `agents_spent` (each agent's charges counted against
    the budget, as ``Backend.agent_spend`` reads them), each agent's part too."""
    a = view.account
    period = current_period(a, now_ns)
    by_agent: dict[str, AgentSpend] | None = None
    if agents_spent is not None:
        held: dict[str, list[float]] = {}
        for r in view.open:
            held.setdefault(r.agent_id, []).append(r.cost)
        by_agent = {
            agent: AgentSpend(agents_spent.get(agent, 0.0), math.fsum(held.get(agent, ())))
            for agent in sorted(agents_spent.keys() | held.keys())
        }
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
        budget_period=a.budget_period,
        period_start_ns=None if period is None else period.start_ns,
        period_spent=a.spent if period is None else period.spent,
        closed=a.closed,
        by_agent=by_agent,
    )


def current_period(account: AccountRow, now_ns: int) -> PeriodSpend | None:
    """The account's budget period as read at `now_ns`, None for an account without one."""
    if account.budget_period is None:
        return None
    period = check_budget_period(account.budget_period)
    assert period is not None
    return PeriodSpend(period, account.period_start_ns, account.period_spent).at(now_ns)


class Operation:
    """One operation's view of a locked account: what it read, what it changes, and the chain
    records it appends, each linked to the one before."""

    __slots__ = (
        "account", "open", "actions_in_window", "target", "now_ns", "expired", "spent", "period", "chain_length",
        "chain_head", "_writes", "_window_start",
    )

    def __init__(self, view: LockedAccount, writes: Writes, now_ns: int) -> None:
        self.account = view.account  # its limits (``set_account``); what else changes is kept below
        self.open = {row.id: row for row in view.open}
        self.actions_in_window = view.actions_in_window
        self.target = view.admission
        self.now_ns = now_ns
        self.expired = 0
        self.spent = view.account.spent
        self.period = current_period(view.account, now_ns)
        self.chain_length = view.account.chain_length
        self.chain_head = view.account.chain_head
        self._writes = writes
        self._window_start = now_ns - window_ns(view.account.window_seconds)

    def expire_leases(self, keep: str | None = None) -> int:
        """Closes the open reservations whose lease has passed (all but `keep`)."""
        expired = [r for r in self.open.values() if r.lease_until_ns <= self.now_ns and r.id != keep]
        for row in expired:
            if row.state == "admitted":
                self.change(changed(row, "released"), "released", reason="lease expired")
            else:
                self.change(changed(row, "expired", counted=False), "expired", reason="lease expired")
        return len(expired)

    def add(self, row: AdmissionRow, action_json: str, config_json: str) -> None:
        """Adds a decision's row; its record carries, as canonical JSON, the action and the
        configuration it was certified with, so that a replay can certify it again."""
        self._writes.new_admissions.append(row)
        if row.state in ("admitted", "pending"):
            self.open[row.id] = row
        if row.counted and row.created_ns > self._window_start:
            self.actions_in_window += 1
        self._append(
            row.state, row, row.certificate, action=action_json, config=config_json, request_id=row.request_id,
            tool_call=row.tool_call,
        )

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
            if self.period is not None:
                self.period = self.period.charged(row.created_ns, amount)
        if self.target is not None and self.target.id == row.id:
            self.target = row
        self._append(kind, row, certificate_text(row), actor=actor, amount=amount, late=late, reason=reason)

    @property
    def budget_spent(self) -> float:
        """What counts against the budget: the current period's charges, or all of them."""
        return self.spent if self.period is None else self.period.spent

    def set_account(
        self, account: AccountRow, kind: Literal["limits", "closed"], *, actor: str, reason: str | None
    ) -> None:
        """Puts new limits (or the account's closing) in force and records them in its chain."""
        self.account = account
        record = limits_record(
            kind,
            dataclasses.replace(account, chain_length=self.chain_length, chain_head=self.chain_head),
            self.now_ns, actor=actor, reason=reason,
        )
        self._writes.events.append(record)
        self.chain_length = record.seq
        self.chain_head = record.hash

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
        request_id: str | None = None,
        tool_call: str | None = None,
    ) -> None:
        seq = self.chain_length + 1
        name = self.account.name
        body = event_body(
            kind=kind, account=name, seq=seq, admission=row.id, at_ns=self.now_ns, cost=row.cost,
            created_ns=row.created_ns, lease_until_ns=row.lease_until_ns, certificate=certificate, actor=actor,
            amount=amount, late=late, reason=reason, action=action, config=config, request_id=request_id,
            tool_call=tool_call,
        )
        digest = record_hash(self.chain_head, body)
        self._writes.events.append(EventRow(name, seq, kind, row.id, self.now_ns, body, self.chain_head, digest))
        self.chain_length = seq
        self.chain_head = digest

    def finish(self) -> LockedAccount:
        """Hands the account's new spent and chain head to the writes, if anything was recorded;
        returns the account as this operation leaves it, as a locked read would show it."""
        if self._writes.events:
            a, period = self.account, self.period
            # Built field by field: dataclasses.replace would cost more than the rest of this method.
            self._writes.account = AccountRow(
                a.name, a.budget_limit, a.rate_limit, a.window_seconds, self.spent, self.chain_length,
                self.chain_head, a.budget_period,
                a.period_start_ns if period is None else period.start_ns,
                a.period_spent if period is None else period.spent,
                a.closed,
            )
        ordered = sorted(self.open.values(), key=lambda row: (row.created_ns, row.id))
        return LockedAccount(self._writes.account or self.account, ordered, self.actions_in_window)


def changed(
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
        row.request_id,
        row.request_digest,
        row.tool_call,
    )


def certificate_text(row: AdmissionRow) -> str:
    """The row's certificate as it goes into a record. The row was read from the store, so its
    text is checked to be one JSON object before it is written into another record's body,
    unless it is the very text this process wrote for that admission."""
    if WRITTEN.holds(row.id, row.certificate):
        return row.certificate
    try:
        fields = json.loads(row.certificate)
    except ValueError:
        fields = None
    if not isinstance(fields, dict):
        raise StoreError(f"admission {row.id} has a stored certificate that is not a JSON object")
    return row.certificate


class WrittenCertificates:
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


WRITTEN = WrittenCertificates()


# A child process starts with its own: a lock held by another thread at the fork would never be
# released in the child.
os.register_at_fork(after_in_child=WRITTEN.reset)


class Plan[T]:
    """One operation on one account, apart from how it reaches the store: the account to lock,
    the admission to read with it, and the step that decides on what was read and fills the
    writes. Drivers differ only in how they do the locked read and the commit."""

    __slots__ = ("account", "step", "admission_id", "keep", "request_id", "repeat", "left")

    def __init__(
        self,
        account: str,
        step: Callable[[Operation], T],
        admission_id: str | None = None,  # read under the lock too (``LockedAccount.admission``)
        keep: str | None = None,  # an admission whose passed lease is left to `step` to judge
        request_id: str | None = None,  # its admission read under the lock too (``LockedAccount.requested``)
        repeat: Callable[[AdmissionRow], T] | None = None,  # the answer when that admission exists
    ) -> None:
        self.account = account
        self.step = step
        self.admission_id = admission_id
        self.keep = keep
        self.request_id = request_id
        self.repeat = repeat
        self.left: LockedAccount | None = None  # the account as the last run left it

    def run(self, view: LockedAccount, writes: Writes, now_ns: int) -> T:
        if self.repeat is not None and view.requested is not None:
            # A retry of a request that was decided: answered from what was stored, writing nothing.
            return self.repeat(view.requested)
        op = Operation(view, writes, now_ns)
        op.expired = op.expire_leases(keep=self.keep)
        result = self.step(op)
        self.left = op.finish()
        return result


type AdmissionStep = Callable[[Operation, AdmissionRow], AdmissionRow]


def new_account(
    name: str, budget_limit: float, rate_limit: float, window_seconds: float, budget_period: object = None
) -> AccountRow:
    """The row of an account to open, its limits checked."""
    check_new_name(name, "account name")
    budget, rate, window = account_limits(budget_limit, rate_limit, window_seconds)
    return AccountRow(name, budget, rate, window, 0.0, 0, "", check_budget_period(budget_period))


def check_same_limits(stored: AccountRow, asked: AccountRow) -> None:
    if stored.closed:
        raise AccountClosed(f"account {asked.name!r} was closed; open one of another name")
    if (stored.budget_limit, stored.rate_limit, stored.window_seconds, stored.budget_period) != (
        asked.budget_limit, asked.rate_limit, asked.window_seconds, asked.budget_period
    ):
        raise AccountConflict(
            f"account {asked.name!r} exists with budget_limit={stored.budget_limit!r}, "
            f"rate_limit={stored.rate_limit!r}, window_seconds={stored.window_seconds!r}, "
            f"budget_period={stored.budget_period!r}; asked for {asked.budget_limit!r}, {asked.rate_limit!r}, "
            f"{asked.window_seconds!r}, {asked.budget_period!r} (set_limits changes an account's limits)"
        )


def limits_plan(
    account: str,
    *,
    budget_limit: float | None,
    rate_limit: float | None,
    window_seconds: float | None,
    by: str,
    reason: str | None,
) -> Plan[None]:
    """Puts new limits in force for the admissions decided after it; a limit given as None is kept.
    A limit below what the account has spent or holds is allowed: it admits nothing more without
    a person."""
    check_name(account, "account name")
    check_new_name(by, "the name of who changes the limits")
    check_reason(reason)
    asked = {"budget_limit": budget_limit, "rate_limit": rate_limit, "window_seconds": window_seconds}
    given = {what: account_limit(what, value) for what, value in asked.items() if value is not None}
    if not given:
        raise InvalidInput("set_limits needs at least one of budget_limit, rate_limit and window_seconds")

    def set_limits(op: Operation) -> None:
        if op.account.closed:
            raise AccountClosed(f"account {account!r} was closed: its limits no longer change")
        a = op.account
        changed_limits = dataclasses.replace(
            a,
            budget_limit=given.get("budget_limit", a.budget_limit),
            rate_limit=given.get("rate_limit", a.rate_limit),
            window_seconds=given.get("window_seconds", a.window_seconds),
        )
        op.set_account(changed_limits, "limits", actor=by, reason=reason)

    return Plan(account, set_limits)


def closing_plan(account: str, *, by: str, reason: str | None) -> Plan[None]:
    """Closes the account to new admissions; its open reservations and pending escalations run
    their course (settled, released, approved, denied or expired as before)."""
    check_name(account, "account name")
    check_new_name(by, "the name of who closes the account")
    check_reason(reason)

    def close(op: Operation) -> None:
        if op.account.closed:
            raise AccountClosed(f"account {account!r} was closed already")
        op.set_account(dataclasses.replace(op.account, closed=True), "closed", actor=by, reason=reason)

    return Plan(account, close)


def admission_plan(
    account: str,
    action: SimpleAction,
    cost: float,
    config: CertifierConfig | None,
    lease_seconds: float | None,
    default_lease_ns: int,
    request_id: str | None = None,
    tool_call: ToolCall | None = None,
) -> Plan[tuple[AdmissionRow, Certificate]]:
    check_name(account, "account name")
    if request_id is not None:
        check_new_name(request_id, "request id")
    call = frozen_tool_call(tool_call)
    call_json = None if call is None else call.to_json()
    action = frozen_action(action)
    amount = check_amount(cost, "cost")
    checked_config = frozen_config(config)
    decision_action = action_json(action)
    decision_config = _DEFAULT_CONFIG_JSON if checked_config is DEFAULT_CONFIG else config_json(checked_config)
    lease = default_lease_ns if lease_seconds is None else lease_ns(lease_seconds)
    digest = None if request_id is None else request_digest(decision_action, decision_config, amount, call_json)

    def repeat(row: AdmissionRow) -> tuple[AdmissionRow, Certificate]:
        if row.request_digest != digest:
            raise RequestConflict(
                f"request id {request_id!r} was used on account {account!r} by admission {row.id} for another "
                "action, configuration, cost or tool call: nothing admitted"
            )
        try:
            fields = json.loads(row.certificate)
            if not isinstance(fields, dict):
                raise ValueError("not a JSON object")
            return row, stored_certificate(fields)
        except ValueError as err:
            raise StoreError(f"admission {row.id} has a stored certificate that does not read back ({err})") from None

    def admit(op: Operation) -> tuple[AdmissionRow, Certificate]:
        # Certified against the account as it stands with this action: spent, the open
        # reservations and this cost; the actions in the window and this one.
        if op.account.closed:
            raise AccountClosed(f"account {account!r} was closed: it admits nothing")
        projected = projected_spend(op.budget_spent, [r.cost for r in op.open.values()], amount)
        certificate = ADAPTERS.certify(
            op.account.budget_limit, op.account.rate_limit, projected, op.actions_in_window + 1, action, checked_config
        )
        state = STATE_OF_DECISION.get(certificate.decision.partition(" ")[0])
        if state is None:
            raise LedgerError(f"unexpected decision {certificate.decision!r}: nothing admitted")
        row = AdmissionRow(
            new_admission_id(op.now_ns),
            account,
            action.action_id,
            action.agent_id,
            amount,
            state,
            op.now_ns,
            op.now_ns + lease,
            state != "refused",  # counted
            None,  # charged
            None,  # decided_by
            certificate_json(certificate),
            request_id,
            digest,
            call_json,
        )
        WRITTEN.add(row.id, row.certificate)
        op.add(row, decision_action, decision_config)
        return row, certificate

    if request_id is None:
        return Plan(account, admit)
    return Plan(account, admit, request_id=request_id, repeat=repeat)


def request_digest(action: str, config: str, cost: float, tool_call: str | None = None) -> str:
    """What an admit asked for, to tell a retry from another request under the same id: the
    canonical JSON of its action and configuration, the repr of its cost and its tool call's
    canonical JSON when it has one."""
    asked: list[JSONValue] = [action, config, repr(cost)]
    if tool_call is not None:
        asked.append(tool_call)
    return hashlib.sha256(canonical_json(asked).encode()).hexdigest()


def new_admission_id(now_ns: int) -> str:
    """32 hex digits: the time, so that ids made one after another sort together (a new one goes
    at the end of the store's id index, on a page it has at hand), then 64 random bits."""
    return f"adm-{now_ns & 0xFFFF_FFFF_FFFF_FFFF:016x}{os.urandom(8).hex()}"


def expiry_plan(account: str) -> Plan[int]:
    check_name(account, "account name")
    return Plan(account, lambda op: op.expired)


def admission_step_plan(account: str, admission_id: str, step: AdmissionStep, *, keep: bool = False) -> Plan[AdmissionRow]:
    """Runs `step` on the admission's row as read under its account's lock. With `keep`, its own
    passed lease is left to `step` rather than closed first."""

    def on_target(op: Operation) -> AdmissionRow:
        if op.target is None:
            raise UnknownAdmission(f"no admission {admission_id!r}")
        return step(op, op.target)

    return Plan(account, on_target, admission_id, admission_id if keep else None)


def require_state(row: AdmissionRow, state: AdmissionState, becoming: str) -> None:
    if row.state != state:
        raise InvalidTransition(f"admission {row.id} is {row.state}; only a {state} one can be {becoming}")


def approval(by: str, reason: str | None = None) -> AdmissionStep:
    check_new_name(by, "the approver's name")
    check_reason(reason)

    def approve(op: Operation, row: AdmissionRow) -> AdmissionRow:
        require_state(row, "pending", "approved")
        lease = row.lease_until_ns - row.created_ns
        approved = changed(row, "admitted", decided_by=by, lease_until_ns=op.now_ns + lease)
        op.change(approved, "approved", actor=by, reason=reason)
        return approved

    return approve


def denial(by: str, reason: str | None = None) -> AdmissionStep:
    check_new_name(by, "the denier's name")
    check_reason(reason)

    def deny(op: Operation, row: AdmissionRow) -> AdmissionRow:
        require_state(row, "pending", "denied")
        denied = changed(row, "denied", decided_by=by, counted=False)
        op.change(denied, "denied", actor=by, reason=reason)
        return denied

    return deny


def settlement(actual_cost: float) -> AdmissionStep:
    amount = check_amount(actual_cost, "actual_cost")

    def settle(op: Operation, row: AdmissionRow) -> AdmissionRow:
        # A reservation that its lease released (charged left None) can still be settled: the
        # money was spent.
        lease_released = row.state == "released" and row.charged is None
        if row.state == "settled" and row.charged == amount:
            return row  # a retry of the settlement that was made: nothing more to write
        if row.state == "settled":
            raise AlreadySettled(f"admission {row.id} was settled already (charged {row.charged!r})")
        if row.state != "admitted" and not lease_released:
            raise InvalidTransition(f"admission {row.id} is {row.state}; only an admitted one can be settled")
        late = lease_released or row.lease_until_ns <= op.now_ns
        settled = changed(row, "settled", charged=amount)
        op.change(settled, "settled", amount=amount, late=late)
        return settled

    return settle


def release_step(op: Operation, row: AdmissionRow) -> AdmissionRow:
    if row.state in ("released", "withdrawn", "denied", "expired", "refused"):
        # Nothing is held any more: released already (by the worker or by its lease), withdrawn,
        # or closed by a person or a lease while the worker gave up waiting. A worker withdrawing
        # a pending admission races the person deciding it; whoever comes second changes nothing.
        return row
    if row.state == "settled":
        raise AlreadySettled(f"admission {row.id} was settled already (charged {row.charged!r})")
    if row.state == "pending":
        # The worker no longer wants the action: the reservation is freed at once and nobody can
        # approve it any more. One whose lease has passed is expired, as any operation would.
        if row.lease_until_ns <= op.now_ns:
            expired = changed(row, "expired", counted=False)
            op.change(expired, "expired", reason="lease expired")
            return expired
        withdrawn = changed(row, "withdrawn", counted=False)
        op.change(withdrawn, "withdrawn", reason="withdrawn by the worker")
        return withdrawn
    require_state(row, "admitted", "released")
    released = changed(row, "released", charged=0.0)
    op.change(released, "released", reason="released by the worker")
    return released


def exit_step(row: AdmissionRow, exc: BaseException | None) -> AdmissionStep | None:
    """What leaving an admission's ``with`` block does: an admitted one is settled at its
    reserved cost when the block ends normally and released when it ends by an exception; any
    other is left as it is."""
    if row.state != "admitted":
        return None
    return settlement(row.cost) if exc is None else release_step


def lease_passed(row: AdmissionRow, now_ns: int) -> bool:
    """Whether a pending admission's lease has passed, so that waiting on it must expire it."""
    return row.state == "pending" and now_ns >= row.lease_until_ns
