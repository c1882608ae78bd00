"""Checking a ledger's audit chains by replaying them from their stored records.

Per record: its columns agree with its body, its fields have the types the ledger writes, its
certificate's hash and id are those of the certificate's fields (recomputed by ``chain.py``, not by
the extension module), its decision fits its kind, it links to the record before and its hash is
that of its content.

Each chain is then replayed from its first record, which holds the account's limits ("opened"; an
account of a ledger older than schema 3 has its limits in the "limits" record its upgrade appended,
and the records before that one are replayed with those limits):

* every admission goes through legal states only: decided once (admitted, pending or refused);
  a pending one approved (then admitted), denied, withdrawn or expired; an admitted one settled
  or released; one released by its lease still settled, late. Each record carries the cost,
  creation time, lease and certificate the admission has at that point; a lease is closed only
  once it has passed, and only a lease that has passed makes a settlement late;
* every decision is certified again, as the ledger certified it, against the account as the
  records before it leave it (spent, open reservations, counted actions in the rate window, the
  limits in force) and must come out as recorded: decision, zone, margins, binding constraint and
  drift budget, and the certificate's hash must be that of the replayed certificate.

Per account, the row as stored must be what the replay leaves: spent, limits, open reservations,
the actions in the window now, the chain's length and head. Heads exported earlier can be checked
too: a chain rewritten or cut back since then no longer contains them.
"""

from __future__ import annotations

import bisect
import json
import math
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, Literal

from tolsa_safety import CertifierConfig, SafetyCertificate, SimpleAction, StateDelta

from .backend import Backend, EventRow, LockedAccount, window_ns
from .certification import ACCEPTED_DIMENSIONS, AdapterPool, projected_spend
from .chain import GENESIS, StoredCertificate, record_hash, stored_certificate, tool_call_from_fields
from .errors import InvalidInput, UnknownAccount
from .periods import BudgetPeriod, PeriodSpend, check_budget_period

# The decisions that each kind of admission record must carry.
_DECISION_OF_KIND = {
    "admitted": ("Certified", "CertifiedWithWarning"),
    "pending": ("EscalateToHuman",),
    "refused": ("Blocked",),
}
_DECISIONS = frozenset(_DECISION_OF_KIND)
_ACCOUNT_KINDS = frozenset({"opened", "limits", "closed"})
_FOLLOW_UPS = frozenset({"approved", "denied", "expired", "withdrawn", "released", "settled"})

# The fields of each sort of body, exactly: anything else was not written by the ledger.
_ADMISSION_FIELDS = frozenset({
    "account", "actor", "admission", "amount", "at_ns", "certificate", "cost", "created_ns", "kind", "late",
    "lease_until_ns", "reason", "seq",
})
_DECISION_FIELDS = _ADMISSION_FIELDS | {"action", "config"}
# An admit given a request id, or a tool call, records it with its decision.
_OPTIONAL_DECISION_FIELDS = frozenset({"request_id", "tool_call"})
_ACCOUNT_FIELDS = frozenset({
    "account", "actor", "admission", "at_ns", "budget_limit", "kind", "rate_limit", "reason", "seq", "window_seconds",
})
# An account with a budget period records it in each of its account records.
_OPTIONAL_ACCOUNT_FIELDS = frozenset({"budget_period"})
_CONFIG_FIELDS = frozenset({"safe_threshold", "caution_threshold", "block_threshold", "warning_margin_threshold"})
_ACTION_FIELDS = frozenset({"action_id", "agent_id", "deltas"})
# A window's start, now minus its length, stays within a signed 64-bit integer in every store.
_MAX_WINDOW_NS = 1 << 62

# The reasons of the two releases: a lease's leaves the reservation to be settled late.
_LEASE_RELEASE = "lease expired"
_WORKER_RELEASE = "released by the worker"


@dataclass(frozen=True, slots=True)
class ChainHead:
    """What to keep outside the ledger to detect a chain rewritten or cut back: its length and
    last hash (``Ledger.heads``, ``export --heads``)."""

    account: str
    length: int
    hash: str


@dataclass(frozen=True, slots=True)
class FailedRecord:
    account: str
    seq: int | None  # None when the failure is the account's row rather than one record
    reason: str


@dataclass(frozen=True, slots=True)
class VerificationReport:
    ok: bool
    records_checked: int
    accounts_checked: int
    failure: FailedRecord | None = None

    def __str__(self) -> str:
        if self.failure is None:
            return f"ok: {_count(self.records_checked, 'record')} in {_count(self.accounts_checked, 'chain')}"
        where = "its account row" if self.failure.seq is None else f"record {self.failure.seq}"
        return (
            f"FAILED: account {self.failure.account!r}, {where}: {self.failure.reason} "
            f"({_count(self.records_checked, 'record')} checked before it)"
        )


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


class _Failure(Exception):
    def __init__(self, seq: int | None, reason: str) -> None:
        super().__init__(reason)
        self.seq = seq
        self.reason = reason


def verify_chains(backend: Backend, now_ns: int, known_heads: Iterable[ChainHead] = ()) -> VerificationReport:
    """Replays every account's chain (see the module's text); `now_ns` is the time at which the
    accounts' rate windows are compared with the replay."""
    known: dict[str, list[ChainHead]] = {}
    for head in known_heads:
        known.setdefault(head.account, []).append(head)
    records = 0
    accounts = backend.accounts()
    names = {a.name for a in accounts}
    decided: set[str] = set()  # admission ids are unique across the ledger, not only per chain
    adapters = AdapterPool()  # this check's own: it neither waits for admissions nor evicts theirs
    for account in accounts:
        replay = _Replay(account.name, decided, adapters)
        try:
            _verify_chain(backend, replay, now_ns, known.get(account.name, []))
        except _Failure as failure:
            return VerificationReport(
                False, records + replay.checked, len(accounts),
                FailedRecord(account.name, failure.seq, failure.reason),
            )
        records += replay.checked
    for name in sorted(known.keys() - names):
        return VerificationReport(False, records, len(accounts), FailedRecord(name, None, "the account is gone"))
    return VerificationReport(True, records, len(accounts))


def _verify_chain(backend: Backend, replay: _Replay, now_ns: int, known: list[ChainHead]) -> None:
    # The account is read (row, open reservations, window count: one snapshot) before its
    # records: records up to its head were committed with it, so all of them must be there and
    # the replay of exactly those must leave the account as read; later ones belong to
    # operations after the read.
    try:
        view = backend.account(replay.account, now_ns)
    except UnknownAccount:
        raise _Failure(None, "the account is gone") from None
    row = view.account
    known_at = {head.length: head for head in known}
    expected = 1
    for event in backend.events(replay.account):
        if event.seq > row.chain_length:
            break
        if event.seq != expected:
            raise _Failure(expected, "record missing")
        if expected == 1 and event.kind != "opened":
            # A chain of a ledger older than schema 3: its limits are in a later record.
            replay.limits_ahead(backend, row.chain_length)
        replay.record(event)
        head = known_at.get(event.seq)
        if head is not None and head.hash != event.hash:
            raise _Failure(event.seq, "differs from the head kept outside the ledger")
        expected += 1
    length = expected - 1
    if length != row.chain_length:
        raise _Failure(expected, f"record missing: the chain ends at {length}, its head is at {row.chain_length}")
    if replay.prev != row.chain_head:
        raise _Failure(length or None, "the last record's hash is not the account's head")
    for head in known:
        if head.length > length:
            raise _Failure(length + 1, f"record missing: a head kept outside the ledger is at {head.length}")
    replay.check_account(view, now_ns)


class _Admission:
    """An admission as the replay has it, while records may still follow it."""

    __slots__ = ("id", "state", "cost", "created_ns", "lease_until_ns", "certificate", "tool_call")

    def __init__(
        self,
        id_: str,
        state: str,
        cost: float,
        created_ns: int,
        lease_until_ns: int,
        certificate: StoredCertificate,
        tool_call: str | None,
    ) -> None:
        self.id = id_
        self.state = state  # "admitted" or "pending" while open; "released" once its lease released it
        self.cost = cost
        self.created_ns = created_ns
        self.lease_until_ns = lease_until_ns
        self.certificate = certificate
        self.tool_call = tool_call  # canonical JSON, as the store keeps it


class _Replay:
    """One account's chain replayed record by record."""

    def __init__(self, account: str, decided: set[str], adapters: AdapterPool) -> None:
        self.account = account
        self.checked = 0
        self.prev = GENESIS
        self._decided = decided
        self._adapters = adapters
        # budget_limit, rate_limit, window_seconds in force; None before any limits are known
        self._limits: tuple[float, float, float] | None = None
        self._window_ns = 0
        self._limits_recorded = False  # whether a record of this chain has set the limits yet
        self._spent = 0.0
        self._period: PeriodSpend | None = None  # of an account with a budget period
        self._account_closed = False
        self._open: dict[str, _Admission] = {}  # admitted or pending
        self._lease_released: dict[str, _Admission] = {}  # released by their lease: may still be settled
        self._closed: dict[str, str] = {}  # admission id -> its final state
        self._counted: list[int] = []  # created_ns of the counted admissions, ascending
        self._requests: dict[str, int] = {}  # request id -> seq of the decision that carries it

    # -- one record

    def record(self, event: EventRow) -> None:
        seq = event.seq
        body = _body(event, self.account)
        kind = event.kind
        if kind in _ACCOUNT_KINDS:
            _check_fields(seq, body, _ACCOUNT_FIELDS | (body.keys() & _OPTIONAL_ACCOUNT_FIELDS))
            certificate = None
        elif kind in _DECISIONS:
            _check_fields(seq, body, _DECISION_FIELDS | (body.keys() & _OPTIONAL_DECISION_FIELDS))
            certificate = _certificate(seq, body, kind)
        elif kind in _FOLLOW_UPS:
            _check_fields(seq, body, _ADMISSION_FIELDS)
            held = self._open.get(event.admission_id) or self._lease_released.get(event.admission_id)
            certificate = _certificate(seq, body, kind, None if held is None else held.certificate)
        else:
            raise _Failure(seq, f"a record of the unknown kind {kind!r}")
        if event.prev_hash != self.prev:
            raise _Failure(seq, "the link is broken: its previous hash is not the hash of the record before")
        if record_hash(self.prev, event.body) != event.hash:
            raise _Failure(seq, "the record's hash is not that of its content")
        if self._period is not None:
            # Every operation reads the budget period it falls in from its own time.
            self._period = self._period.at(event.at_ns)
        if certificate is None:
            self._limits_record(event, body)
        elif kind in _DECISIONS:
            self._decision(event, body, certificate)
        else:
            self._follow_up(event, body, certificate)
        self.prev = event.hash
        self.checked += 1

    def limits_ahead(self, backend: Backend, length: int) -> None:
        """Takes the limits of the chain's first "limits" record, for the records before it."""
        for event in backend.events(self.account):
            if event.seq > length:
                return
            if event.kind == "limits":
                try:
                    body = json.loads(event.body)
                    if isinstance(body, dict):
                        self._set_limits(_limits(event.seq, body))
                except (ValueError, RecursionError, _Failure):
                    pass  # reported when the replay reaches that record
                return

    @property
    def _budget_period(self) -> BudgetPeriod | None:
        return None if self._period is None else self._period.period

    def _set_limits(self, limits: tuple[float, float, float]) -> None:
        self._limits = limits
        self._window_ns = window_ns(limits[2])

    def _limits_record(self, event: EventRow, body: dict[str, Any]) -> None:
        seq = event.seq
        if event.admission_id:
            raise _Failure(seq, "an account record names an admission")
        if event.kind == "opened" and seq != 1:
            raise _Failure(seq, "an opening record that is not the chain's first")
        _optional_text(seq, body, "actor")
        _optional_text(seq, body, "reason")
        if self._account_closed:
            raise _Failure(seq, f"a {event.kind} record of an account that was closed")
        try:
            period = check_budget_period(body.get("budget_period"))
        except InvalidInput:
            raise _Failure(seq, f"the record's budget period is not one a ledger keeps: {body.get('budget_period')!r}") from None
        if event.kind == "opened":
            # The account's row starts with no period seen yet.
            self._period = None if period is None else PeriodSpend(period, 0, 0.0)
        elif period != self._budget_period:
            raise _Failure(seq, "the record's budget period is not the one the account was opened with")
        self._account_closed = event.kind == "closed"
        limits = _limits(seq, body)
        if not self._limits_recorded and self._limits is not None and self._limits != limits:
            # The records before it were replayed with the limits read ahead; they must be these.
            raise _Failure(seq, "the record's limits changed while the chain was checked")
        self._set_limits(limits)
        self._limits_recorded = True

    def _decision(self, event: EventRow, body: dict[str, Any], certificate: StoredCertificate) -> None:
        seq, at_ns, admission = event.seq, event.at_ns, event.admission_id
        if not admission:
            raise _Failure(seq, "a decision without an admission id")
        if admission in self._decided:
            raise _Failure(seq, f"admission {admission} was decided before")
        cost = _amount(seq, body, "cost")
        created_ns, lease_until_ns = _int(seq, body, "created_ns"), _int(seq, body, "lease_until_ns")
        if created_ns != at_ns:
            raise _Failure(seq, "a decision whose admission was not created at the decision's time")
        if lease_until_ns <= created_ns:
            raise _Failure(seq, "a decision whose lease ends before it starts")
        _no_extras(seq, body, actor=False, amount=False, reason=False)
        if "request_id" in body:
            # A retried admit answers from the admission its request made: one decision per request id.
            request_id = body["request_id"]
            if type(request_id) is not str or not request_id:
                raise _Failure(seq, f"the record's request id is not non-empty text: {request_id!r}")
            if request_id in self._requests:
                raise _Failure(seq, f"request id {request_id!r} was decided before, at seq {self._requests[request_id]}")
            self._requests[request_id] = seq
        tool_call = None
        if "tool_call" in body:
            try:
                tool_call = tool_call_from_fields(body["tool_call"]).to_json()
            except ValueError as err:
                raise _Failure(seq, f"the record's tool call is malformed ({err})") from None
        if self._limits is None:
            raise _Failure(seq, "a decision with no limits in force: the chain has no opening or limits record")
        if self._account_closed:
            raise _Failure(seq, "a decision on an account that was closed")
        for held in self._open.values():
            # Every operation closes the reservations whose lease has passed before it decides.
            if held.lease_until_ns <= at_ns:
                raise _Failure(seq, f"decided while the lease of the open admission {held.id} had passed")
        action, config = _action(seq, body.get("action")), _config(seq, body.get("config"))
        spent = self._spent if self._period is None else self._period.spent
        projected = projected_spend(spent, [held.cost for held in self._open.values()], cost)
        actions = self._in_window(at_ns) + 1
        budget_limit, rate_limit, _ = self._limits
        try:
            replayed = self._adapters.certify(budget_limit, rate_limit, projected, actions, action, config)
        except Exception as err:  # whatever certification makes of recorded input, the record fails
            raise _Failure(seq, f"the recorded action and configuration do not certify ({err!r})") from None
        _same_certificate(seq, certificate, replayed, projected, actions)
        self._decided.add(admission)
        if event.kind == "refused":
            self._closed[admission] = "refused"
            return
        self._open[admission] = _Admission(admission, event.kind, cost, created_ns, lease_until_ns, certificate, tool_call)
        bisect.insort(self._counted, created_ns)

    def _follow_up(self, event: EventRow, body: dict[str, Any], certificate: StoredCertificate) -> None:
        seq, at_ns, kind, admission = event.seq, event.at_ns, event.kind, event.admission_id
        held = self._open.get(admission) or self._lease_released.get(admission)
        if held is None:
            state = self._closed.get(admission)
            if state is None:
                raise _Failure(seq, f"a {kind} record of admission {admission}, which this chain never decided")
            raise _Failure(seq, f"a {kind} record of admission {admission}, which was {state} already")
        if _amount(seq, body, "cost") != held.cost or _int(seq, body, "created_ns") != held.created_ns:
            raise _Failure(seq, f"the record's cost or creation time is not that of admission {admission}")
        if certificate != held.certificate:
            raise _Failure(seq, f"the record's certificate is not the one admission {admission} was decided with")
        lease_until_ns = _int(seq, body, "lease_until_ns")
        lease_passed = held.lease_until_ns <= at_ns
        if kind != "approved" and lease_until_ns != held.lease_until_ns:
            raise _Failure(seq, f"the record's lease is not that of admission {admission}")
        if held.state == "pending":
            if kind not in ("approved", "denied", "expired", "withdrawn"):
                raise _Failure(seq, f"a {kind} record of admission {admission}, which is pending")
            if kind == "expired":
                if not lease_passed:
                    raise _Failure(seq, f"admission {admission} expired before its lease had passed")
                _no_extras(seq, body, actor=False, amount=False, reason=True)
            else:
                # A pending admission whose lease has passed can only expire.
                if lease_passed:
                    raise _Failure(seq, f"admission {admission} was {kind} after its lease had passed")
                # A person may give a reason for a decision; a withdrawal always has its own.
                _no_extras(
                    seq, body, actor=kind != "withdrawn", amount=False,
                    reason=True if kind == "withdrawn" else "optional",
                )
            if kind == "approved":
                if lease_until_ns != at_ns + (held.lease_until_ns - held.created_ns):
                    raise _Failure(seq, "an approval whose new lease is not as long as the admission's first")
                held.state, held.lease_until_ns = "admitted", lease_until_ns
            else:
                self._close(held, kind, uncount=True)
        elif kind == "released" and held.state == "admitted":
            _no_extras(seq, body, actor=False, amount=False, reason=True)
            reason = body["reason"]
            if reason == _LEASE_RELEASE:
                if not lease_passed:
                    raise _Failure(seq, f"admission {admission} was released by its lease before it had passed")
                del self._open[admission]
                held.state = "released"
                self._lease_released[admission] = held
            elif reason == _WORKER_RELEASE:
                self._close(held, "released", uncount=False)
            else:
                raise _Failure(seq, f"a release for the unknown reason {reason!r}")
        elif kind == "settled":
            _no_extras(seq, body, actor=False, amount=True, reason=False)
            amount = _amount(seq, body, "amount")
            late = body["late"]
            if late is not (held.state == "released" or lease_passed):
                raise _Failure(seq, f"a settlement marked {'late' if late else 'on time'} that was not")
            self._spent = self._spent + amount
            if self._period is not None:
                self._period = self._period.charged(held.created_ns, amount)
            self._close(held, "settled", uncount=False)
        else:
            raise _Failure(seq, f"a {kind} record of admission {admission}, which is {held.state}")

    def _close(self, held: _Admission, state: str, *, uncount: bool) -> None:
        self._open.pop(held.id, None)
        self._lease_released.pop(held.id, None)
        self._closed[held.id] = state
        if uncount:  # denied, expired or withdrawn: no longer counted in the rate window
            del self._counted[bisect.bisect_left(self._counted, held.created_ns)]

    def _in_window(self, at_ns: int) -> int:
        """The counted admissions created after `at_ns` less the window's length."""
        return len(self._counted) - bisect.bisect_right(self._counted, at_ns - self._window_ns)

    # -- the account's row

    def check_account(self, view: LockedAccount, now_ns: int) -> None:
        row = view.account
        if row.spent != self._spent:
            raise _Failure(None, f"spent {row.spent!r} is not the sum of the chain's settlements, {self._spent!r}")
        if self._limits is None or not self._limits_recorded:
            raise _Failure(1 if row.chain_length else None, "the chain has no opening or limits record")
        limits = (row.budget_limit, row.rate_limit, row.window_seconds)
        if limits != self._limits:
            raise _Failure(
                None, f"the limits {limits!r} are not those of the chain's last opening or limits record, {self._limits!r}"
            )
        if (row.budget_period, row.closed) != (self._budget_period, self._account_closed):
            raise _Failure(
                None, f"the account is stored with budget period {row.budget_period!r} and closed={row.closed}; "
                f"its chain has {self._budget_period!r} and closed={self._account_closed}"
            )
        if self._period is not None and (row.period_start_ns, row.period_spent) != (
            self._period.start_ns, self._period.spent
        ):
            raise _Failure(
                None, f"the period's spending is stored as {row.period_spent!r} since {row.period_start_ns}; "
                f"the chain's settlements give {self._period.spent!r} since {self._period.start_ns}"
            )
        stored = {r.id: r for r in view.open}
        for admission in sorted(stored.keys() | self._open.keys()):
            r, held = stored.get(admission), self._open.get(admission)
            if r is None:
                raise _Failure(None, f"the chain has admission {admission} open ({held and held.state}); the store does not")
            if held is None:
                raise _Failure(None, f"the store has admission {admission} {r.state}; the chain does not")
            if (r.state, r.cost, r.created_ns, r.lease_until_ns, r.counted, r.tool_call) != (
                held.state, held.cost, held.created_ns, held.lease_until_ns, True, held.tool_call
            ):
                raise _Failure(None, f"admission {admission} is stored otherwise than its chain has it")
            if _stored_certificate(r.certificate) != held.certificate:
                raise _Failure(None, f"admission {admission} is stored with another certificate than its decision's")
        in_window = self._in_window(now_ns)
        if view.actions_in_window != in_window:
            raise _Failure(
                None, f"{view.actions_in_window} actions in the rate window now; the chain has {in_window}"
            )


def _body(event: EventRow, account: str) -> dict[str, Any]:
    seq = event.seq
    try:
        body = json.loads(event.body)
    except RecursionError:
        raise _Failure(seq, "the body is nested too deep to be a record") from None
    except ValueError:
        raise _Failure(seq, "the body is not JSON") from None
    if not isinstance(body, dict):
        raise _Failure(seq, "the body is not a JSON object")
    columns = {"account": account, "seq": seq, "kind": event.kind, "admission": event.admission_id, "at_ns": event.at_ns}
    for key, value in columns.items():
        if body.get(key) != value or type(body.get(key)) is not type(value):
            raise _Failure(seq, f"the record's {key} differs from its body's")
    return body


def _check_fields(seq: int, body: dict[str, Any], fields: frozenset[str]) -> None:
    if body.keys() != fields:
        odd = sorted(body.keys() ^ fields)
        raise _Failure(seq, f"the body's fields are not those of its kind ({', '.join(odd)})")


def _certificate(seq: int, body: dict[str, Any], kind: str, checked: StoredCertificate | None = None) -> StoredCertificate:
    """The record's certificate, its identity checked unless it equals `checked`, one whose
    identity held already (an admission's records after its decision carry its certificate)."""
    try:
        certificate = stored_certificate(body["certificate"])
    except ValueError as err:
        raise _Failure(seq, f"malformed certificate ({err})") from None
    if certificate != checked and not certificate.identity_holds():
        raise _Failure(seq, "the certificate's hash or id is not that of its fields")
    allowed = _DECISION_OF_KIND.get(kind)
    if allowed is not None and certificate.decision.partition(" ")[0] not in allowed:
        raise _Failure(seq, f"a {kind} record carries the decision {certificate.decision!r}")
    return certificate


def _stored_certificate(text: str) -> StoredCertificate | None:
    try:
        fields = json.loads(text)
        return stored_certificate(fields) if isinstance(fields, dict) else None
    except (ValueError, RecursionError):
        return None


def _same_certificate(
    seq: int, recorded: StoredCertificate, replayed: SafetyCertificate, projected: float, actions: int
) -> None:
    """Whether certification came to the recorded certificate again; its time is the recorded one."""
    differing = [
        name for name, ours, theirs in (
            ("decision", replayed.decision, recorded.decision),
            ("zone", replayed.zone, recorded.zone),
            ("margins", replayed.margins, recorded.margins),
            ("binding constraint", replayed.binding_constraint, recorded.binding_constraint),
            ("drift budget", replayed.drift_budget, recorded.drift_budget),
        )
        if ours != theirs
    ]
    if differing:
        raise _Failure(
            seq,
            f"the decision does not replay ({', '.join(differing)} differ): the recorded action certifies "
            f"{replayed.decision!r} in zone {replayed.zone} against the account as its chain has it "
            f"({projected!r} projected spend, {actions} actions in the window); the record has "
            f"{recorded.decision!r} in zone {recorded.zone}",
        )
    rebuilt = StoredCertificate(
        certificate_id=recorded.certificate_id,
        action_id=replayed.action_id,
        agent_id=replayed.agent_id,
        decided_at=recorded.decided_at,
        margins=dict(replayed.margins),
        decision=replayed.decision,
        zone=replayed.zone,
        binding_constraint=replayed.binding_constraint,
        drift_budget=replayed.drift_budget,
        deterministic_hash=recorded.deterministic_hash,
    )
    if rebuilt.recomputed_hash() != recorded.deterministic_hash:
        raise _Failure(seq, "the certificate's hash is not that of the certificate its action replays to")


def _limits(seq: int, body: dict[str, Any]) -> tuple[float, float, float]:
    limits = []
    for name in ("budget_limit", "rate_limit", "window_seconds"):
        value = body.get(name)
        if type(value) is not float or not math.isfinite(value) or value <= 0:
            raise _Failure(seq, f"the record's {name} is not a finite number above 0: {value!r}")
        limits.append(value)
    if not 0 < window_ns(limits[2]) <= _MAX_WINDOW_NS:
        raise _Failure(seq, f"the record's window_seconds {limits[2]!r} is not a window a ledger keeps")
    return limits[0], limits[1], limits[2]


def _int(seq: int, body: dict[str, Any], name: str) -> int:
    value = body.get(name)
    if type(value) is not int:
        raise _Failure(seq, f"the record's {name} is not an integer: {value!r}")
    return value


def _amount(seq: int, body: dict[str, Any], name: str) -> float:
    value = body.get(name)
    if type(value) is not float or not math.isfinite(value) or value < 0:
        raise _Failure(seq, f"the record's {name} is not a finite number at or above 0: {value!r}")
    return value


def _optional_text(seq: int, body: dict[str, Any], name: str) -> None:
    value = body.get(name)
    if value is not None and type(value) is not str:
        raise _Failure(seq, f"the record's {name} is not text: {value!r}")


def _no_extras(
    seq: int, body: dict[str, Any], *, actor: bool, amount: bool, reason: bool | Literal["optional"]
) -> None:
    """Checks the fields that only some kinds of record carry: `actor` (a person who decided, as
    text), `amount` (checked by the caller) and `reason` (text; or text or null where "optional")
    where these are true, and none of them (nor ``late``) elsewhere."""
    if actor:
        value = body["actor"]
        if type(value) is not str or not value:
            raise _Failure(seq, f"the record's actor is not a name: {value!r}")
    elif body["actor"] is not None:
        raise _Failure(seq, "the record names an actor its kind does not have")
    if not amount:
        if body["amount"] is not None:
            raise _Failure(seq, "the record has an amount its kind does not have")
        if body["late"] is not False:
            raise _Failure(seq, "the record is marked late, which only a settlement can be")
    elif type(body["late"]) is not bool:
        raise _Failure(seq, f"the record's late is not true or false: {body['late']!r}")
    if reason == "optional" and body["reason"] is None:
        return
    if reason:
        if type(body["reason"]) is not str:
            raise _Failure(seq, f"the record's reason is not text: {body['reason']!r}")
    elif body["reason"] is not None:
        raise _Failure(seq, "the record gives a reason its kind does not have")


def _action(seq: int, fields: object) -> SimpleAction:
    """The recorded action, as the ledger accepts actions; ``_Failure`` otherwise."""
    if not isinstance(fields, dict) or fields.keys() != _ACTION_FIELDS:
        raise _Failure(seq, "the recorded action is malformed")
    action_id, agent_id, deltas = fields["action_id"], fields["agent_id"], fields["deltas"]
    if type(action_id) is not str or type(agent_id) is not str or type(deltas) is not list:
        raise _Failure(seq, "the recorded action is malformed")
    parsed: list[StateDelta] = []
    for delta in deltas:
        if not (
            type(delta) is list and len(delta) == 3 and delta[0] in ACCEPTED_DIMENSIONS
            and all(type(value) is float and math.isfinite(value) for value in delta[1:])
        ):
            raise _Failure(seq, f"the recorded action has a delta the ledger does not accept: {delta!r}")
        parsed.append(StateDelta(delta[0], delta[1], delta[2]))
    return SimpleAction(action_id, agent_id, parsed)


def _config(seq: int, fields: object) -> CertifierConfig:
    if not (
        isinstance(fields, dict) and fields.keys() == _CONFIG_FIELDS
        and all(type(value) is float and math.isfinite(value) for value in fields.values())
    ):
        raise _Failure(seq, "the recorded configuration is malformed")
    return CertifierConfig(
        safe_threshold=fields["safe_threshold"],
        caution_threshold=fields["caution_threshold"],
        block_threshold=fields["block_threshold"],
        warning_margin_threshold=fields["warning_margin_threshold"],
    )
