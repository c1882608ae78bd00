"""What the ledger's drivers share beside the decisions (``decisions.py``).

A driver runs the plans against a store: ``Ledger`` (``ledger.py``) with blocking calls,
``AsyncLedger`` (``async_ledger.py``) with coroutines. Both keep a clock, a default lease and
whether they were closed (``LedgerClock``), hand out admissions as the same record
(``AdmissionRecord``), write the same export lines and the same note when a release fails on
the way out of a ``with`` block, pace their waits on a pending admission alike, and open their
blocking store the same way.
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable

from .backend import AdmissionRow, AdmissionState, Backend, EventRow
from .chain import (
    Certificate,
    JSONValue,
    StoredCertificate,
    ToolCall,
    canonical_json,
    stored_certificate,
    tool_call_from_fields,
)
from .errors import LedgerClosed, LedgerError, StoreError, UnknownAdmission
from .inputs import Durability, is_postgres_target, lease_ns
from .verify import ChainHead

type Clock = Callable[[], int]

DEFAULT_LEASE_SECONDS = 300.0


class LedgerClock:
    """What a ledger keeps beside its store, whether its operations block or are coroutines: the
    clock its operations read, the default lease, and whether it was closed."""

    def __init__(self, *, clock: Clock, lease_seconds: float) -> None:
        self._clock = clock
        self._lease_ns = lease_ns(lease_seconds)
        self._closed = False

    @property
    def closed(self) -> bool:
        return self._closed

    def _now(self) -> int:
        return int(self._clock())

    def _check_open(self) -> None:
        if self._closed:
            raise LedgerClosed("the ledger is closed")


class AdmissionRecord:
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

    @property
    def tool_call(self) -> ToolCall | None:
        """The tool call the admission was for, as recorded (``admit``'s `tool_call`), or None."""
        text = self._row.tool_call
        if text is None:
            return None
        try:
            return tool_call_from_fields(json.loads(text))
        except (ValueError, RecursionError) as err:
            raise StoreError(f"admission {self.id} has a stored tool call that does not read back ({err})") from None

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.id} {self.state} cost={self.cost!r} account={self.account!r}>"


def found(row: AdmissionRow | None, admission_id: str) -> AdmissionRow:
    """The row a store found for `admission_id`; ``UnknownAdmission`` when it found none."""
    if row is None:
        raise UnknownAdmission(f"no admission {admission_id!r}")
    return row


def stored(row: AdmissionRow) -> StoredCertificate:
    return stored_certificate(json.loads(row.certificate))



def release_failed(exc: BaseException, admission_id: str, err: LedgerError) -> None:
    exc.add_note(f"admission {admission_id} could not be released ({err}); its lease releases it")


def record_line(event: EventRow) -> str:
    """A record as an export line, its body as a JSON object. The hash is over the body's exact
    text, which is ``canonical_json`` of that object for every body the ledger writes; a body
    that is not (a store edited by hand) also keeps its text as "body_text", and its "body" is
    null unless that text is a JSON object."""
    fields: dict[str, JSONValue] = {
        "type": "record", "account": event.account, "seq": event.seq, "kind": event.kind,
        "admission": event.admission_id, "at_ns": event.at_ns, "prev_hash": event.prev_hash,
        "hash": event.hash, "body": None,
    }
    try:
        body = json.loads(event.body, parse_constant=_not_json)
        if isinstance(body, dict) and canonical_json(body) == event.body:
            return canonical_json(fields | {"body": body})
        line = canonical_json(fields | {"body": body if isinstance(body, dict) else None, "body_text": event.body})
    except (ValueError, RecursionError):  # not JSON, a number out of range, nested too deep
        line = canonical_json(fields | {"body_text": event.body})
    return line


def _not_json(constant: str) -> None:
    raise ValueError(f"{constant} is not a JSON number")


def head_line(head: ChainHead) -> str:
    return canonical_json({"type": "head", "account": head.account, "length": head.length, "hash": head.hash})


def open_sqlite(target: str | os.PathLike[str], *, durability: Durability, timeout_s: float, create: bool) -> Backend:
    from .backend_sqlite import SqliteBackend

    return SqliteBackend(target, durability=durability, timeout_s=timeout_s, create=create)


def open_backend(target: str | os.PathLike[str], *, durability: Durability, timeout_s: float, create: bool) -> Backend:
    """The blocking store at `target`: PostgreSQL for a ``postgresql://`` URL, else SQLite."""
    if is_postgres_target(target):
        # Imported only here: psycopg is needed for PostgreSQL targets alone. Every commit there
        # waits for the server's write-ahead log, which meets both durabilities.
        from .backend_postgres import PostgresBackend

        return PostgresBackend(os.fspath(target), lock_timeout=timeout_s, create=create)
    return open_sqlite(target, durability=durability, timeout_s=timeout_s, create=create)
