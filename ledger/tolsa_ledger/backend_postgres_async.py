"""The ledger on a PostgreSQL server for asyncio programs: psycopg's ``AsyncConnection`` from an
``AsyncConnectionPool``.

The statements, the locking, the round trips and the failures are those of
``backend_postgres.py``, all from ``postgres_common.py``: an operation locks its account's row and
costs two round trips; anything that keeps the server from answering raises ``LedgerUnavailable``
and nothing is to be taken as written; a connection found dead when an operation starts is
replaced once; the URL's password never appears in a message. Only the waiting differs: a round
trip waits for its socket on the event loop.

A task cancelled in the middle of an operation leaves nothing half-written: its transaction is
rolled back, or, if the cancellation came while the COMMIT was on its way, the operation may have
happened (a reservation made that way is released by its lease).
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import AsyncIterator, Callable, Iterator
from typing import Unpack, cast

import psycopg
from psycopg.pq.abc import PGconn
from psycopg.rows import TupleRow
from psycopg_pool import AsyncConnectionPool

from . import postgres_common as pg
from .backend import AccountRow, AdmissionRow, Backend, EventRow, LockedAccount, Writes
from .verify import ChainHead, VerificationReport, verify_chains

AsyncConnection = psycopg.AsyncConnection[TupleRow]

logger = logging.getLogger(__name__)


class AsyncPostgresBackend:
    """One ledger in one PostgreSQL database, for one event loop. Open it with ``await
    AsyncPostgresBackend.open(url)``; it takes the keyword arguments of ``PostgresBackend``."""

    def __init__(self, settings: pg.ConnectionSettings, pool: AsyncConnectionPool[AsyncConnection]) -> None:
        self._settings = settings
        self._pool = pool
        self.target = settings.target

    @classmethod
    async def open(cls, url: str, *, create: bool = True, **options: Unpack[pg.StoreOptions]) -> AsyncPostgresBackend:
        settings = pg.connection_settings(url, options)
        # The schema is checked on a connection of its own, which also reports an unreachable
        # server with libpq's own reason rather than as a pool that timed out.
        try:
            async with await psycopg.AsyncConnection.connect(settings.libpq_url, **settings.kwargs) as conn:
                await _drive(conn, pg.prepare_schema(conn.pgconn, settings.target, create))
        except psycopg.Error as exc:
            raise settings.open_error(exc) from exc
        pool: AsyncConnectionPool[AsyncConnection] = AsyncConnectionPool(
            settings.libpq_url,
            configure=lambda conn: _drive(conn, pg.prepare_statements(conn.pgconn)),
            **settings.pool_arguments(),
        )
        # Its first connections are made before the store is used (see PostgresBackend).
        try:
            await pool.open(wait=True, timeout=settings.pool_timeout)
        except psycopg.Error as exc:
            await pool.close()
            raise settings.error(exc, "connecting") from exc
        return cls(settings, pool)

    def __repr__(self) -> str:
        return f"AsyncPostgresBackend({self.target})"

    # -- the store's operations (see async_ledger.AsyncStore) ----------------------------------------

    async def close(self) -> None:
        await self._pool.close()

    async def open_account(self, row: AccountRow, opening: EventRow) -> AccountRow:
        return await self._run("opening an account", lambda conn: pg.open_account(conn, row, opening))

    async def operate[T](
        self,
        account: str,
        now_ns: int,
        admission_id: str | None,
        decide: Callable[[LockedAccount, Writes], T],
        request_id: str | None = None,
    ) -> T:
        """Round trip 1 locks the account and reads it; `decide` fills the writes; round trip 2
        writes them and commits. Nothing is written when `decide` raises."""
        conn, read = await self._attempt(
            "locking an account", lambda conn: pg.locked_read(conn, account, now_ns, admission_id, request_id), keep=True
        )
        try:
            writes = Writes()
            result = decide(read.view, writes)
            try:
                status = await _drive(conn, pg.write_and_commit(conn.pgconn, read, writes))
            except psycopg.Error as exc:
                raise self._settings.commit_error(exc, conn.broken) from exc
            self._settings.check_committed(status)
            return result
        finally:
            await self._put_back(conn)

    async def account(self, name: str, now_ns: int) -> LockedAccount:
        return await self._run("reading an account", lambda conn: pg.snapshot_read(conn, name, now_ns))

    async def accounts(self) -> list[AccountRow]:
        return await self._run("listing accounts", pg.list_accounts)

    async def admission(self, admission_id: str) -> AdmissionRow | None:
        return await self._run("reading an admission", lambda conn: pg.find_admission(conn, admission_id))

    async def pending(self, account: str | None) -> list[AdmissionRow]:
        return await self._run("listing pending admissions", lambda conn: pg.list_pending(conn, account))

    async def events(self, account: str) -> AsyncIterator[EventRow]:
        after = 0
        while True:
            page = await self._events_page(account, after)
            for event in page:
                yield event
            if len(page) < pg.EVENTS_PAGE_SIZE:
                return
            after = page[-1].seq

    async def verify(self, now_ns: int, known_heads: list[ChainHead]) -> VerificationReport:
        """Checks the chains in a worker thread, so that a long check does not hold up the event
        loop; the thread's reads run on the loop."""
        reads = _BlockingChainReads(self, asyncio.get_running_loop())
        # verify_chains reads only accounts(), account() and events(), the methods of the reader.
        return await asyncio.to_thread(verify_chains, cast(Backend, reads), now_ns, known_heads)

    async def _events_page(self, account: str, after: int) -> list[EventRow]:
        # Each page on a connection of its own: a long verification holds no connection and no
        # snapshot while it checks.
        return await self._run("reading the audit chain", lambda conn: pg.events_page(conn, account, after))

    # -- connections and failures ---------------------------------------------------------------------

    async def _run[T](self, doing: str, operation: Callable[[PGconn], pg.RoundTrip[T]]) -> T:
        return (await self._attempt(doing, operation, keep=False))[1]

    async def _attempt[T](
        self, doing: str, operation: Callable[[PGconn], pg.RoundTrip[T]], *, keep: bool
    ) -> tuple[AsyncConnection, T]:
        """Runs `operation` on a pooled connection, which goes back to the pool unless `keep` and
        it succeeded. A connection found dead is replaced once: operations run this way read,
        take a lock, or insert idempotently, so running one again cannot write twice."""
        for attempt in (1, 2):
            try:
                conn = await self._pool.getconn(timeout=self._settings.pool_timeout)
            except psycopg.Error as exc:
                raise self._settings.error(exc, "waiting for a connection") from exc
            try:
                result = await _drive(conn, operation(conn.pgconn))
            except psycopg.Error as exc:
                await self._put_back(conn)
                if conn.broken and attempt == 1:
                    # Probably a restarted server: every idle connection of the pool is as dead.
                    logger.info("replacing dead connections to %s: %s", self.target, self._settings.scrub(str(exc)))
                    await self._pool.drain()
                    continue
                raise self._settings.error(exc, doing) from exc
            except BaseException:
                await self._put_back(conn)
                raise
            if not keep:
                await self._put_back(conn)
            return conn, result
        raise AssertionError("unreachable")

    async def _put_back(self, conn: AsyncConnection) -> None:
        # Shielded: a task cancelled again while it hands the connection back must not keep it
        # from the pool.
        await asyncio.shield(self._roll_back_and_return(conn))

    async def _roll_back_and_return(self, conn: AsyncConnection) -> None:
        match pg.cleanup(conn.pgconn):
            case "roll back":
                try:
                    await conn.rollback()
                except psycopg.Error:
                    await conn.close()
            case "close":
                await conn.close()
        await self._pool.putconn(conn)


async def _drive[T](conn: AsyncConnection, trip: pg.RoundTrip[T]) -> T:
    """Runs a round trip, waiting for the socket on the event loop."""
    loop = asyncio.get_running_loop()
    socket = conn.pgconn.socket
    try:
        wait = next(trip)
        while True:
            ready = loop.create_future()

            def wake(ready: asyncio.Future[None] = ready) -> None:
                if not ready.done():
                    ready.set_result(None)

            add, remove = (loop.add_reader, loop.remove_reader) if wait == "read" else (loop.add_writer, loop.remove_writer)
            add(socket, wake)
            try:
                await ready
            finally:
                remove(socket)
            wait = trip.send(None)
    except StopIteration as done:
        result: T = done.value
        return result


class _BlockingChainReads:
    """The reads that checking the chains makes, as blocking calls for a worker thread; each runs
    on the event loop that owns the pool, which the thread does not hold up."""

    def __init__(self, store: AsyncPostgresBackend, loop: asyncio.AbstractEventLoop) -> None:
        self._store = store
        self._loop = loop

    def accounts(self) -> list[AccountRow]:
        return asyncio.run_coroutine_threadsafe(self._store.accounts(), self._loop).result()

    def account(self, name: str, now_ns: int) -> LockedAccount:
        return asyncio.run_coroutine_threadsafe(self._store.account(name, now_ns), self._loop).result()

    def events(self, account: str) -> Iterator[EventRow]:
        return pg.chain_pages(
            lambda after: asyncio.run_coroutine_threadsafe(self._store._events_page(account, after), self._loop).result()
        )
