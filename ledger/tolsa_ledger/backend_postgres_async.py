"""The ledger on a PostgreSQL server for asyncio programs: psycopg's ``AsyncConnection`` from an
``AsyncConnectionPool``.

The statements, the locking, the round trips and the failures are those of
``backend_postgres.py``, whose SQL this module uses: an operation locks its account's row; the
first round trip sends BEGIN, the row lock and the reads as one pipeline, the second every write
and the COMMIT; anything that keeps the server from answering raises ``LedgerUnavailable`` and
nothing is to be taken as written; a connection found dead when an operation starts is replaced
once; the URL's password never appears in a message.

A task cancelled in the middle of an operation leaves nothing half-written: its transaction is
rolled back, or, if the cancellation came while the COMMIT was on its way, the operation may have
happened (a reservation made that way is released by its lease).
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from dataclasses import dataclass
from typing import Any, cast

import psycopg
import psycopg.conninfo
from psycopg.pq import TransactionStatus
from psycopg.rows import TupleRow
from psycopg_pool import AsyncConnectionPool

from .backend import SCHEMA_VERSION, AccountRow, AdmissionRow, Backend, EventRow, LockedAccount, Writes
from .backend_postgres import (
    COUNT_IN_WINDOW,
    EVENTS_PAGE_SIZE,
    INSERT_ACCOUNT,
    INSERT_ADMISSION,
    INSERT_EVENT,
    LOCK_ACCOUNT,
    MIGRATIONS,
    SCHEMA_LOCK_KEY,
    SELECT_ACCOUNT,
    SELECT_ACCOUNTS,
    SELECT_ADMISSION,
    SELECT_ADMISSION_OF,
    SELECT_EVENTS_PAGE,
    SELECT_OPEN,
    SELECT_PENDING,
    UPDATE_ACCOUNT,
    UPDATE_ADMISSION,
    _admission_values,
    _parse_url,
    _seconds_setting,
    describe,
)
from .errors import InvalidInput, LedgerUnavailable, NotALedger, SchemaTooNew, StoreError, UnknownAccount
from .verify import ChainHead, VerificationReport, verify_chains

AsyncConnection = psycopg.AsyncConnection[TupleRow]

logger = logging.getLogger(__name__)


@dataclass(frozen=True, slots=True)
class ConnectionSettings:
    """How to reach the server, read from a URL and the keyword defaults, as ``PostgresBackend``
    reads them: the pool's parameters come off the URL, libpq's stay, and server settings in the
    URL's ``options`` win over the defaults."""

    libpq_url: str
    target: str  # the URL without its secrets, for messages
    password: str  # only to be scrubbed from messages
    kwargs: dict[str, Any]  # for every connection
    min_size: int
    max_size: int
    pool_timeout: float


def connection_settings(
    url: str,
    *,
    min_size: int = 1,
    max_size: int = 4,
    pool_timeout: float = 10.0,
    connect_timeout: float = 5.0,
    lock_timeout: float = 10.0,
    statement_timeout: float = 30.0,
    idle_in_transaction_timeout: float = 5.0,
) -> ConnectionSettings:
    libpq_url, pool_params = _parse_url(url)
    try:
        params = psycopg.conninfo.conninfo_to_dict(libpq_url)
        min_size = int(pool_params.get("pool_min_size", min_size))
        max_size = int(pool_params.get("pool_max_size", max(max_size, min_size)))
        pool_timeout = float(pool_params.get("pool_timeout", pool_timeout))
    except (psycopg.Error, ValueError):
        raise InvalidInput("not a valid PostgreSQL URL (postgresql://[user@]host[:port]/database?...)") from None
    defaults = " ".join(
        [
            _seconds_setting("lock_timeout", lock_timeout),
            _seconds_setting("statement_timeout", statement_timeout),
            _seconds_setting("idle_in_transaction_session_timeout", idle_in_transaction_timeout),
            # A commit is answered once it is in the server's write-ahead log on disk.
            "-c synchronous_commit=on",
        ]
    )
    return ConnectionSettings(
        libpq_url=libpq_url,
        target=describe(libpq_url),
        password=str(params.get("password") or ""),
        kwargs={
            # No BEGIN of psycopg's own: in a pipeline it would cost a round trip more.
            "autocommit": True,
            "options": f"{defaults} {params.get('options') or ''}".strip(),  # the URL's own come later, and win
            "connect_timeout": params.get("connect_timeout") or str(max(1, round(connect_timeout))),
            "application_name": params.get("application_name") or "tolsa_ledger",
        },
        min_size=min_size,
        max_size=max_size,
        pool_timeout=pool_timeout,
    )


def store_error(exc: psycopg.Error, settings: ConnectionSettings, doing: str) -> StoreError:
    """The ledger's error for a failure of psycopg: ``LedgerUnavailable`` when the server could
    not answer, ``StoreError`` otherwise; the password scrubbed from the text."""
    detail = _scrub(str(exc).strip() or type(exc).__name__, settings)
    sqlstate = f" [{exc.sqlstate}]" if exc.sqlstate else ""
    if isinstance(exc, (psycopg.OperationalError, psycopg.InterfaceError)):
        return LedgerUnavailable(f"PostgreSQL ({settings.target}) unavailable while {doing}, nothing written: {detail}{sqlstate}")
    return StoreError(f"PostgreSQL ({settings.target}) failed {doing}, nothing written: {detail}{sqlstate}")


def _scrub(text: str, settings: ConnectionSettings) -> str:
    return text.replace(settings.password, "***") if settings.password else text


class AsyncPostgresBackend:
    """One ledger in one PostgreSQL database, for one event loop. Open it with ``await
    AsyncPostgresBackend.open(url)``; it takes the keyword arguments of ``PostgresBackend``."""

    def __init__(self, settings: ConnectionSettings, pool: AsyncConnectionPool[AsyncConnection]) -> None:
        self._settings = settings
        self._pool = pool
        self.target = settings.target

    @classmethod
    async def open(
        cls,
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
    ) -> AsyncPostgresBackend:
        settings = connection_settings(
            url,
            min_size=min_size,
            max_size=max_size,
            pool_timeout=pool_timeout,
            connect_timeout=connect_timeout,
            lock_timeout=lock_timeout,
            statement_timeout=statement_timeout,
            idle_in_transaction_timeout=idle_in_transaction_timeout,
        )
        # The schema is checked on a connection of its own, which also reports an unreachable
        # server with libpq's own reason rather than as a pool that timed out.
        try:
            async with await psycopg.AsyncConnection.connect(settings.libpq_url, **settings.kwargs) as conn:
                await _prepare_schema(conn, settings.target, create)
        except psycopg.Error as exc:
            raise store_error(exc, settings, "connecting") from exc
        pool: AsyncConnectionPool[AsyncConnection] = AsyncConnectionPool(
            settings.libpq_url,
            kwargs=settings.kwargs,
            min_size=settings.min_size,
            max_size=settings.max_size,
            timeout=settings.pool_timeout,
            open=False,
            name="tolsa_ledger",
        )
        await pool.open()
        return cls(settings, pool)

    def __repr__(self) -> str:
        return f"AsyncPostgresBackend({self.target})"

    # -- the store's operations (see async_ledger.AsyncStore) ----------------------------------------

    async def close(self) -> None:
        await self._pool.close()

    async def open_account(self, row: AccountRow) -> AccountRow:
        async def run(conn: AsyncConnection) -> AccountRow:
            # One implicit transaction of two statements: the SELECT sees the row this INSERT
            # made or the one that was there (a concurrent insert of the same name is waited for).
            async with conn.pipeline():
                await conn.execute(
                    INSERT_ACCOUNT,
                    (row.name, row.budget_limit, row.rate_limit, row.window_seconds, row.spent,
                     row.chain_length, row.chain_head),
                )
                stored = await conn.execute(SELECT_ACCOUNT, (row.name,))
            found = await stored.fetchone()
            assert found is not None
            return AccountRow(*found)

        return await self._run(run, "opening an account")

    async def operate[T](
        self, account: str, now_ns: int, admission_id: str | None, decide: Callable[[LockedAccount, Writes], T]
    ) -> T:
        """Round trip 1 locks the account and reads it; `decide` fills the writes; round trip 2
        writes them and commits. Nothing is written when `decide` raises."""
        conn, view = await self._attempt(
            lambda conn: _read(conn, account, now_ns, admission_id, lock=True), "locking an account", keep=True
        )
        try:
            writes = Writes()
            result = decide(view, writes)
            await self._commit(conn, writes)
            return result
        finally:
            await self._put_back(conn)

    async def account(self, name: str, now_ns: int) -> LockedAccount:
        return await self._run(lambda conn: _read(conn, name, now_ns, None, lock=False), "reading an account")

    async def accounts(self) -> list[AccountRow]:
        async def run(conn: AsyncConnection) -> list[AccountRow]:
            cursor = await conn.execute(SELECT_ACCOUNTS)
            return [AccountRow(*row) for row in await cursor.fetchall()]

        return await self._run(run, "listing accounts")

    async def admission(self, admission_id: str) -> AdmissionRow | None:
        async def run(conn: AsyncConnection) -> AdmissionRow | None:
            row = await (await conn.execute(SELECT_ADMISSION, (admission_id,))).fetchone()
            return AdmissionRow(*row) if row else None

        return await self._run(run, "reading an admission")

    async def pending(self, account: str | None) -> list[AdmissionRow]:
        async def run(conn: AsyncConnection) -> list[AdmissionRow]:
            cursor = await conn.execute(SELECT_PENDING, {"account": account})
            return [AdmissionRow(*row) for row in await cursor.fetchall()]

        return await self._run(run, "listing pending admissions")

    async def events(self, account: str) -> AsyncIterator[EventRow]:
        after = 0
        while True:
            page = await self._events_page(account, after)
            for event in page:
                yield event
            if len(page) < EVENTS_PAGE_SIZE:
                return
            after = page[-1].seq

    async def verify(self, known_heads: list[ChainHead]) -> VerificationReport:
        """Checks the chains in a worker thread, so that a long check does not hold up the event
        loop; the thread's reads run on the loop."""
        reads = _BlockingChainReads(self, asyncio.get_running_loop())
        # verify_chains reads only accounts() and events(), the two methods of the reader.
        return await asyncio.to_thread(verify_chains, cast(Backend, reads), known_heads)

    async def _events_page(self, account: str, after: int) -> list[EventRow]:
        # Each page on a connection of its own: a long verification holds no connection and no
        # snapshot while it checks. Records are only ever appended, so pages do not shift.
        async def run(conn: AsyncConnection) -> list[EventRow]:
            cursor = await conn.execute(SELECT_EVENTS_PAGE, (account, after, EVENTS_PAGE_SIZE))
            return [EventRow(*row) for row in await cursor.fetchall()]

        return await self._run(run, "reading the audit chain")

    # -- the write round trip ---------------------------------------------------------------------------

    async def _commit(self, conn: AsyncConnection, writes: Writes) -> None:
        try:
            async with conn.pipeline():
                cursor = conn.cursor()
                if writes.new_admissions:
                    await cursor.executemany(INSERT_ADMISSION, [_admission_values(row) for row in writes.new_admissions])
                if writes.changed_admissions:
                    await cursor.executemany(
                        UPDATE_ADMISSION,
                        [(row.state, row.lease_until_ns, row.counted, row.charged, row.decided_by, row.id)
                         for row in writes.changed_admissions],
                    )
                if writes.events:
                    await cursor.executemany(
                        INSERT_EVENT,
                        [(e.account, e.seq, e.kind, e.admission_id, e.at_ns, e.body, e.prev_hash, e.hash)
                         for e in writes.events],
                    )
                if (row := writes.account) is not None:
                    await cursor.execute(UPDATE_ACCOUNT, (row.spent, row.chain_length, row.chain_head, row.name))
                commit = await conn.execute("COMMIT")
        except psycopg.Error as exc:
            if conn.broken:
                raise LedgerUnavailable(
                    f"PostgreSQL ({self.target}) did not answer the commit: it may or may not have"
                    f" happened, so nothing is taken as written ({_scrub(str(exc), self._settings)})"
                ) from exc
            raise store_error(exc, self._settings, "writing") from exc
        if commit.statusmessage != "COMMIT":
            # The server rolled back instead (it says ROLLBACK when the transaction had failed).
            raise LedgerUnavailable(f"PostgreSQL ({self.target}) did not commit: {commit.statusmessage}")

    # -- connections and failures ---------------------------------------------------------------------

    async def _get(self) -> AsyncConnection:
        try:
            return await self._pool.getconn(timeout=self._settings.pool_timeout)
        except psycopg.Error as exc:
            raise store_error(exc, self._settings, "waiting for a connection") from exc

    async def _put_back(self, conn: AsyncConnection) -> None:
        # Shielded: a task cancelled again while it hands the connection back must not keep it
        # from the pool.
        await asyncio.shield(self._roll_back_and_return(conn))

    async def _roll_back_and_return(self, conn: AsyncConnection) -> None:
        """Returns a connection to the pool, rolled back if a transaction is still open; one left
        in the middle of a round trip is closed, since its answer is still due."""
        status = conn.info.transaction_status
        if status in (TransactionStatus.INTRANS, TransactionStatus.INERROR):
            try:
                await conn.rollback()
            except psycopg.Error:
                await conn.close()
        elif status == TransactionStatus.ACTIVE:
            await conn.close()
        await self._pool.putconn(conn)

    async def _run[T](self, operation: Callable[[AsyncConnection], Awaitable[T]], doing: str) -> T:
        return (await self._attempt(operation, doing, keep=False))[1]

    async def _attempt[T](
        self, operation: Callable[[AsyncConnection], Awaitable[T]], doing: str, *, keep: bool
    ) -> tuple[AsyncConnection, T]:
        """Runs `operation` on a pooled connection, which goes back to the pool unless `keep` and
        it succeeded. A connection found dead is replaced once: operations run this way read,
        take a lock, or insert idempotently, so running one again cannot write twice."""
        for attempt in (1, 2):
            conn = await self._get()
            try:
                result = await operation(conn)
            except psycopg.Error as exc:
                await self._put_back(conn)
                if conn.broken and attempt == 1:
                    # Probably a restarted server: every idle connection of the pool is as dead.
                    logger.info("replacing dead connections to %s: %s", self.target, _scrub(str(exc), self._settings))
                    await self._pool.drain()
                    continue
                raise store_error(exc, self._settings, doing) from exc
            except BaseException:
                await self._put_back(conn)
                raise
            if not keep:
                await self._put_back(conn)
            return conn, result
        raise AssertionError("unreachable")


async def _read(conn: AsyncConnection, account: str, now_ns: int, admission_id: str | None, *, lock: bool) -> LockedAccount:
    """One round trip. With `lock`: BEGIN, the account's row locked, the reads after it (each a
    statement of its own, so that it sees what the lock's previous holder committed), and the
    transaction left open for the writes. Without: the same reads in one read-only snapshot."""
    async with conn.pipeline():
        await conn.execute("BEGIN" if lock else "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
        account_row = await conn.execute(LOCK_ACCOUNT if lock else SELECT_ACCOUNT, (account,))
        open_rows = await conn.execute(SELECT_OPEN, (account,))
        in_window = await conn.execute(COUNT_IN_WINDOW, {"account": account, "now": now_ns})
        target = None if admission_id is None else await conn.execute(SELECT_ADMISSION_OF, (admission_id, account))
        if not lock:
            await conn.execute("COMMIT")
    row = await account_row.fetchone()
    if row is None:
        raise UnknownAccount(f"no account {account!r}")
    count = await in_window.fetchone()
    assert count is not None
    admission = None if target is None else await target.fetchone()
    return LockedAccount(
        account=AccountRow(*row),
        open=[AdmissionRow(*open_row) for open_row in await open_rows.fetchall()],
        actions_in_window=int(count[0]),
        admission=None if admission is None else AdmissionRow(*admission),
    )


async def _prepare_schema(conn: AsyncConnection, target: str, create: bool) -> None:
    """Checks the ledger's schema version, creating or migrating the schema as
    ``PostgresBackend`` does, under the same advisory lock."""
    async with conn.transaction():
        await conn.execute("SELECT pg_advisory_xact_lock(%s)", (SCHEMA_LOCK_KEY,))
        row = await (
            await conn.execute(
                "SELECT to_regclass('ledger_version') IS NOT NULL,"
                " (SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema())"
            )
        ).fetchone()
        assert row is not None
        has_version, table_count = row
        if has_version:
            version_row = await (await conn.execute("SELECT version FROM ledger_version")).fetchone()
            version = int(version_row[0]) if version_row else 0
        elif table_count:
            raise NotALedger(
                f"PostgreSQL database ({target}) has {table_count} tables of its own and no"
                " ledger_version table: not a ledger; give the ledger a database of its own"
            )
        elif not create:
            raise NotALedger(f"no ledger in PostgreSQL database ({target})")
        else:
            version = 0
        if version > SCHEMA_VERSION:
            raise SchemaTooNew(
                f"the ledger in PostgreSQL database ({target}) has schema version {version};"
                f" this tolsa_ledger knows versions up to {SCHEMA_VERSION}: upgrade tolsa_ledger"
            )
        for step in range(version + 1, SCHEMA_VERSION + 1):
            await conn.execute(MIGRATIONS[step])
        if version == 0:
            await conn.execute("INSERT INTO ledger_version (version) VALUES (%s)", (SCHEMA_VERSION,))
        elif version < SCHEMA_VERSION:
            await conn.execute("UPDATE ledger_version SET version = %s", (SCHEMA_VERSION,))


class _BlockingChainReads:
    """The reads that checking the chains makes, as blocking calls for a worker thread; each runs
    on the event loop that owns the pool, which the thread does not hold up."""

    def __init__(self, store: AsyncPostgresBackend, loop: asyncio.AbstractEventLoop) -> None:
        self._store = store
        self._loop = loop

    def accounts(self) -> list[AccountRow]:
        return asyncio.run_coroutine_threadsafe(self._store.accounts(), self._loop).result()

    def events(self, account: str) -> Iterator[EventRow]:
        after = 0
        while True:
            page = asyncio.run_coroutine_threadsafe(self._store._events_page(account, after), self._loop).result()
            yield from page
            if len(page) < EVENTS_PAGE_SIZE:
                return
            after = page[-1].seq
