"""Listening for a PostgreSQL ledger's change reports.

A batch that records an escalation or a decision on one sends ``NOTIFY`` on the ledger's channel
with its writes (``postgres_common.change_report``); the server delivers it at the commit. A
listener holds one connection of its own (never one of the pool), in autocommit mode, that
``LISTEN``s on that channel and wakes the ledger's waiters (``wakeups.Wakeups``) with what each
report names: a blocking ``Ledger``'s on a thread of its own (``ThreadListener``), an
``AsyncLedger``'s in a task of its event loop (``TaskListener``).

A connection that cannot be made, or is lost, is tried again after a pause that doubles up to
``RETRY_MAX_SECONDS``; meanwhile the waiters poll (``wakeups.wait_pause``), and each change of
the connection wakes them all, since reports may have been missed. None of this is an error of
the ledger's: it is logged at debug level, without the URL's password.

A report's payload is anyone's who may connect to the database: it is read as the names of
admissions (``wakeups.admission_key``) when it is exactly what the ledger sends, and otherwise as
a report of any change (everyone wakes and reads again, which decides nothing).
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import re
import select
import threading
from typing import Any, Final

import psycopg
from psycopg import sql

from . import postgres_common as pg
from .wakeups import Wakeups

logger = logging.getLogger(__name__)

RETRY_FIRST_SECONDS: Final = 0.25
RETRY_MAX_SECONDS: Final = 10.0
# How long ``ThreadListener.stop`` waits for its thread to close the connection.
STOP_JOIN_SECONDS: Final = 2.0

_CHANNEL: Final = re.compile(r"tolsa_ledger_[0-9a-f]{32}")
_KEY: Final = re.compile(r"[0-9a-f]{16}")


def reported_keys(payload: str) -> frozenset[str] | None:
    """The admission keys a report names; None (any change) for a payload that names none or is
    not of the form the ledger sends."""
    if len(payload) > 8000:
        return None
    try:
        doc = json.loads(payload)
    except (ValueError, RecursionError):
        return None
    if not isinstance(doc, dict) or set(doc) != {"admissions"}:
        return None
    keys = doc["admissions"]
    if not isinstance(keys, list) or not keys or len(keys) > pg.MAX_REPORTED:
        return None
    if not all(isinstance(key, str) and _KEY.fullmatch(key) for key in keys):
        return None
    return frozenset(keys)


def connection_kwargs(settings: pg.ConnectionSettings) -> dict[str, Any]:
    """The pool's connection settings, in autocommit mode, and an application name of its own
    unless the URL names one: the pool's sessions stay the only ones named as the ledger's."""
    kwargs = dict(settings.kwargs)
    kwargs["autocommit"] = True
    if kwargs.get("application_name") == "tolsa_ledger":
        kwargs["application_name"] = "tolsa_ledger_listener"
    return kwargs


def _listen_statement(channel: str) -> sql.Composed:
    # Computed by the server from its own names: still checked before it goes into a statement.
    if not _CHANNEL.fullmatch(channel):
        raise psycopg.DataError("the server named the ledger's channel unexpectedly")
    return sql.SQL("LISTEN {}").format(sql.Identifier(channel))


class _Listener:
    def __init__(self, settings: pg.ConnectionSettings, wakeups: Wakeups) -> None:
        self._settings = settings
        self._wakeups = wakeups
        self._listening = False
        self.channel: str | None = None

    @property
    def listening(self) -> bool:
        return self._listening

    def _listens(self, channel: str) -> None:
        self.channel = channel
        self._listening = True
        self._wakeups.notify(None)  # what changed before this connection listened went unreported
        logger.debug("listening for changes of %s", self._settings.target)

    def _lost(self, exc: BaseException | None) -> None:
        if exc is not None:
            logger.debug(
                "no change reports from %s (%s); polling meanwhile",
                self._settings.target, self._settings.scrub(str(exc)) or type(exc).__name__,
            )
        if self._listening:
            self._listening = False
            self._wakeups.notify(None)

    def _report(self, payload: str) -> None:
        self._wakeups.notify(reported_keys(payload))


class ThreadListener(_Listener):
    """A blocking ledger's listener: its connection on a thread of its own, which a pipe wakes
    to stop."""

    def __init__(self, settings: pg.ConnectionSettings, wakeups: Wakeups) -> None:
        super().__init__(settings, wakeups)
        self._stop_read, self._stop_write = os.pipe()
        # Held while the pipe is written to or closed: the thread closes it on its way out, and a
        # descriptor closed and numbered anew must never be written to.
        self._pipe_lock = threading.Lock()
        self._pipe_open = True
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, name="tolsa_ledger listener", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        if self._stopping.is_set():
            return
        self._stopping.set()
        with self._pipe_lock:
            if self._pipe_open:
                os.write(self._stop_write, b"x")
        if threading.current_thread() is not self._thread:
            self._thread.join(STOP_JOIN_SECONDS)

    async def finished(self) -> None:
        await asyncio.to_thread(self._thread.join)

    def _run(self) -> None:
        delay = RETRY_FIRST_SECONDS
        try:
            while not self._stopping.is_set():
                try:
                    with psycopg.connect(self._settings.libpq_url, **connection_kwargs(self._settings)) as conn:
                        row = conn.execute(f"SELECT {pg.CHANNEL}").fetchone()
                        channel = str(row[0]) if row else ""
                        conn.execute(_listen_statement(channel))
                        self._listens(channel)
                        delay = RETRY_FIRST_SECONDS
                        self._follow(conn)
                    self._lost(None)
                except psycopg.Error as exc:
                    self._lost(exc)
                if self._paused(delay):
                    return
                delay = min(delay * 2, RETRY_MAX_SECONDS)
        except Exception:  # a listener that fails leaves the waiters polling, never stuck
            logger.debug("the listener of %s stopped", self._settings.target, exc_info=True)
            self._lost(None)
        finally:
            with self._pipe_lock:
                self._pipe_open = False
                os.close(self._stop_read)
                os.close(self._stop_write)

    def _paused(self, seconds: float) -> bool:
        """Sleeps `seconds` unless told to stop first; whether it was."""
        ready, _, _ = select.select([self._stop_read], [], [], seconds)
        return bool(ready) or self._stopping.is_set()

    def _follow(self, conn: psycopg.Connection[Any]) -> None:
        """Hands each report on until the connection is lost (an error) or the listener is
        stopped (returns)."""
        pgconn = conn.pgconn
        poller = select.poll()
        poller.register(pgconn.socket, select.POLLIN)
        poller.register(self._stop_read, select.POLLIN)
        while True:
            ready = {fd for fd, _ in poller.poll()}
            if self._stop_read in ready or self._stopping.is_set():
                return
            pgconn.consume_input()  # raises once the server is gone
            while (note := pgconn.notifies()) is not None:
                self._report(note.extra.decode("utf-8", "replace"))
            if pgconn.status != psycopg.pq.ConnStatus.OK:
                raise psycopg.OperationalError("the listening connection was lost")


class TaskListener(_Listener):
    """An ``AsyncLedger``'s listener: its connection in a task of the running event loop."""

    def __init__(self, settings: pg.ConnectionSettings, wakeups: Wakeups) -> None:
        super().__init__(settings, wakeups)
        self._task = asyncio.get_running_loop().create_task(self._run(), name="tolsa_ledger listener")

    def stop(self) -> None:
        self._task.cancel()

    async def finished(self) -> None:
        try:
            await self._task
        except asyncio.CancelledError:
            if not self._task.cancelled():  # the caller's own cancellation, not the listener's end
                raise

    async def _run(self) -> None:
        delay = RETRY_FIRST_SECONDS
        try:
            while True:
                try:
                    conn = await psycopg.AsyncConnection.connect(
                        self._settings.libpq_url, **connection_kwargs(self._settings)
                    )
                    async with conn:
                        cursor = await conn.execute(f"SELECT {pg.CHANNEL}")
                        row = await cursor.fetchone()
                        channel = str(row[0]) if row else ""
                        await conn.execute(_listen_statement(channel))
                        self._listens(channel)
                        delay = RETRY_FIRST_SECONDS
                        async for note in conn.notifies():
                            self._report(note.payload)
                    self._lost(None)
                except psycopg.Error as exc:
                    self._lost(exc)
                await asyncio.sleep(delay)
                delay = min(delay * 2, RETRY_MAX_SECONDS)
        except asyncio.CancelledError:
            self._lost(None)
            raise
        except Exception:  # as ThreadListener: the waiters go on polling
            logger.debug("the listener of %s stopped", self._settings.target, exc_info=True)
            self._lost(None)
