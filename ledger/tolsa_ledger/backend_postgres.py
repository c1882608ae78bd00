"""The ledger on a PostgreSQL server, through psycopg 3 and a connection pool.

Locking: a batch (``batch``) queues for the accounts it names (an advisory lock per account, first
come first served) and then locks their rows (``SELECT ... FOR UPDATE``), each in one fixed order,
so that two processes' batches never deadlock; batches on different accounts never wait for each
other. Where the server allows it, a batch's commit hands its locks on before it reaches the disk,
and the batch is answered once it has (see ``postgres_common.EARLY_RELEASE``).

Round trips: ``batch`` costs two however many operations it holds, ``account`` one. The statements, and why they read what they
read, are in ``postgres_common.py``; this store runs its round trips, blocking while each waits
for the socket. The connections run in autocommit mode: the round trips send their own BEGIN.

Failures: anything that keeps the server from answering (lost or terminated connections, a server
that restarts, statement and lock timeouts, an exhausted pool) raises ``LedgerUnavailable``, and
nothing is to be taken as written; a commit whose answer never came is reported the same way,
since it may or may not have happened. A connection that dies before any write was sent (every
idle one of the pool after a server restart, or one cut while it waited for a lock) is replaced
once and its read run again, which is safe since it wrote nothing. The URL's password never
appears in a message: the target is described without it.

Pool settings ride in the URL beside libpq's own parameters (``pool_min_size``,
``pool_max_size``, ``pool_timeout``), or come as keyword arguments (``StoreOptions``); server
settings such as ``lock_timeout`` go in libpq's ``options``
(``?options=-c%20lock_timeout%3D2s``) and win over the defaults here.
"""

from __future__ import annotations

import atexit
import logging
import os
import select
import weakref
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Unpack

import psycopg
from psycopg.pq.abc import PGconn
from psycopg.rows import TupleRow
from psycopg_pool import ConnectionPool

from . import postgres_common as pg
from .postgres_listen import TaskListener, ThreadListener
from .wakeups import Source, Wakeups
from .backend import AccountRow, AdmissionRow, BatchRead, EventRow, LockedAccount, Writes

Connection = psycopg.Connection[TupleRow]

logger = logging.getLogger(__name__)

# The stores not closed yet. A pool left open until the interpreter finalizes would stop its
# worker threads when threads can no longer be joined, and print the error; closed at exit, while
# they still can, it goes quietly. Weak references: a store nobody holds is not kept alive here.
_OPEN_STORES: weakref.WeakSet[PostgresBackend] = weakref.WeakSet()
# A forked child's stores are its parent's: closing them at the child's exit would end the
# parent's server sessions on the sockets they share.
os.register_at_fork(after_in_child=_OPEN_STORES.clear)


@atexit.register
def _close_at_exit() -> None:
    for store in list(_OPEN_STORES):
        try:
            store.close()
        except Exception:  # the process is ending: one store's failure must not keep the rest open
            logger.debug("closing %s at exit failed", store, exc_info=True)


class PostgresBackend:
    """One ledger in one PostgreSQL database. See the module's text for locking and failures."""

    def __init__(self, url: str, *, create: bool = True, **options: Unpack[pg.StoreOptions]) -> None:
        self._settings = settings = pg.connection_settings(url, options)
        self.target = settings.target
        # The schema is checked on a connection of its own, which also reports an unreachable
        # server with libpq's own reason rather than as a pool that timed out.
        try:
            with psycopg.connect(settings.libpq_url, **settings.kwargs) as conn:
                # Whether commits can hand their locks on before they reach the disk (see
                # ``pg.EARLY_RELEASE``): every connection of the pool is of the same server and user.
                self._flush = _drive(conn, pg.prepare_schema(conn.pgconn, self.target, create))
        except psycopg.Error as exc:
            raise settings.open_error(exc) from exc
        self._pool: ConnectionPool[Connection] = ConnectionPool(
            settings.libpq_url,
            configure=lambda conn: _drive(conn, pg.prepare_statements(conn.pgconn)),
            **settings.pool_arguments(),
        )
        # Its first connections are made before the store is used: a first call that found none
        # ready would grow the pool, and one worker's calls would then take turns on two
        # connections (two server processes), each colder than one.
        try:
            self._pool.open(wait=True, timeout=settings.pool_timeout)
        except psycopg.Error as exc:
            self._pool.close()
            raise settings.error(exc, "connecting") from exc
        _OPEN_STORES.add(self)

    def __repr__(self) -> str:
        return f"PostgresBackend({self.target})"

    # -- the Backend protocol -------------------------------------------------------------------------

    def close(self) -> None:
        _OPEN_STORES.discard(self)
        self._pool.close()

    def open_account(self, row: AccountRow, opening: EventRow) -> AccountRow:
        return self._run("opening an account", lambda conn: pg.open_account(conn, row, opening, self._flush))

    @contextmanager
    def batch(
        self,
        now_ns: int,
        accounts: Sequence[str],
        admissions: Sequence[tuple[str, str]],
        requests: Sequence[tuple[str, str]],
    ) -> Iterator[tuple[BatchRead, dict[str, Writes]]]:
        # Round 1 wrote nothing and is run again on a new connection if its own was dead; a failed
        # round 2 fails the whole batch, and a commit whose answer never came may have happened.
        conn, read = self._attempt(
            "locking accounts", lambda conn: pg.batch_read(conn, accounts, now_ns, admissions, requests), keep=True
        )
        try:
            writes = {name: Writes() for name in read.accounts}
            yield read.read, writes
            try:
                status = _drive(conn, pg.batch_write_and_commit(conn.pgconn, read, writes, self._flush))
            except psycopg.Error as exc:
                raise self._settings.commit_error(exc, conn.broken) from exc
            self._settings.check_committed(status)
        finally:
            self._put_back(conn)

    def account(self, name: str, now_ns: int) -> LockedAccount:
        return self._run("reading an account", lambda conn: pg.snapshot_read(conn, name, now_ns, self._flush))

    def accounts(self) -> list[AccountRow]:
        return self._run("listing accounts", lambda conn: pg.list_accounts(conn, self._flush))

    def agent_spend(self, account: str, since_ns: int | None) -> dict[str, float]:
        return self._run("reading the spending by agent", lambda c: pg.agent_spend(c, account, since_ns, self._flush))

    def admission(self, admission_id: str) -> AdmissionRow | None:
        return self._run("reading an admission", lambda conn: pg.find_admission(conn, admission_id, self._flush))

    def pending(self, account: str | None) -> list[AdmissionRow]:
        return self._run("listing pending admissions", lambda conn: pg.list_pending(conn, account, self._flush))

    def events(self, account: str) -> Iterator[EventRow]:
        # Each page on a connection of its own: a long verification holds no connection and no
        # snapshot while it checks.
        return pg.chain_pages(
            lambda after: self._run(
                "reading the audit chain", lambda conn: pg.events_page(conn, account, after, self._flush)
            )
        )

    # -- change reports (``postgres_listen.py``) ------------------------------------------------------

    def listener(self, wakeups: Wakeups, *, in_task: bool = False) -> Source:
        """A connection of its own, outside the pool, that listens for this ledger's change
        reports and wakes `wakeups`: on a thread of its own, or with `in_task` in a task of the
        running event loop."""
        return (TaskListener if in_task else ThreadListener)(self._settings, wakeups)

    # -- connections and failures ---------------------------------------------------------------------

    def _run[T](self, doing: str, operation: Callable[[PGconn], pg.RoundTrip[T]]) -> T:
        return self._attempt(doing, operation, keep=False)[1]

    def _attempt[T](
        self, doing: str, operation: Callable[[PGconn], pg.RoundTrip[T]], *, keep: bool
    ) -> tuple[Connection, T]:
        """Runs `operation` on a pooled connection, which goes back to the pool unless `keep` and
        it succeeded. A connection found dead is replaced once: operations run this way read,
        take a lock, or insert idempotently, so running one again cannot write twice."""
        for attempt in (1, 2):
            try:
                conn = self._pool.getconn(timeout=self._settings.pool_timeout)
            except psycopg.Error as exc:
                raise self._settings.error(exc, "waiting for a connection") from exc
            try:
                result = _drive(conn, operation(conn.pgconn))
            except psycopg.Error as exc:
                self._put_back(conn)
                if conn.broken and attempt == 1:
                    # Probably a restarted server: every idle connection of the pool is as dead.
                    logger.info("replacing dead connections to %s: %s", self.target, self._settings.scrub(str(exc)))
                    self._pool.drain()
                    continue
                raise self._settings.error(exc, doing) from exc
            except BaseException:
                self._put_back(conn)
                raise
            if not keep:
                self._put_back(conn)
            return conn, result
        raise AssertionError("unreachable")

    def _put_back(self, conn: Connection) -> None:
        match pg.cleanup(conn.pgconn):
            case "roll back":
                try:
                    conn.rollback()
                except psycopg.Error:
                    conn.close()
            case "close":
                conn.close()
        self._pool.putconn(conn)


def _drive[T](conn: Connection, trip: pg.RoundTrip[T]) -> T:
    """Runs a round trip, blocking while it waits for the socket."""
    socket = conn.pgconn.socket
    try:
        wait = next(trip)
        while True:
            poller = select.poll()
            poller.register(socket, select.POLLIN if wait == "read" else select.POLLOUT)
            poller.poll()
            wait = trip.send(None)
    except StopIteration as done:
        result: T = done.value
        return result
