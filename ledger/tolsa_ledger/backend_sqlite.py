"""The ledger on one SQLite file, shared by any number of processes on one machine.

The file is in WAL mode, so readers never wait for the writer. An operation's locked read starts
with ``BEGIN IMMEDIATE``: the write lock is taken before the read that decides, so two
admissions on the same file are strictly serialized (SQLite locks the whole file, not one
account). One connection per ``SqliteBackend``; a ``threading.Lock`` lets threads share it.
"""

from __future__ import annotations

import os
import sqlite3
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import replace
from pathlib import Path
from typing import Literal

from .backend import (
    SCHEMA_VERSION,
    AccountRow,
    AdmissionRow,
    EventRow,
    LockedAccount,
    Writes,
    window_ns,
)
from .errors import LedgerUnavailable, NotALedger, SchemaTooNew, StoreError, UnknownAccount

Durability = Literal["process-crash", "power-loss"]

# "TLSL" in the file header, so that another program's SQLite file is told apart from a ledger.
APPLICATION_ID = 0x544C534C

_SCHEMA = """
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
) STRICT;
"""

_ACCOUNT_COLUMNS = "name, budget_limit, rate_limit, window_seconds, spent, chain_length, chain_head"
_ADMISSION_COLUMNS = (
    "id, account, action_id, agent_id, cost, state, created_ns, lease_until_ns, counted, charged, "
    "decided_by, certificate"
)
_EVENT_COLUMNS = "account, seq, kind, admission_id, at_ns, body, prev_hash, hash"
_EVENT_PAGE = 2000


def _account(row: tuple[str, float, float, float, float, int, str]) -> AccountRow:
    return AccountRow(*row)


def _admission(row: tuple[str, str, str, str, float, str, int, int, int, float | None, str | None, str]) -> AdmissionRow:
    (id_, account, action_id, agent_id, cost, state, created, lease, counted, charged, by, cert) = row
    return AdmissionRow(
        id_, account, action_id, agent_id, cost, state, created, lease, bool(counted), charged, by, cert  # type: ignore[arg-type]
    )


def _admission_values(row: AdmissionRow) -> tuple[object, ...]:
    return (
        row.id, row.account, row.action_id, row.agent_id, row.cost, row.state, row.created_ns,
        row.lease_until_ns, int(row.counted), row.charged, row.decided_by, row.certificate,
    )


_UNAVAILABLE = {sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED, sqlite3.SQLITE_CANTOPEN, sqlite3.SQLITE_IOERR}


def _store_error(err: sqlite3.Error) -> StoreError:
    """A failure of SQLite as the ledger's error: a busy, locked or unreadable file is
    'unavailable' (worth a retry), anything else a failed operation."""
    code = getattr(err, "sqlite_errorcode", None)
    if code is not None and code & 0xFF in _UNAVAILABLE:
        return LedgerUnavailable(f"ledger store unavailable: {err}")
    return StoreError(f"ledger store failed: {err}")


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
        if not create and not self._path.exists():
            raise NotALedger(f"no ledger at {self._path}")
        self._lock = threading.Lock()
        try:
            self._db = sqlite3.connect(self._path, timeout=timeout_s, autocommit=True, check_same_thread=False)
        except sqlite3.Error as err:
            raise LedgerUnavailable(f"cannot open {self._path}: {err}") from err
        try:
            self._open(durability)
        except BaseException:
            self._db.close()
            raise

    def _open(self, durability: Durability) -> None:
        db = self._db
        try:
            tables = db.execute("SELECT count(*) FROM sqlite_schema").fetchone()[0]
        except sqlite3.DatabaseError as err:
            raise NotALedger(f"{self._path} is not a ledger: {err}") from err
        if tables == 0:
            self._create()
        self._check_version()
        synchronous = "FULL" if durability == "power-loss" else "NORMAL"
        try:
            db.execute("PRAGMA journal_mode = WAL")
            db.execute(f"PRAGMA synchronous = {synchronous}")
            db.execute("PRAGMA foreign_keys = ON")
        except sqlite3.Error as err:
            raise _store_error(err) from err

    def _create(self) -> None:
        db = self._db
        try:
            db.execute("PRAGMA journal_mode = WAL")
            db.execute("BEGIN IMMEDIATE")
            try:
                # Another process may have created it between our look and our lock.
                if db.execute("SELECT count(*) FROM sqlite_schema").fetchone()[0] == 0:
                    for statement in _SCHEMA.split(";"):
                        if statement.strip():
                            db.execute(statement)
                    db.execute("INSERT INTO meta (key, value) VALUES ('schema_version', ?)", (str(SCHEMA_VERSION),))
                    db.execute(f"PRAGMA user_version = {SCHEMA_VERSION:d}")
                    db.execute(f"PRAGMA application_id = {APPLICATION_ID:d}")
                db.execute("COMMIT")
            except BaseException:
                if db.in_transaction:
                    db.execute("ROLLBACK")
                raise
        except sqlite3.Error as err:
            raise _store_error(err) from err

    def _check_version(self) -> None:
        db = self._db
        try:
            application_id = db.execute("PRAGMA application_id").fetchone()[0]
            user_version = db.execute("PRAGMA user_version").fetchone()[0]
            if application_id != APPLICATION_ID:
                raise NotALedger(f"{self._path} is an SQLite file of another program")
            row = db.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchone()
        except sqlite3.DatabaseError as err:
            raise NotALedger(f"{self._path} is not a ledger: {err}") from err
        if row is None or not row[0].isdigit() or int(row[0]) != user_version:
            raise NotALedger(f"{self._path} has no consistent ledger schema version")
        if user_version > SCHEMA_VERSION:
            raise SchemaTooNew(
                f"{self._path} has ledger schema version {user_version}; this tolsa_ledger reads "
                f"up to {SCHEMA_VERSION}: upgrade the package"
            )

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def open_account(self, row: AccountRow) -> AccountRow:
        with self._lock, self._transaction("BEGIN IMMEDIATE"):
            self._db.execute(
                f"INSERT INTO accounts ({_ACCOUNT_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (name) DO NOTHING",
                (row.name, row.budget_limit, row.rate_limit, row.window_seconds, row.spent, row.chain_length, row.chain_head),
            )
            stored = self._read_account(row.name)
        assert stored is not None
        return stored

    @contextmanager
    def locked(self, account: str, now_ns: int, admission_id: str | None = None) -> Iterator[tuple[LockedAccount, Writes]]:
        with self._lock, self._transaction("BEGIN IMMEDIATE"):
            view = self._read(account, now_ns)
            if admission_id is not None:
                row = self._db.execute(
                    f"SELECT {_ADMISSION_COLUMNS} FROM admissions WHERE id = ? AND account = ?", (admission_id, account)
                ).fetchone()
                view = replace(view, admission=None if row is None else _admission(row))
            writes = Writes()
            yield view, writes
            self._apply(writes)

    def account(self, name: str, now_ns: int) -> LockedAccount:
        with self._lock, self._transaction("BEGIN"):
            return self._read(name, now_ns)

    def accounts(self) -> list[AccountRow]:
        with self._lock, self._errors():
            rows = self._db.execute(f"SELECT {_ACCOUNT_COLUMNS} FROM accounts ORDER BY name").fetchall()
        return [_account(r) for r in rows]

    def admission(self, admission_id: str) -> AdmissionRow | None:
        with self._lock, self._errors():
            row = self._db.execute(f"SELECT {_ADMISSION_COLUMNS} FROM admissions WHERE id = ?", (admission_id,)).fetchone()
        return None if row is None else _admission(row)

    def pending(self, account: str | None) -> list[AdmissionRow]:
        query = f"SELECT {_ADMISSION_COLUMNS} FROM admissions WHERE state = 'pending'"
        params: tuple[str, ...] = ()
        if account is not None:
            query += " AND account = ?"
            params = (account,)
        with self._lock, self._errors():
            rows = self._db.execute(query + " ORDER BY created_ns, id", params).fetchall()
        return [_admission(r) for r in rows]

    def events(self, account: str) -> Iterator[EventRow]:
        # Pages by seq, so that the lock is not held while the caller works through the chain.
        after = 0
        while True:
            with self._lock, self._errors():
                rows = self._db.execute(
                    f"SELECT {_EVENT_COLUMNS} FROM events WHERE account = ? AND seq > ? ORDER BY seq LIMIT ?",
                    (account, after, _EVENT_PAGE),
                ).fetchall()
            for row in rows:
                yield EventRow(*row)
            if len(rows) < _EVENT_PAGE:
                return
            after = rows[-1][1]

    def _read_account(self, name: str) -> AccountRow | None:
        row = self._db.execute(f"SELECT {_ACCOUNT_COLUMNS} FROM accounts WHERE name = ?", (name,)).fetchone()
        return None if row is None else _account(row)

    def _read(self, name: str, now_ns: int) -> LockedAccount:
        account = self._read_account(name)
        if account is None:
            raise UnknownAccount(f"no account {name!r}")
        open_rows = self._db.execute(
            f"SELECT {_ADMISSION_COLUMNS} FROM admissions WHERE account = ? AND state IN ('admitted', 'pending') "
            "ORDER BY created_ns, id",
            (name,),
        ).fetchall()
        counted = self._db.execute(
            "SELECT count(*) FROM admissions WHERE account = ? AND counted = 1 AND created_ns > ?",
            (name, now_ns - window_ns(account.window_seconds)),
        ).fetchone()[0]
        return LockedAccount(account, [_admission(r) for r in open_rows], counted)

    def _apply(self, writes: Writes) -> None:
        db = self._db
        placeholders = ", ".join("?" * 12)
        db.executemany(
            f"INSERT INTO admissions ({_ADMISSION_COLUMNS}) VALUES ({placeholders})",
            [_admission_values(r) for r in writes.new_admissions],
        )
        db.executemany(
            "UPDATE admissions SET state = ?, lease_until_ns = ?, counted = ?, charged = ?, decided_by = ? WHERE id = ?",
            [(r.state, r.lease_until_ns, int(r.counted), r.charged, r.decided_by, r.id) for r in writes.changed_admissions],
        )
        db.executemany(
            f"INSERT INTO events ({_EVENT_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            [(e.account, e.seq, e.kind, e.admission_id, e.at_ns, e.body, e.prev_hash, e.hash) for e in writes.events],
        )
        if writes.account is not None:
            a = writes.account
            db.execute(
                "UPDATE accounts SET spent = ?, chain_length = ?, chain_head = ? WHERE name = ?",
                (a.spent, a.chain_length, a.chain_head, a.name),
            )

    @contextmanager
    def _transaction(self, begin: str) -> Iterator[None]:
        """A transaction that commits when the block ends normally and rolls back otherwise;
        SQLite's errors come out as the ledger's."""
        with self._errors():
            self._db.execute(begin)
            try:
                yield
            except BaseException:
                if self._db.in_transaction:  # some SQLite errors have rolled back already
                    self._db.execute("ROLLBACK")
                raise
            try:
                self._db.execute("COMMIT")
            except BaseException:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise

    @contextmanager
    def _errors(self) -> Iterator[None]:
        try:
            yield
        except sqlite3.ProgrammingError as err:
            raise StoreError(f"ledger store failed: {err}") from err
        except sqlite3.Error as err:
            raise _store_error(err) from err
