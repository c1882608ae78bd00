"""The ledger on one SQLite file, shared by any number of processes on one machine.

The file is in WAL mode, so readers never wait for the writer. A batch's transaction starts
with ``BEGIN IMMEDIATE``: the write lock is taken before the reads that decide, so two batches on
the same file are strictly serialized (SQLite locks the whole file, not one account). One
connection per ``SqliteBackend``; a ``threading.Lock`` lets threads share it.

A batch costs one statement to read each account (its row, its window count and its open
reservations), one lookup per admission or request its operations name that is not among those
open reservations, and one per row it writes; a commit writes every page it changed, so the
schema keeps the pages an operation touches few. An admission writes about eight (the account;
the admission's row, the index of its id and the window and open indexes; its record and the
record's index; the file's first page when the file grows), a settlement about six. Admissions
keyed ``WITHOUT ROWID`` by id wrote as many: rows near a kilobyte split often, and SQLite
appends cheaply to rowid tables only. The open admissions' ids kept with the account row, by
triggers, saved the open index's page but cost as much time in the triggers.

The rate window's count is kept with the account rather than counted afresh: ``window_count`` is
the number of counted admissions created after ``window_start_ns``, kept exact by triggers on
``admissions`` whatever writes them. A read for the time ``now`` counts only the admissions
between ``window_start_ns`` and ``now - window_ns`` (those that left the window since the last
operation, or, for a clock behind it, those still in the window for this one) and the next
write of the account moves the start forward, so the count costs what changed, not the size of the window.
"""

from __future__ import annotations

import os
import sqlite3
import threading
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Literal

from .backend import (
    AccountRow,
    AdmissionRow,
    BatchRead,
    EventRow,
    LockedAccount,
    Writes,
    window_ns,
)
from .chain import LIMITS_ON_UPGRADE, limits_record
from .errors import (
    AccessDenied,
    CannotOpen,
    InvalidTarget,
    LedgerUnavailable,
    MissingDirectory,
    NotALedger,
    SchemaTooNew,
    StoreError,
    TargetIsADirectory,
    UnknownAccount,
)

Durability = Literal["process-crash", "power-loss"]

# "TLSL" in the file header, so that another program's SQLite file is told apart from a ledger.
APPLICATION_ID = 0x544C534C

# The layout of the file, in its header (user_version) and in the meta table. Files of an older
# layout are brought up to this one when they are opened.
SQLITE_SCHEMA_VERSION = 5

# Windows are kept in nanoseconds in a signed 64-bit column; the start of a window, now minus its
# length, must stay in range too. The ledger refuses longer windows (``ledger.MAX_WINDOW_NS``); a
# file of version 1 may hold one, kept as this.
_MAX_WINDOW_NS = 1 << 62

# Pages the WAL may hold before a commit copies them back into the file (SQLite's default is
# 1000). Every operation rewrites a few of the same pages (its account, the ends of the indexes)
# and a checkpoint copies each page once however often it was written, then syncs: ten times
# fewer checkpoints made admit+settle 7 % faster on average on a quiet machine, 13 % under load,
# and halved its p99 under load. The WAL grows to about 40 MB, which the next open after a crash
# reads once.
_WAL_AUTOCHECKPOINT_PAGES = 10_000

_SCHEMA_V1 = """
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
) STRICT;
CREATE TABLE accounts (
    name TEXT PRIMARY KEY,
    budget_limit REAL NOT NULL,
    rate_limit REAL NOT NULL,
    window_seconds REAL NOT NULL,
    spent REAL NOT NULL,
    chain_length INTEGER NOT NULL,
    chain_head TEXT NOT NULL
) STRICT;
CREATE TABLE admissions (
    id TEXT PRIMARY KEY,
    account TEXT NOT NULL REFERENCES accounts (name),
    action_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    cost REAL NOT NULL,
    state TEXT NOT NULL,
    created_ns INTEGER NOT NULL,
    lease_until_ns INTEGER NOT NULL,
    counted INTEGER NOT NULL,
    charged REAL,
    decided_by TEXT,
    certificate TEXT NOT NULL
) STRICT;
-- The window count and the open reservations read by every admission, and the pending list.
CREATE INDEX admissions_window ON admissions (account, created_ns) WHERE counted = 1;
CREATE INDEX admissions_open ON admissions (account, created_ns) WHERE state IN ('admitted', 'pending');
CREATE INDEX admissions_pending ON admissions (created_ns) WHERE state = 'pending';
CREATE TABLE events (
    account TEXT NOT NULL REFERENCES accounts (name),
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    admission_id TEXT NOT NULL,
    at_ns INTEGER NOT NULL,
    body TEXT NOT NULL,
    prev_hash TEXT NOT NULL,
    hash TEXT NOT NULL,
    PRIMARY KEY (account, seq)
) STRICT
"""

# Version 2: the window count kept with the account (see the module's docstring).
_TO_V2 = """
ALTER TABLE accounts ADD COLUMN window_ns INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN window_start_ns INTEGER NOT NULL DEFAULT -9223372036854775808;
ALTER TABLE accounts ADD COLUMN window_count INTEGER NOT NULL DEFAULT 0;
-- A process that opened the file before it was upgraded would add accounts without a window.
CREATE TRIGGER accounts_need_a_window BEFORE INSERT ON accounts
WHEN NEW.window_ns < 1
BEGIN
    SELECT RAISE(ABORT, 'the ledger file was upgraded: reopen it with the current tolsa_ledger');
END;
CREATE TRIGGER admissions_window_insert AFTER INSERT ON admissions
WHEN NEW.counted = 1
BEGIN
    UPDATE accounts SET window_count = window_count + 1
    WHERE name = NEW.account AND NEW.created_ns > window_start_ns;
END;
CREATE TRIGGER admissions_window_update AFTER UPDATE OF account, created_ns, counted ON admissions
WHEN OLD.counted = 1 OR NEW.counted = 1
BEGIN
    UPDATE accounts SET window_count = window_count - 1
    WHERE OLD.counted = 1 AND name = OLD.account AND OLD.created_ns > window_start_ns;
    UPDATE accounts SET window_count = window_count + 1
    WHERE NEW.counted = 1 AND name = NEW.account AND NEW.created_ns > window_start_ns;
END;
CREATE TRIGGER admissions_window_delete AFTER DELETE ON admissions
WHEN OLD.counted = 1
BEGIN
    UPDATE accounts SET window_count = window_count - 1
    WHERE name = OLD.account AND OLD.created_ns > window_start_ns;
END
"""

# Version 3: each account's chain starts with the record of its limits, written with the account;
# an older chain gets one at its end on the upgrade (``_upgrade_to_v3``). An admission keeps the
# caller's request id, so that a retried admit finds the admission its first try made.
_TO_V3 = """
ALTER TABLE admissions ADD COLUMN request_id TEXT;
ALTER TABLE admissions ADD COLUMN request_digest TEXT;
CREATE UNIQUE INDEX admissions_request ON admissions (account, request_id) WHERE request_id IS NOT NULL;
-- A process that opened the file before it was upgraded would add accounts without that record.
CREATE TRIGGER accounts_need_an_opening BEFORE INSERT ON accounts
WHEN NEW.chain_length < 1
BEGIN
    SELECT RAISE(ABORT, 'the ledger file was upgraded: reopen it with the current tolsa_ledger');
END
"""


# Version 4: an admission keeps the tool call it was for.
_TO_V4 = """
ALTER TABLE admissions ADD COLUMN tool_call TEXT
"""

# Version 5: an account's budget period with the latest period's start and what was charged to
# it, and whether it was closed.
_TO_V5 = """
ALTER TABLE accounts ADD COLUMN budget_period TEXT;
ALTER TABLE accounts ADD COLUMN period_start_ns INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN period_spent REAL NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN closed INTEGER NOT NULL DEFAULT 0
"""
_TO_V5_TRIGGERS = """
-- A process that opened the file before it was upgraded would admit on a closed account.
CREATE TRIGGER IF NOT EXISTS admissions_need_an_open_account BEFORE INSERT ON admissions
WHEN (SELECT closed FROM accounts WHERE name = NEW.account) = 1
BEGIN
    SELECT RAISE(ABORT, 'the account was closed');
END
"""


def _statements(script: str) -> list[str]:
    """The statements of a script; a trigger's body keeps its own semicolons."""
    statements: list[str] = []
    pending = ""
    for piece in script.split(";"):
        pending += piece
        if sqlite3.complete_statement(pending + ";"):
            if pending.strip():
                statements.append(pending.strip())
            pending = ""
        else:
            pending += ";"
    if pending.strip():
        raise ValueError(f"an incomplete statement in the schema: {pending!r}")
    return statements


_ACCOUNT_COLUMNS = (
    "name, budget_limit, rate_limit, window_seconds, spent, chain_length, chain_head, budget_period, period_start_ns, "
    "period_spent, closed"
)
_ADMISSION_COLUMNS = (
    "id, account, action_id, agent_id, cost, state, created_ns, lease_until_ns, counted, charged, "
    "decided_by, certificate, request_id, request_digest, tool_call"
)
_EVENT_COLUMNS = "account, seq, kind, admission_id, at_ns, body, prev_hash, hash"
_EVENT_PAGE = 2000

# One statement reads an account as its operations decide on it: its row with its kept window
# count and the admissions between the kept start and this read's start (tag 0), then its open
# reservations (tag 1). ?1 account, ?2 now_ns. A batch looks up the admissions its operations
# name apart (``_SELECT_ADMISSION_OF_ACCOUNT``, ``_SELECT_REQUEST_OF_ACCOUNT``).
_READ = f"""
SELECT 0, {_ACCOUNT_COLUMNS}, window_ns, window_start_ns, window_count,
    (SELECT count(*) FROM admissions
     WHERE account = ?1 AND counted = 1
       AND created_ns > min(?2 - window_ns, window_start_ns)
       AND created_ns <= max(?2 - window_ns, window_start_ns))
FROM accounts WHERE name = ?1
UNION ALL
SELECT 1, {_ADMISSION_COLUMNS} FROM admissions WHERE account = ?1 AND state IN ('admitted', 'pending')
"""
_READ_TAG_ACCOUNT = 0
_SELECT_ADMISSION_OF_ACCOUNT = f"SELECT {_ADMISSION_COLUMNS} FROM admissions WHERE id = ? AND account = ?"
_SELECT_REQUEST_OF_ACCOUNT = f"SELECT {_ADMISSION_COLUMNS} FROM admissions WHERE request_id = ? AND account = ?"

_INSERT_ACCOUNT = (
    f"INSERT INTO accounts ({_ACCOUNT_COLUMNS}, window_ns) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (name) DO NOTHING"
)
_UPDATE_ACCOUNT = (
    "UPDATE accounts SET spent = ?, chain_length = ?, chain_head = ?, window_start_ns = ?, window_count = ?, "
    "budget_limit = ?, rate_limit = ?, window_seconds = ?, window_ns = ?, period_start_ns = ?, period_spent = ?, "
    "closed = ? WHERE name = ?"
)
# What each agent's settlements charged; ?2 the earliest creation time counted.
_AGENT_SPEND = (
    "SELECT agent_id, total(charged) FROM admissions WHERE account = ?1 AND state = 'settled' AND created_ns >= ?2 "
    "GROUP BY agent_id"
)
_INSERT_ADMISSION = f"INSERT INTO admissions ({_ADMISSION_COLUMNS}) VALUES ({', '.join('?' * 15)})"
# Setting `counted` makes SQLite rewrite the row's window index entry and run the count's trigger,
# so a change that leaves it as it was does not name it.
_UPDATE_ADMISSION = "UPDATE admissions SET state = ?, lease_until_ns = ?, charged = ?, decided_by = ? WHERE id = ?"
_UPDATE_ADMISSION_COUNTED = (
    "UPDATE admissions SET state = ?, lease_until_ns = ?, counted = ?, charged = ?, decided_by = ? WHERE id = ?"
)
_INSERT_EVENT = f"INSERT INTO events ({_EVENT_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
_SET_CHAIN = "UPDATE accounts SET chain_length = ?, chain_head = ? WHERE name = ?"


type _AdmissionTuple = tuple[
    str, str, str, str, float, str, int, int, int, float | None, str | None, str, str | None, str | None,
    str | None,
]


def _account(row: tuple[Any, ...]) -> AccountRow:
    name, budget, rate, window, spent, length, head, period, period_start, period_spent, closed = row
    return AccountRow(name, budget, rate, window, spent, length, head, period, period_start, period_spent, closed == 1)


def _admission(row: _AdmissionTuple) -> AdmissionRow:
    (id_, account, action_id, agent_id, cost, state, created, lease, counted, charged, by, cert, request, digest,
     call) = row
    return AdmissionRow(
        id_, account, action_id, agent_id, cost, state, created, lease, counted == 1, charged, by, cert,  # type: ignore[arg-type]
        request, digest, call,
    )


def _admission_values(row: AdmissionRow) -> tuple[object, ...]:
    return (
        row.id, row.account, row.action_id, row.agent_id, row.cost, row.state, row.created_ns,
        row.lease_until_ns, int(row.counted), row.charged, row.decided_by, row.certificate, row.request_id,
        row.request_digest, row.tool_call,
    )


def _event_values(e: EventRow) -> tuple[object, ...]:
    return (e.account, e.seq, e.kind, e.admission_id, e.at_ns, e.body, e.prev_hash, e.hash)


def _stored_window_ns(window_seconds: float) -> int:
    return min(window_ns(window_seconds), _MAX_WINDOW_NS)


_UNAVAILABLE = {sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED, sqlite3.SQLITE_CANTOPEN, sqlite3.SQLITE_IOERR}


def _store_error(err: sqlite3.Error) -> StoreError:
    """A failure of SQLite as the ledger's error: a busy, locked or unreadable file is
    'unavailable' (worth a retry), anything else a failed operation."""
    if isinstance(err, sqlite3.ProgrammingError):
        return StoreError(f"ledger store failed: {err}")
    code = getattr(err, "sqlite_errorcode", None)
    if code is not None and code & 0xFF in _UNAVAILABLE:
        return LedgerUnavailable(f"ledger store unavailable: {err}")
    return StoreError(f"ledger store failed: {err}")


class _Read:
    """What the read statement returned, apart from the rows themselves: the window count for
    this read's time and where the account's kept count stands after it."""

    __slots__ = ("view", "window_start_ns", "window_count")

    def __init__(self, view: LockedAccount, window_start_ns: int, window_count: int) -> None:
        self.view = view
        self.window_start_ns = window_start_ns
        self.window_count = window_count


class SqliteBackend:
    def __init__(
        self,
        path: str | os.PathLike[str],
        *,
        durability: Durability = "process-crash",
        timeout_s: float = 10.0,
        create: bool = True,
    ) -> None:
        self._path = Path(path)
        try:
            os.fsencode(self._path)
        except UnicodeEncodeError:
            raise InvalidTarget(f"{str(self._path)!r} is not a file name this system can hold") from None
        if "\0" in str(self._path):
            raise InvalidTarget(f"a ledger's path holds no NUL character: {str(self._path)!r}")
        if not create and not self._path.exists():
            raise NotALedger(f"no ledger at {self._path}")
        self._lock = threading.Lock()
        # Without `create`, read-write but never created: a file removed since the look above
        # is not made anew.
        where = self._path if create else f"{self._path.absolute().as_uri()}?mode=rw"
        try:
            self._db = sqlite3.connect(where, timeout=timeout_s, autocommit=True, check_same_thread=False, uri=not create)
        except sqlite3.Error as err:
            raise self._cannot_open(err) from err
        try:
            self._open(durability, create)
        except BaseException:
            self._db.close()
            raise

    def _cannot_open(self, err: sqlite3.Error) -> CannotOpen | StoreError:
        """Why SQLite could not open the file: what to fix when no retry can mend it (a directory,
        a missing directory, no permission), else unavailable."""
        path = self._path
        folder = path.absolute().parent
        if path.is_dir():
            return TargetIsADirectory(f"{path} is a directory: give the path of the ledger's file, not of its directory")
        if not folder.is_dir():
            return MissingDirectory(f"cannot make the ledger {path}: there is no directory {folder}; create it first")
        if not os.access(path if path.exists() else folder, os.R_OK | os.W_OK):
            return AccessDenied(f"this process may not read and write {path}: grant it that, or use another path")
        return LedgerUnavailable(f"cannot open {path}: {err}")

    def _open(self, durability: Durability, create: bool) -> None:
        db = self._db
        try:
            tables = db.execute("SELECT count(*) FROM sqlite_schema").fetchone()[0]
        except sqlite3.DatabaseError as err:
            # A busy, locked or unreadable file says nothing about what the file is.
            if (getattr(err, "sqlite_errorcode", None) or 0) & 0xFF in _UNAVAILABLE:
                raise self._cannot_open(err) from err
            raise NotALedger(f"{self._path} is not a ledger: {err}") from err
        if tables == 0 and not create:
            # An empty file (or an SQLite file without tables) is left as it is.
            raise NotALedger(f"{self._path} is empty: not a ledger")
        if tables == 0 or self._check_version() < SQLITE_SCHEMA_VERSION:
            self._create_or_upgrade()
        synchronous = "FULL" if durability == "power-loss" else "NORMAL"
        try:
            db.execute("PRAGMA journal_mode = WAL")
            db.execute(f"PRAGMA synchronous = {synchronous}")
            db.execute(f"PRAGMA wal_autocheckpoint = {_WAL_AUTOCHECKPOINT_PAGES:d}")
            db.execute("PRAGMA foreign_keys = ON")
        except sqlite3.Error as err:
            raise _store_error(err) from err

    def _create_or_upgrade(self) -> None:
        """Creates the schema in an empty file, or brings an older one up to date, under the
        write lock: another process may have done either between our look and our lock."""
        db = self._db
        try:
            db.execute("PRAGMA journal_mode = WAL")
            db.execute("BEGIN IMMEDIATE")
            try:
                if db.execute("SELECT count(*) FROM sqlite_schema").fetchone()[0] == 0:
                    self._run_script(_SCHEMA_V1)
                    db.execute("INSERT INTO meta (key, value) VALUES ('schema_version', '1')")
                    db.execute("PRAGMA user_version = 1")
                    db.execute(f"PRAGMA application_id = {APPLICATION_ID:d}")
                if self._check_version() < 2:
                    self._upgrade_to_v2()
                if self._check_version() < 3:
                    self._upgrade_to_v3()
                if self._check_version() < 4:
                    self._upgrade_to_v4()
                if self._check_version() < 5:
                    self._upgrade_to_v5()
                db.execute("COMMIT")
            except BaseException:
                if db.in_transaction:
                    db.execute("ROLLBACK")
                raise
        except sqlite3.Error as err:
            raise _store_error(err) from err

    def _upgrade_to_v2(self) -> None:
        db = self._db
        self._run_script(_TO_V2)
        accounts = db.execute("SELECT name, window_seconds FROM accounts").fetchall()
        for name, window_seconds in accounts:
            db.execute(
                "UPDATE accounts SET window_ns = ?2, window_count = "
                "(SELECT count(*) FROM admissions WHERE account = ?1 AND counted = 1) WHERE name = ?1",
                (name, _stored_window_ns(window_seconds)),
            )
        self._set_version(2)

    def _upgrade_to_v3(self) -> None:
        db = self._db
        self._run_script(_TO_V3)
        # Each older chain ends with the record of its account's limits, at the upgrade's time.
        at_ns = time.time_ns()
        # The columns of version 2: later versions' are not there yet.
        version_2_columns = "name, budget_limit, rate_limit, window_seconds, spent, chain_length, chain_head"
        for found in db.execute(f"SELECT {version_2_columns} FROM accounts ORDER BY name").fetchall():
            record = limits_record("limits", AccountRow(*found), at_ns, reason=LIMITS_ON_UPGRADE)
            db.execute(_INSERT_EVENT, _event_values(record))
            db.execute(_SET_CHAIN, (record.seq, record.hash, record.account))
        self._set_version(3)

    # A file taken back to an older version by hand may have kept a version's columns: the
    # upgrades below add only what is missing.

    def _upgrade_to_v4(self) -> None:
        if not self._has_column("admissions", "tool_call"):
            self._run_script(_TO_V4)
        self._set_version(4)

    def _upgrade_to_v5(self) -> None:
        if not self._has_column("accounts", "closed"):
            self._run_script(_TO_V5)
        self._run_script(_TO_V5_TRIGGERS)
        self._set_version(5)

    def _run_script(self, script: str) -> None:
        for statement in _statements(script):
            self._db.execute(statement)

    def _has_column(self, table: str, column: str) -> bool:
        return any(row[1] == column for row in self._db.execute(f"PRAGMA table_info({table})").fetchall())

    def _set_version(self, version: int) -> None:
        self._db.execute("UPDATE meta SET value = ? WHERE key = 'schema_version'", (str(version),))
        self._db.execute(f"PRAGMA user_version = {version:d}")

    def _check_version(self) -> int:
        """The file's schema version, when it is a ledger this package can open."""
        db = self._db
        try:
            application_id = db.execute("PRAGMA application_id").fetchone()[0]
            if application_id != APPLICATION_ID:
                raise NotALedger(f"{self._path} is an SQLite file of another program")
            # One statement, one snapshot: read apart, the two could straddle the commit of
            # another process's upgrade and disagree.
            user_version, value = db.execute(
                "SELECT user_version, (SELECT value FROM meta WHERE key = 'schema_version') FROM pragma_user_version"
            ).fetchone()
        except sqlite3.DatabaseError as err:
            raise NotALedger(f"{self._path} is not a ledger: {err}") from err
        if not isinstance(value, str) or not value.isdigit() or int(value) != user_version:
            raise NotALedger(f"{self._path} has no consistent ledger schema version")
        if user_version > SQLITE_SCHEMA_VERSION:
            raise SchemaTooNew(
                f"{self._path} has ledger schema version {user_version}; this tolsa_ledger reads "
                f"up to {SQLITE_SCHEMA_VERSION}: upgrade the package"
            )
        return int(user_version)

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def open_account(self, row: AccountRow, opening: EventRow) -> AccountRow:
        with self._lock:
            self._begin("BEGIN IMMEDIATE")
            try:
                inserted = self._db.execute(
                    _INSERT_ACCOUNT,
                    (
                        row.name, row.budget_limit, row.rate_limit, row.window_seconds, row.spent,
                        row.chain_length, row.chain_head, row.budget_period, row.period_start_ns, row.period_spent,
                        int(row.closed), _stored_window_ns(row.window_seconds),
                    ),
                ).rowcount
                if inserted == 1:  # an account that was there keeps the chain it has
                    self._db.execute(_INSERT_EVENT, _event_values(opening))
                found = self._db.execute(f"SELECT {_ACCOUNT_COLUMNS} FROM accounts WHERE name = ?", (row.name,)).fetchone()
            except BaseException as err:
                self._end(err)
                raise
            self._end(None)
        return _account(found)

    @contextmanager
    def batch(
        self,
        now_ns: int,
        accounts: Sequence[str],
        admissions: Sequence[tuple[str, str]],
        requests: Sequence[tuple[str, str]],
    ) -> Iterator[tuple[BatchRead, dict[str, Writes]]]:
        """``Backend.batch``: one ``BEGIN IMMEDIATE`` (the file's write lock covers every account),
        one read statement per account, one lookup per request and per admission asked for that
        is not among its account's open reservations just read, every write, one commit."""
        with self._lock:
            self._begin("BEGIN IMMEDIATE")
            try:
                reads: dict[str, _Read] = {}
                for name in accounts:
                    try:
                        reads[name] = self._read(name, now_ns)
                    except UnknownAccount:
                        continue
                found: dict[str, AdmissionRow] = {}
                if admissions:
                    # An operation on an open admission (settle, release, approve...) finds its
                    # row in the read of its account, in the same transaction.
                    open_rows = {(r.account, r.id): r for read in reads.values() for r in read.view.open}
                    for name, admission_id in admissions:
                        row = open_rows.get((name, admission_id))
                        if row is None:
                            row = self._lookup(_SELECT_ADMISSION_OF_ACCOUNT, (admission_id, name))
                        if row is not None:
                            found[row.id] = row
                requested: dict[tuple[str, str], AdmissionRow] = {}
                for name, request_id in requests:
                    row = self._lookup(_SELECT_REQUEST_OF_ACCOUNT, (request_id, name))
                    if row is not None:
                        requested[(name, request_id)] = row
                writes = {name: Writes() for name in reads}
                yield BatchRead({name: read.view for name, read in reads.items()}, found, requested), writes
                try:
                    for name, read in reads.items():
                        self._apply(read, writes[name], found)
                except sqlite3.Error as err:
                    raise _store_error(err) from err
            except BaseException as err:
                self._end(err)
                raise
            self._end(None)

    def account(self, name: str, now_ns: int) -> LockedAccount:
        with self._lock:
            self._begin("BEGIN")
            try:
                read = self._read(name, now_ns)
            except BaseException as err:
                self._end(err)
                raise
            self._end(None)
        return read.view

    def accounts(self) -> list[AccountRow]:
        with self._lock:
            rows = self._query(f"SELECT {_ACCOUNT_COLUMNS} FROM accounts ORDER BY name", ())
        return [_account(r) for r in rows]

    def agent_spend(self, account: str, since_ns: int | None) -> dict[str, float]:
        with self._lock:
            rows = self._query(_AGENT_SPEND, (account, -(1 << 63) if since_ns is None else since_ns))
        return {agent: spent for agent, spent in rows}

    def admission(self, admission_id: str) -> AdmissionRow | None:
        with self._lock:
            rows = self._query(f"SELECT {_ADMISSION_COLUMNS} FROM admissions WHERE id = ?", (admission_id,))
        return _admission(rows[0]) if rows else None

    def pending(self, account: str | None) -> list[AdmissionRow]:
        query = f"SELECT {_ADMISSION_COLUMNS} FROM admissions WHERE state = 'pending'"
        params: tuple[str, ...] = ()
        if account is not None:
            query += " AND account = ?"
            params = (account,)
        with self._lock:
            rows = self._query(query + " ORDER BY created_ns, id", params)
        return [_admission(r) for r in rows]

    def events(self, account: str) -> Iterator[EventRow]:
        # Pages by seq, so that the lock is not held while the caller works through the chain.
        after = 0
        while True:
            with self._lock:
                rows = self._query(
                    f"SELECT {_EVENT_COLUMNS} FROM events WHERE account = ? AND seq > ? ORDER BY seq LIMIT ?",
                    (account, after, _EVENT_PAGE),
                )
            for row in rows:
                yield EventRow(*row)
            if len(rows) < _EVENT_PAGE:
                return
            after = rows[-1][1]

    # -- internals; the caller holds self._lock

    def _query(self, sql: str, params: tuple[object, ...]) -> list[Any]:
        try:
            return self._db.execute(sql, params).fetchall()
        except sqlite3.Error as err:
            raise _store_error(err) from err

    def _begin(self, begin: str) -> None:
        try:
            self._db.execute(begin)
        except sqlite3.Error as err:
            raise _store_error(err) from err

    def _end(self, failure: BaseException | None) -> None:
        """Commits the transaction, or rolls it back after `failure`; SQLite's errors come out as
        the ledger's. A commit that fails is rolled back."""
        db = self._db
        try:
            if failure is None:
                try:
                    db.execute("COMMIT")
                    return
                except BaseException:
                    if db.in_transaction:
                        db.execute("ROLLBACK")
                    raise
            if db.in_transaction:  # some SQLite errors have rolled back already
                db.execute("ROLLBACK")
        except sqlite3.Error as err:
            if failure is None:
                raise _store_error(err) from err
            failure.add_note(f"rolling back failed too: {err}")

    def _read(self, name: str, now_ns: int) -> _Read:
        try:
            rows = self._db.execute(_READ, (name, now_ns)).fetchall()
        except sqlite3.Error as err:
            raise _store_error(err) from err
        if not rows or rows[0][0] != _READ_TAG_ACCOUNT:
            raise UnknownAccount(f"no account {name!r}")
        head = rows[0]
        (_, *fields, length_ns, start_ns, kept, between) = head
        account = _account(tuple(fields))
        read_start = now_ns - length_ns
        # The kept count covers admissions created after start_ns; those between the two starts
        # leave it (this read starts later) or join it (this read's clock is behind).
        if read_start >= start_ns:
            in_window = kept - between
            start_ns, kept = read_start, in_window
        else:
            in_window = kept + between
        open_rows = [_admission(row[1:]) for row in rows[1:]]  # every row after the account's
        if len(open_rows) > 1:
            open_rows.sort(key=lambda r: (r.created_ns, r.id))
        return _Read(LockedAccount(account, open_rows, in_window), start_ns, kept)

    def _lookup(self, sql: str, params: tuple[str, str]) -> AdmissionRow | None:
        try:
            row = self._db.execute(sql, params).fetchone()
        except sqlite3.Error as err:
            raise _store_error(err) from err
        return None if row is None else _admission(row)

    def _apply(self, read: _Read, writes: Writes, known: dict[str, AdmissionRow]) -> None:
        """Writes one account's changes. `known` holds rows read besides the account's own read,
        so that an update that leaves a row's ``counted`` as it was can say so."""
        db = self._db
        # The account first: the count's triggers compare the admissions written next with the
        # window start written here.
        if writes.account is not None:
            a = writes.account
            db.execute(
                _UPDATE_ACCOUNT,
                (
                    a.spent, a.chain_length, a.chain_head, read.window_start_ns, read.window_count, a.budget_limit,
                    a.rate_limit, a.window_seconds, _stored_window_ns(a.window_seconds), a.period_start_ns,
                    a.period_spent, int(a.closed), a.name,
                ),
            )
        if len(writes.new_admissions) == 1:
            db.execute(_INSERT_ADMISSION, _admission_values(writes.new_admissions[0]))
        elif writes.new_admissions:
            db.executemany(_INSERT_ADMISSION, map(_admission_values, writes.new_admissions))
        if writes.changed_admissions:
            view = read.view
            before = dict(known)
            before.update((r.id, r) for r in view.open)
            for row in writes.changed_admissions:
                was = before.get(row.id)
                if was is not None and was.counted == row.counted:
                    db.execute(_UPDATE_ADMISSION, (row.state, row.lease_until_ns, row.charged, row.decided_by, row.id))
                else:
                    db.execute(
                        _UPDATE_ADMISSION_COUNTED,
                        (row.state, row.lease_until_ns, int(row.counted), row.charged, row.decided_by, row.id),
                    )
                before[row.id] = row
        if len(writes.events) == 1:
            db.execute(_INSERT_EVENT, _event_values(writes.events[0]))
        elif writes.events:
            db.executemany(_INSERT_EVENT, map(_event_values, writes.events))
