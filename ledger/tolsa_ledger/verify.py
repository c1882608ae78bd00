"""Checking a ledger's audit chains from their stored records alone.

Per record: its columns agree with its body, its certificate's hash and id are those of the
certificate's fields (recomputed by ``chain.py``, not by the extension module), its decision
fits its kind, it links to the record before and its hash is that of its content. Per account:
the chain reaches the head kept with the account, and the account's spent is the sum of the
chain's settlements. Heads exported earlier can be checked too: a chain rewritten or cut back
since then no longer contains them.
"""

from __future__ import annotations

import json
import math
from collections.abc import Iterable
from dataclasses import dataclass

from .backend import AccountRow, Backend, EventRow
from .chain import GENESIS, record_hash, stored_certificate

# The decisions that each kind of admission record must carry.
_DECISION_OF_KIND = {
    "admitted": ("Certified", "CertifiedWithWarning"),
    "pending": ("EscalateToHuman",),
    "refused": ("Blocked",),
}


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


def verify_chains(backend: Backend, known_heads: Iterable[ChainHead] = ()) -> VerificationReport:
    known: dict[str, list[ChainHead]] = {}
    for head in known_heads:
        known.setdefault(head.account, []).append(head)
    records = 0
    accounts = backend.accounts()
    names = {a.name for a in accounts}
    for account in accounts:
        checked = _Counter()
        try:
            _verify_chain(backend, account, known.get(account.name, []), checked)
        except _Failure as failure:
            return VerificationReport(
                False, records + checked.n, len(accounts), FailedRecord(account.name, failure.seq, failure.reason)
            )
        records += checked.n
    for name in sorted(known.keys() - names):
        return VerificationReport(False, records, len(accounts), FailedRecord(name, None, "the account is gone"))
    return VerificationReport(True, records, len(accounts))


class _Counter:
    __slots__ = ("n",)

    def __init__(self) -> None:
        self.n = 0


def _verify_chain(backend: Backend, account: AccountRow, known: list[ChainHead], checked: _Counter) -> None:
    # The account row is read before its records: records up to its head were committed with it,
    # so all of them must be there; later ones belong to operations after the read.
    known_at = {head.length: head for head in known}
    prev = GENESIS
    spent = 0.0
    expected = 1
    for event in backend.events(account.name):
        if event.seq > account.chain_length:
            break
        if event.seq != expected:
            raise _Failure(expected, "record missing")
        amount = _check_record(event, account.name, prev)
        if amount is not None:
            spent += amount
        head = known_at.get(event.seq)
        if head is not None and head.hash != event.hash:
            raise _Failure(event.seq, "differs from the head kept outside the ledger")
        prev = event.hash
        expected += 1
        checked.n += 1
    length = expected - 1
    if length != account.chain_length:
        raise _Failure(expected, f"record missing: the chain ends at {length}, its head is at {account.chain_length}")
    if prev != account.chain_head:
        raise _Failure(length or None, "the last record's hash is not the account's head")
    for head in known:
        if head.length > length:
            raise _Failure(length + 1, f"record missing: a head kept outside the ledger is at {head.length}")
    if spent != account.spent:
        raise _Failure(None, f"spent {account.spent!r} is not the sum of the chain's settlements, {spent!r}")


def _check_record(event: EventRow, account: str, prev: str) -> float | None:
    """Raises ``_Failure`` naming what is wrong; returns the amount a settlement charged."""
    seq = event.seq
    try:
        body = json.loads(event.body)
    except ValueError:
        raise _Failure(seq, "the body is not JSON") from None
    if not isinstance(body, dict):
        raise _Failure(seq, "the body is not a JSON object")
    columns = {"account": account, "seq": seq, "kind": event.kind, "admission": event.admission_id, "at_ns": event.at_ns}
    for key, value in columns.items():
        if body.get(key) != value or type(body.get(key)) is not type(value):
            raise _Failure(seq, f"the record's {key} differs from its body's")
    try:
        certificate = stored_certificate(body["certificate"])
    except (KeyError, ValueError) as err:
        raise _Failure(seq, f"malformed certificate ({err})") from None
    if not certificate.identity_holds():
        raise _Failure(seq, "the certificate's hash or id is not that of its fields")
    allowed = _DECISION_OF_KIND.get(event.kind)
    if allowed is not None and certificate.decision.partition(" ")[0] not in allowed:
        raise _Failure(seq, f"a {event.kind} record carries the decision {certificate.decision!r}")
    if event.prev_hash != prev:
        raise _Failure(seq, "the link is broken: its previous hash is not the hash of the record before")
    if record_hash(prev, event.body) != event.hash:
        raise _Failure(seq, "the record's hash is not that of its content")
    if event.kind != "settled":
        return None
    amount = body.get("amount")
    if isinstance(amount, bool) or not isinstance(amount, int | float) or not math.isfinite(amount):
        raise _Failure(seq, f"a settlement with the amount {amount!r}")
    return float(amount)
