"""The storage interface under the ledger.

Admission logic (``decisions.py``) decides; a backend stores. Operations run in batches
(``batching.py``; a lone operation is a batch of one): everything a batch's operations need is
read in one locked call (``Backend.batch``) and everything they change is handed back as writes,
applied in the same transaction when the block ends normally and dropped when it ends by an
exception. That keeps a networked backend at two round trips per batch: one that locks and reads,
one that writes and commits.

Times are integer nanoseconds since the Unix epoch (``time.time_ns()``); money and limits are
floats; texts are stored unchanged.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from contextlib import AbstractContextManager
from dataclasses import dataclass, field
from typing import Literal, Protocol

# The layout both stores keep (each also names it: backend_sqlite, postgres_common). Version 3
# starts every chain with its account's limits; version 4 keeps the tool call an admission was for;
# version 5 keeps an account's budget period, what it spent in it and whether it was closed.
SCHEMA_VERSION = 5

AdmissionState = Literal[
    "admitted", "pending", "refused", "settled", "released", "expired", "denied", "withdrawn"
]
EventKind = Literal[
    "admitted", "pending", "refused", "approved", "denied", "settled", "released", "expired", "withdrawn",
    "opened", "limits", "closed",
]


def window_ns(window_seconds: float) -> int:
    """A window's length in nanoseconds, the same in every backend."""
    return round(window_seconds * 1_000_000_000)


def kept_window(now_ns: int, length_ns: int, start_ns: int, kept: int, between: int) -> tuple[int, int, int]:
    """A window count kept with its account (``kept``: the counted admissions created after
    ``start_ns``), read for ``now_ns``. ``between`` counts those created after the earlier of
    ``start_ns`` and ``now_ns - length_ns`` and not after the later: they left the window since
    the count was kept, or, for a clock behind it, are still in it for this read. Returns the count
    for ``now_ns`` and the start and count to keep, the start only ever moving forward."""
    read_start = now_ns - length_ns
    if read_start >= start_ns:
        in_window = kept - between
        return in_window, read_start, in_window
    return kept + between, start_ns, kept


@dataclass(frozen=True, slots=True)
class AccountRow:
    name: str
    budget_limit: float
    rate_limit: float
    window_seconds: float
    spent: float
    chain_length: int
    chain_head: str  # hash of the last event, or the empty text for an empty chain
    budget_period: str | None = None  # "month", "week", "day" (``periods.py``) or None
    period_start_ns: int = 0  # the latest budget period seen, and what was charged to it
    period_spent: float = 0.0
    closed: bool = False  # no admissions any more; what is open runs its course


@dataclass(frozen=True, slots=True)
class AdmissionRow:
    id: str
    account: str
    action_id: str
    agent_id: str
    cost: float  # what the admission asked for and reserved
    state: AdmissionState
    created_ns: int
    lease_until_ns: int
    counted: bool  # whether the action counts in its account's rate window
    charged: float | None  # the amount charged once settled
    decided_by: str | None  # who approved or denied an escalation
    certificate: str  # the certificate's fields as canonical JSON (see chain.py)
    request_id: str | None = None  # the caller's id of the admit that made it, unique per account
    request_digest: str | None = None  # what that admit asked for (``decisions.request_digest``)
    tool_call: str | None = None  # the tool call it was for as canonical JSON (``chain.ToolCall``), if any


@dataclass(frozen=True, slots=True)
class EventRow:
    account: str
    seq: int  # 1, 2, ... within the account's chain
    kind: EventKind
    admission_id: str
    at_ns: int
    body: str  # canonical JSON of the event's own fields and its certificate's fields
    prev_hash: str
    hash: str


@dataclass(frozen=True, slots=True)
class LockedAccount:
    """An account as read under its lock: the row, its open reservations (admitted or pending)
    and the number of counted actions with ``created_ns > now_ns - window_ns(window_seconds)``.

    The count has no upper bound at ``now_ns``: the time is read before the lock is taken, and an
    action committed meanwhile by a worker whose clock read later must count too."""

    account: AccountRow
    open: Sequence[AdmissionRow]
    actions_in_window: int
    # Set for one operation from its batch's read (``BatchRead``), never by a store: the admission
    # the operation names (``Plan.admission_id``) and the one its request id made (``Plan.request_id``).
    admission: AdmissionRow | None = None
    requested: AdmissionRow | None = None


@dataclass(slots=True)
class Writes:
    """What an account's operations change, applied in order when their batch's block ends normally."""

    new_admissions: list[AdmissionRow] = field(default_factory=list)
    changed_admissions: list[AdmissionRow] = field(default_factory=list)  # matched by id
    events: list[EventRow] = field(default_factory=list)
    account: AccountRow | None = None  # the account row's new spent and chain head


@dataclass(frozen=True, slots=True)
class BatchRead:
    """What a batch's transaction read under its locks (``Backend.batch``)."""

    accounts: dict[str, LockedAccount]  # each account asked for that exists (``admission`` None)
    admissions: dict[str, AdmissionRow]  # the admissions asked for, by id, that exist in their account
    requested: dict[tuple[str, str], AdmissionRow]  # by (account, request id): the rows asked for that exist


class Backend(Protocol):
    """One ledger's storage. Methods raise ``LedgerError`` subclasses (``errors.py``) only."""

    def close(self) -> None: ...

    def open_account(self, row: AccountRow, opening: EventRow) -> AccountRow:
        """Inserts the account (its chain of one record, `opening`, the "opened" record of its
        limits) and that record in one transaction, unless an account of that name exists, in
        which case nothing is written; returns the stored row."""

    def batch(
        self,
        now_ns: int,
        accounts: Sequence[str],
        admissions: Sequence[tuple[str, str]],
        requests: Sequence[tuple[str, str]],
    ) -> AbstractContextManager[tuple[BatchRead, dict[str, Writes]]]:
        """The transaction of a batch of operations (``batching.py``): starts a write transaction,
        locks every account of `accounts` (sorted, as given; per account where the store allows)
        and reads each with the actions counted since `now_ns` - window (see ``LockedAccount``);
        reads each admission of `admissions` ((account, admission id): that admission's row if it
        belongs to that account, open or closed) and each row of `requests` ((account, request
        id)). An account that does not exist is left out of the read, not an error. Yields the read
        and empty ``Writes`` for each account read, for the caller to fill; when the block ends
        normally, applies every account's writes (each account's in their order: the account row,
        the new admissions, the changed ones, the records) and commits once; when it ends by an
        exception, writes nothing. Costs the same round trips however many operations it holds."""

    def account(self, name: str, now_ns: int) -> LockedAccount:
        """The read of one account that ``batch`` makes, without a lock or a transaction of its
        own; ``UnknownAccount`` if there is none."""

    def accounts(self) -> list[AccountRow]: ...

    def agent_spend(self, account: str, since_ns: int | None) -> dict[str, float]:
        """What the account's settlements charged, summed by agent id, counting only the
        admissions created at or after `since_ns` when it is given; read without a lock."""

    def admission(self, admission_id: str) -> AdmissionRow | None: ...

    def pending(self, account: str | None) -> list[AdmissionRow]:
        """Pending admissions, oldest first."""

    def events(self, account: str) -> Iterator[EventRow]:
        """The account's chain in order of ``seq``."""
