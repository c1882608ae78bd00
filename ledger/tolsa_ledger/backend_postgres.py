"""The ledger on a PostgreSQL server, through psycopg 3 and a connection pool.

Locking: an operation locks its account's row (``SELECT ... FOR UPDATE``); operations on
different accounts never wait for each other.

Round trips: ``locked`` costs two. The first sends BEGIN, the row lock and the reads (the open
reservations, the window's count, the admission asked for) as one pipeline; the server answers
them together. The reads are statements of their own after the
lock, so under READ COMMITTED each takes its snapshot once the lock is held and sees whatever the
previous holder committed (one statement with CTEs would read the reservations from a snapshot
taken before it waited for the lock). The second sends every write and the COMMIT as one
pipeline. The connections run in autocommit mode so that psycopg adds no BEGIN of its own, which
in pipeline mode would cost a round trip more.

Failures: anything that keeps the server from answering (lost or terminated connections, a server
that restarts, statement and lock timeouts, an exhausted pool) raises ``LedgerUnavailable``, and
nothing is to be taken as written; a commit whose answer never came is reported the same way,
since it may or may not have happened. A connection that dies before any write was sent (every
idle one of the pool after a server restart, or one cut while it waited for a lock) is replaced
once and its read run again, which is safe since it wrote nothing. The URL's password never
appears in a message: ``describe`` gives the target without it.

Pool settings ride in the URL beside libpq's own parameters (``pool_min_size``,
``pool_max_size``, ``pool_timeout``), or come as keyword arguments; server settings such as
``lock_timeout`` go in libpq's ``options`` (``?options=-c%20lock_timeout%3D2s``) and win over the
defaults here.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from typing import Any, Final, NoReturn
from urllib.parse import unquote

import psycopg
import psycopg.conninfo
from psycopg.pq import TransactionStatus
from psycopg.rows import TupleRow
from psycopg_pool import ConnectionPool

from .backend import SCHEMA_VERSION, AccountRow, AdmissionRow, EventRow, LockedAccount, Writes
from .errors import InvalidInput, LedgerUnavailable, NotALedger, SchemaTooNew, StoreError, UnknownAccount

Connection = psycopg.Connection[TupleRow]

logger = logging.getLogger(__name__)

URL_SCHEMES: Final = ("postgresql://", "postgres://")

# Taken while the schema is checked or created, so that two first connections do not both create
# it. Only ever held during ``connect``.
SCHEMA_LOCK_KEY: Final = 0x746F6C7361_4C47  # "tolsa" "LG"

SCHEMA_V1: Final = """
CREATE TABLE ledger_version (
    only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
    version integer NOT NULL
);
CREATE TABLE accounts (
    name text PRIMARY KEY,
    budget_limit double precision NOT NULL,
    rate_limit double precision NOT NULL,
    window_seconds double precision NOT NULL,
    spent double precision NOT NULL,
    chain_length bigint NOT NULL,
    chain_head text NOT NULL
);
CREATE TABLE admissions (
    id text PRIMARY KEY,
    account text NOT NULL REFERENCES accounts (name),
    action_id text NOT NULL,
    agent_id text NOT NULL,
    cost double precision NOT NULL,
    state text NOT NULL
        CHECK (state IN ('admitted', 'pending', 'refused', 'settled', 'released', 'expired', 'denied')),
    created_ns bigint NOT NULL,
    lease_until_ns bigint NOT NULL,
    counted boolean NOT NULL,
    charged double precision,
    decided_by text,
    certificate text NOT NULL
);
-- The window count and the open reservations read by every admission, and the pending list.
CREATE INDEX admissions_window ON admissions (account, created_ns) WHERE counted;
CREATE INDEX admissions_open ON admissions (account, created_ns) WHERE state IN ('admitted', 'pending');
CREATE INDEX admissions_pending ON admissions (created_ns) WHERE state = 'pending';
CREATE TABLE events (
    account text NOT NULL REFERENCES accounts (name),
    seq bigint NOT NULL,
    kind text NOT NULL
        CHECK (kind IN ('admitted', 'pending', 'refused', 'approved', 'denied', 'settled', 'released', 'expired')),
    admission_id text NOT NULL,
    at_ns bigint NOT NULL,
    body text NOT NULL,
    prev_hash text NOT NULL,
    hash text NOT NULL,
    PRIMARY KEY (account, seq)
);
"""

# Each entry brings a database from the version before it to its own.
MIGRATIONS: Final[dict[int, str]] = {1: SCHEMA_V1}

ACCOUNT_COLUMNS: Final = "name, budget_limit, rate_limit, window_seconds, spent, chain_length, chain_head"
ADMISSION_COLUMNS: Final = (
    "id, account, action_id, agent_id, cost, state, created_ns, lease_until_ns, counted, charged, decided_by,"
    " certificate"
)
EVENT_COLUMNS: Final = "account, seq, kind, admission_id, at_ns, body, prev_hash, hash"

SELECT_ACCOUNT: Final = f"SELECT {ACCOUNT_COLUMNS} FROM accounts WHERE name = %s"
LOCK_ACCOUNT: Final = SELECT_ACCOUNT + " FOR UPDATE"
SELECT_OPEN: Final = (
    f"SELECT {ADMISSION_COLUMNS} FROM admissions"
    " WHERE account = %s AND state IN ('admitted', 'pending') ORDER BY created_ns, id"
)
# backend.window_ns in SQL: the product of two doubles, rounded half to even by the cast as
# Python's round() does. No upper bound at now (see LockedAccount).
COUNT_IN_WINDOW: Final = (
    "SELECT count(*) FROM admissions JOIN accounts ON accounts.name = admissions.account"
    " WHERE admissions.account = %(account)s AND counted"
    " AND created_ns > %(now)s - (accounts.window_seconds * 1000000000::float8)::bigint"
)
SELECT_ADMISSION_OF: Final = f"SELECT {ADMISSION_COLUMNS} FROM admissions WHERE id = %s AND account = %s"
INSERT_ACCOUNT: Final = (
    f"INSERT INTO accounts ({ACCOUNT_COLUMNS}) VALUES (%s, %s, %s, %s, %s, %s, %s) ON CONFLICT (name) DO NOTHING"
)
INSERT_ADMISSION: Final = (
    f"INSERT INTO admissions ({ADMISSION_COLUMNS}) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s)"
)
# What an admission's later events change; the rest of the row is fixed when it is made.
UPDATE_ADMISSION: Final = (
    "UPDATE admissions SET state = %s, lease_until_ns = %s, counted = %s, charged = %s, decided_by = %s WHERE id = %s"
)
INSERT_EVENT: Final = f"INSERT INTO events ({EVENT_COLUMNS}) VALUES (%s, %s, %s, %s, %s, %s, %s, %s)"
UPDATE_ACCOUNT: Final = "UPDATE accounts SET spent = %s, chain_length = %s, chain_head = %s WHERE name = %s"
SELECT_ACCOUNTS: Final = f"SELECT {ACCOUNT_COLUMNS} FROM accounts ORDER BY name"
SELECT_ADMISSION: Final = f"SELECT {ADMISSION_COLUMNS} FROM admissions WHERE id = %s"
SELECT_PENDING: Final = (
    f"SELECT {ADMISSION_COLUMNS} FROM admissions"
    " WHERE state = 'pending' AND (%(account)s::text IS NULL OR account = %(account)s) ORDER BY created_ns, id"
)
SELECT_EVENTS_PAGE: Final = (
    f"SELECT {EVENT_COLUMNS} FROM events WHERE account = %s AND seq > %s ORDER BY seq LIMIT %s"
)
EVENTS_PAGE_SIZE: Final = 5000

POOL_PARAMETERS: Final = ("pool_min_size", "pool_max_size", "pool_timeout")
SECRET_PARAMETERS: Final = ("password", "sslpassword")


def is_postgres_url(target: str) -> bool:
    return target.startswith(URL_SCHEMES)


def _parse_url(url: str) -> tuple[str, dict[str, str]]:
    """Splits the pool's own parameters off the URL; returns libpq's URL and the pool's. The
    rest of the query stays as written (libpq decodes it, and does not read "+" as a space)."""
    if not is_postgres_url(url):
        return url, {}
    base, _, query = url.partition("?")
    kept, pool = [], {}
    for item in query.split("&") if query else []:
        key, _, value = item.partition("=")
        if unquote(key) in POOL_PARAMETERS:
            pool[unquote(key)] = unquote(value)
        else:
            kept.append(item)
    return f"{base}?{'&'.join(kept)}" if kept else base, pool


def describe(conninfo: str) -> str:
    """The target of a connection string or URL as ``key=value`` pairs, without its secrets."""
    try:
        params = psycopg.conninfo.conninfo_to_dict(conninfo)
    except psycopg.Error:
        return "(an unreadable PostgreSQL URL)"
    return " ".join(f"{key}={value}" for key, value in sorted(params.items()) if key not in SECRET_PARAMETERS)


def _seconds_setting(name: str, seconds: float) -> str:
    return f"-c {name}={max(0, round(seconds * 1000))}"


class PostgresBackend:
    """One ledger in one PostgreSQL database. See the module's text for locking and failures."""

    def __init__(
        self,
        url: str,
        *,
        create: bool = True,
        min_size: int = 1,
        max_size: int = 4,
        pool_timeout: float = 10.0,
        connect_timeout: float = 5.0,
        lock_timeout: float = 10.0,
        statement_timeout: float = 30.0,
        idle_in_transaction_timeout: float = 5.0,
    ) -> None:
        libpq_url, pool_params = _parse_url(url)
        try:
            params = psycopg.conninfo.conninfo_to_dict(libpq_url)
            min_size = int(pool_params.get("pool_min_size", min_size))
            max_size = int(pool_params.get("pool_max_size", max(max_size, min_size)))
            pool_timeout = float(pool_params.get("pool_timeout", pool_timeout))
            if not (0 <= min_size <= max_size and max_size >= 1 and pool_timeout > 0):
                raise ValueError
        except (psycopg.Error, ValueError):
            raise InvalidInput(
                "not a valid PostgreSQL URL (postgresql://[user@]host[:port]/database?...) or pool settings"
                " (0 <= pool_min_size <= pool_max_size, pool_max_size >= 1, pool_timeout > 0)"
            ) from None
        self._password = str(params.get("password") or "")
        self.target = describe(libpq_url)
        defaults = " ".join(
            [
                _seconds_setting("lock_timeout", lock_timeout),
                _seconds_setting("statement_timeout", statement_timeout),
                _seconds_setting("idle_in_transaction_session_timeout", idle_in_transaction_timeout),
                # A commit is answered once it is in the server's write-ahead log on disk.
                "-c synchronous_commit=on",
            ]
        )
        # Defaults first: the URL's own options come later and so win.
        options = f"{defaults} {params.get('options') or ''}".strip()
        connection_settings: dict[str, Any] = {
            "autocommit": True,
            "options": options,
            "connect_timeout": params.get("connect_timeout") or str(max(1, round(connect_timeout))),
            "application_name": params.get("application_name") or "tolsa_ledger",
        }
        # The schema is checked on a connection of its own, which also reports an unreachable
        # server with libpq's own reason rather than as a pool that timed out.
        try:
            with psycopg.connect(libpq_url, **connection_settings) as conn:
                self._prepare_schema(conn, create)
        except psycopg.Error as exc:
            self._raise(exc, "connecting")
        self._pool_timeout = pool_timeout
        self._pool: ConnectionPool[Connection] = ConnectionPool(
            libpq_url,
            kwargs=connection_settings,
            min_size=min_size,
            max_size=max_size,
            timeout=pool_timeout,
            open=False,
            name="tolsa_ledger",
        )
        self._pool.open()

    def __repr__(self) -> str:
        return f"PostgresBackend({self.target})"

    # -- schema -------------------------------------------------------------------------------------

    def _prepare_schema(self, conn: Connection, create: bool) -> None:
        with conn.transaction():
            conn.execute("SELECT pg_advisory_xact_lock(%s)", (SCHEMA_LOCK_KEY,))
            row = conn.execute(
                "SELECT to_regclass('ledger_version') IS NOT NULL,"
                " (SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema())"
            ).fetchone()
            assert row is not None
            has_version, table_count = row
            if has_version:
                version_row = conn.execute("SELECT version FROM ledger_version").fetchone()
                version = int(version_row[0]) if version_row else 0
            elif table_count:
                raise NotALedger(
                    f"PostgreSQL database ({self.target}) has {table_count} tables of its own and no"
                    " ledger_version table: not a ledger; give the ledger a database of its own"
                )
            elif not create:
                raise NotALedger(f"no ledger in PostgreSQL database ({self.target})")
            else:
                version = 0
            if version > SCHEMA_VERSION:
                raise SchemaTooNew(
                    f"the ledger in PostgreSQL database ({self.target}) has schema version {version};"
                    f" this tolsa_ledger knows versions up to {SCHEMA_VERSION}: upgrade tolsa_ledger"
                )
            for step in range(version + 1, SCHEMA_VERSION + 1):
                conn.execute(MIGRATIONS[step])
            if version == 0:
                conn.execute("INSERT INTO ledger_version (version) VALUES (%s)", (SCHEMA_VERSION,))
            elif version < SCHEMA_VERSION:
                conn.execute("UPDATE ledger_version SET version = %s", (SCHEMA_VERSION,))

    # -- the Backend protocol -------------------------------------------------------------------------

    def close(self) -> None:
        self._pool.close()

    def open_account(self, row: AccountRow) -> AccountRow:
        def run(conn: Connection) -> AccountRow:
            # One implicit transaction of two statements: the SELECT sees the row this INSERT
            # made or the one that was there (a concurrent insert of the same name is waited for).
            with conn.pipeline():
                conn.execute(
                    INSERT_ACCOUNT,
                    (row.name, row.budget_limit, row.rate_limit, row.window_seconds, row.spent,
                     row.chain_length, row.chain_head),
                )
                stored = conn.execute(SELECT_ACCOUNT, (row.name,))
            found = stored.fetchone()
            assert found is not None
            return AccountRow(*found)

        return self._run(run, "opening an account")

    @contextmanager
    def _locked(self, account: str, now_ns: int, admission_id: str | None) -> Iterator[tuple[LockedAccount, Writes]]:
        conn, read = self._begin(account, now_ns, admission_id)
        try:
            writes = Writes()
            yield read, writes
            self._commit(conn, writes)
        finally:
            self._put_back(conn)

    def locked(
        self, account: str, now_ns: int, admission_id: str | None = None
    ) -> AbstractContextManager[tuple[LockedAccount, Writes]]:
        return self._locked(account, now_ns, admission_id)

    def account(self, name: str, now_ns: int) -> LockedAccount:
        return self._run(lambda conn: self._read(conn, name, now_ns, None, lock=False), "reading an account")

    def accounts(self) -> list[AccountRow]:
        return self._run(
            lambda conn: [AccountRow(*row) for row in conn.execute(SELECT_ACCOUNTS).fetchall()], "listing accounts"
        )

    def admission(self, admission_id: str) -> AdmissionRow | None:
        def run(conn: Connection) -> AdmissionRow | None:
            row = conn.execute(SELECT_ADMISSION, (admission_id,)).fetchone()
            return AdmissionRow(*row) if row else None

        return self._run(run, "reading an admission")

    def pending(self, account: str | None) -> list[AdmissionRow]:
        return self._run(
            lambda conn: [AdmissionRow(*row) for row in conn.execute(SELECT_PENDING, {"account": account}).fetchall()],
            "listing pending admissions",
        )

    def events(self, account: str) -> Iterator[EventRow]:
        # Page by page, each on a connection of its own: a long verification holds no connection
        # and no snapshot while it checks. Records are only ever appended, so pages do not shift.
        after = 0
        while True:
            page = self._run(
                lambda conn: conn.execute(SELECT_EVENTS_PAGE, (account, after, EVENTS_PAGE_SIZE)).fetchall(),
                "reading the audit chain",
            )
            for row in page:
                yield EventRow(*row)
            if len(page) < EVENTS_PAGE_SIZE:
                return
            after = page[-1][1]

    # -- the two round trips ----------------------------------------------------------------------------

    def _begin(self, account: str, now_ns: int, admission_id: str | None) -> tuple[Connection, LockedAccount]:
        """Round trip 1: BEGIN, lock the account's row, read it. Returns the connection, in its
        open transaction."""
        return self._attempt(
            lambda conn: self._read(conn, account, now_ns, admission_id, lock=True), "locking an account", keep=True
        )

    def _commit(self, conn: Connection, writes: Writes) -> None:
        """Round trip 2: every write, then COMMIT."""
        try:
            with conn.pipeline():
                cursor = conn.cursor()
                if writes.new_admissions:
                    cursor.executemany(INSERT_ADMISSION, [_admission_values(row) for row in writes.new_admissions])
                if writes.changed_admissions:
                    cursor.executemany(
                        UPDATE_ADMISSION,
                        [(row.state, row.lease_until_ns, row.counted, row.charged, row.decided_by, row.id)
                         for row in writes.changed_admissions],
                    )
                if writes.events:
                    cursor.executemany(
                        INSERT_EVENT,
                        [(e.account, e.seq, e.kind, e.admission_id, e.at_ns, e.body, e.prev_hash, e.hash)
                         for e in writes.events],
                    )
                if (row := writes.account) is not None:
                    cursor.execute(UPDATE_ACCOUNT, (row.spent, row.chain_length, row.chain_head, row.name))
                commit = conn.execute("COMMIT")
        except psycopg.Error as exc:
            if conn.broken:
                raise LedgerUnavailable(
                    f"PostgreSQL ({self.target}) did not answer the commit: it may or may not have"
                    f" happened, so nothing is taken as written ({self._scrub(str(exc))})"
                ) from exc
            self._raise(exc, "writing")
        if commit.statusmessage != "COMMIT":
            # The server rolled back instead (it says ROLLBACK when the transaction had failed).
            raise LedgerUnavailable(f"PostgreSQL ({self.target}) did not commit: {commit.statusmessage}")

    @staticmethod
    def _read(conn: Connection, account: str, now_ns: int, admission_id: str | None, *, lock: bool) -> LockedAccount:
        """One round trip. With `lock`: BEGIN, the account's row locked, the reads after it, and
        the transaction left open for the writes. Without: the same reads in one read-only
        snapshot, so that spent, the open reservations and the window agree, committed at once."""
        with conn.pipeline():
            conn.execute("BEGIN" if lock else "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
            account_row = conn.execute(LOCK_ACCOUNT if lock else SELECT_ACCOUNT, (account,))
            open_rows = conn.execute(SELECT_OPEN, (account,))
            in_window = conn.execute(COUNT_IN_WINDOW, {"account": account, "now": now_ns})
            target = None if admission_id is None else conn.execute(SELECT_ADMISSION_OF, (admission_id, account))
            if not lock:
                conn.execute("COMMIT")
        row = account_row.fetchone()
        if row is None:
            raise UnknownAccount(f"no account {account!r}")
        count = in_window.fetchone()
        assert count is not None
        admission = None if target is None else target.fetchone()
        return LockedAccount(
            account=AccountRow(*row),
            open=[AdmissionRow(*open_row) for open_row in open_rows.fetchall()],
            actions_in_window=int(count[0]),
            admission=None if admission is None else AdmissionRow(*admission),
        )

    # -- connections and failures ---------------------------------------------------------------------

    def _get(self) -> Connection:
        try:
            return self._pool.getconn(timeout=self._pool_timeout)
        except psycopg.Error as exc:
            self._raise(exc, "waiting for a connection")

    def _put_back(self, conn: Connection) -> None:
        """Returns a connection to the pool, rolled back if a transaction is still open; one left
        in the middle of a round trip (an interrupt) is closed, since its answer is still due."""
        status = conn.info.transaction_status
        if status in (TransactionStatus.INTRANS, TransactionStatus.INERROR):
            try:
                conn.rollback()
            except psycopg.Error:
                conn.close()
        elif status == TransactionStatus.ACTIVE:
            conn.close()
        self._pool.putconn(conn)

    def _run[T](self, operation: Callable[[Connection], T], doing: str) -> T:
        return self._attempt(operation, doing, keep=False)[1]

    def _attempt[T](self, operation: Callable[[Connection], T], doing: str, *, keep: bool) -> tuple[Connection, T]:
        """Runs `operation` on a pooled connection, which goes back to the pool unless `keep` and
        it succeeded. A connection found dead is replaced once: operations run this way read,
        take a lock, or insert idempotently, so running one again cannot write twice."""
        for attempt in (1, 2):
            conn = self._get()
            try:
                result = operation(conn)
            except psycopg.Error as exc:
                self._put_back(conn)
                if conn.broken and attempt == 1:
                    # Probably a restarted server: every idle connection of the pool is as dead.
                    logger.info("replacing dead connections to %s: %s", self.target, self._scrub(str(exc)))
                    self._pool.drain()
                    continue
                self._raise(exc, doing)
            except BaseException:
                self._put_back(conn)
                raise
            if not keep:
                self._put_back(conn)
            return conn, result
        raise AssertionError("unreachable")

    def _scrub(self, text: str) -> str:
        return text.replace(self._password, "***") if self._password else text

    def _raise(self, exc: psycopg.Error, doing: str) -> NoReturn:
        detail = self._scrub(str(exc).strip() or type(exc).__name__)
        sqlstate = f" [{exc.sqlstate}]" if exc.sqlstate else ""
        if isinstance(exc, (psycopg.OperationalError, psycopg.InterfaceError)):
            raise LedgerUnavailable(
                f"PostgreSQL ({self.target}) unavailable while {doing}, nothing written: {detail}{sqlstate}"
            ) from exc
        raise StoreError(f"PostgreSQL ({self.target}) failed {doing}, nothing written: {detail}{sqlstate}") from exc


def _admission_values(row: AdmissionRow) -> tuple[object, ...]:
    return (
        row.id, row.account, row.action_id, row.agent_id, row.cost, row.state, row.created_ns, row.lease_until_ns,
        row.counted, row.charged, row.decided_by, row.certificate,
    )
