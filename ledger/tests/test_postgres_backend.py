"""What only the PostgreSQL store has: row locks per account, server timeouts, dropped
connections, a versioned schema in a shared server, round trips. On a real throwaway cluster."""

from __future__ import annotations

import logging
import os
import tempfile
import threading
import time
import traceback
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import psycopg
import pytest
from ledger_testing import act
from pg_cluster import PgCluster
from psycopg.pq import Trace

from tolsa_ledger import Ledger
from tolsa_ledger.backend import SCHEMA_VERSION, AccountRow, AdmissionRow, EventRow, Writes
from tolsa_ledger.backend_postgres import PostgresBackend
from tolsa_ledger.errors import LedgerError, LedgerUnavailable, NotALedger, SchemaTooNew

NOW = 1_700_000_000_000_000_000


def account_row(name: str) -> AccountRow:
    return AccountRow(name, budget_limit=100.0, rate_limit=10.0, window_seconds=60.0, spent=0.0, chain_length=0, chain_head="")


def reserve(writes: Writes, account: str, admission_id: str, cost: float, seq: int = 1) -> None:
    """Fills `writes` as an admission that reserves `cost` does: a row, an event, the head."""
    writes.new_admissions.append(
        AdmissionRow(admission_id, account, "act", "agent", cost, "admitted", NOW, NOW + 10**12, True, None, None, "{}")
    )
    writes.events.append(EventRow(account, seq, "admitted", admission_id, NOW, "{}", "", f"hash-{admission_id}"))
    writes.account = AccountRow(account, 100.0, 10.0, 60.0, 0.0, seq, f"hash-{admission_id}")


def stored(url: str, query: str, params: tuple[object, ...] = ()) -> list[tuple[Any, ...]]:
    """Runs one statement on its own connection, committed, and returns its rows."""
    with psycopg.connect(url, autocommit=True) as conn:
        cursor = conn.execute(query, params)
        return cursor.fetchall() if cursor.description else []


@pytest.fixture
def backend(pg_url: str) -> Iterator[PostgresBackend]:
    store = PostgresBackend(pg_url, max_size=4, lock_timeout=2.0)
    for name in ("a", "b"):
        store.open_account(account_row(name))
    yield store
    store.close()


def sessions(url: str, state: str) -> list[int]:
    """The store's sessions in `state`: 'waiting for a lock' or a pg_stat_activity state."""
    condition = "wait_event_type = 'Lock'" if state == "waiting for a lock" else "state = %s"
    rows = stored(
        url,
        f"SELECT pid FROM pg_stat_activity WHERE application_name = 'tolsa_ledger' AND {condition}",
        () if state == "waiting for a lock" else (state,),
    )
    return [int(pid) for (pid,) in rows]


class TestLocksPerAccount:
    def test_different_accounts_are_locked_side_by_side(self, backend: PostgresBackend, pg_url: str) -> None:
        # With one lock for the whole store the inner block would wait for the outer one to end
        # and run out of lock time.
        with backend.locked("a", NOW) as (_, writes_a):
            reserve(writes_a, "a", "adm-a", 5.0)
            with backend.locked("b", NOW) as (_, writes_b):
                reserve(writes_b, "b", "adm-b", 7.0)
        assert stored(pg_url, "SELECT id FROM admissions ORDER BY id") == [("adm-a",), ("adm-b",)]

    def test_second_locker_of_one_account_waits_and_then_reads_what_the_first_committed(
        self, backend: PostgresBackend, pg_url: str
    ) -> None:
        second_read: list[object] = []
        first_holds = threading.Event()
        release_first = threading.Event()

        def first() -> None:
            with backend.locked("a", NOW) as (_, writes):
                reserve(writes, "a", "first", 30.0)
                first_holds.set()
                release_first.wait(10)

        def second() -> None:
            with backend.locked("a", NOW) as (read, _):
                second_read.append(read)

        first_thread = threading.Thread(target=first)
        first_thread.start()
        assert first_holds.wait(10)
        second_thread = threading.Thread(target=second)
        second_thread.start()
        # The second locker's statement shows as waiting for a lock on the server.
        deadline = time.monotonic() + 10
        while not sessions(pg_url, "waiting for a lock"):
            assert time.monotonic() < deadline, "the second locker never waited for the first"
            time.sleep(0.01)
        assert not second_read
        release_first.set()
        first_thread.join(10)
        second_thread.join(10)
        (read,) = second_read
        assert [row.id for row in read.open] == ["first"]  # type: ignore[attr-defined]
        assert read.actions_in_window == 1  # type: ignore[attr-defined]
        assert read.account.chain_length == 1  # type: ignore[attr-defined]


def hold_account_lock(url: str) -> Callable[[], object]:
    conn = psycopg.connect(url)
    conn.execute("SELECT 1 FROM accounts WHERE name = 'a' FOR UPDATE")
    return conn.close


def slow_event_inserts(url: str) -> Callable[[], object]:
    with psycopg.connect(url, autocommit=True) as conn:
        conn.execute(
            "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS"
            " $$ BEGIN PERFORM pg_sleep(5); RETURN NEW; END $$;"
            " CREATE TRIGGER slow BEFORE INSERT ON events FOR EACH ROW EXECUTE FUNCTION slow()"
        )
    return lambda: stored(url, "DROP TRIGGER slow ON events")


@pytest.mark.parametrize(
    ("obstacle", "message"),
    [(hold_account_lock, "lock timeout"), (slow_event_inserts, "statement timeout")],
    ids=["lock wait", "statement in the write round trip"],
)
def test_timeout_raises_unavailable_and_writes_nothing(
    pg_url: str, obstacle: Callable[[str], Callable[[], object]], message: str
) -> None:
    store = PostgresBackend(pg_url, lock_timeout=0.3, statement_timeout=0.5)
    store.open_account(account_row("a"))
    remove = obstacle(pg_url)
    try:
        with pytest.raises(LedgerUnavailable, match=message):
            with store.locked("a", NOW) as (_, writes):
                reserve(writes, "a", "never", 5.0)
    finally:
        remove()
    assert stored(pg_url, "SELECT count(*) FROM admissions") == [(0,)]
    assert stored(pg_url, "SELECT count(*) FROM events") == [(0,)]
    assert stored(pg_url, "SELECT chain_length, spent FROM accounts WHERE name = 'a'") == [(0, 0.0)]
    with store.locked("a", NOW) as (_, writes):  # the store carries on
        reserve(writes, "a", "later", 5.0)
    assert stored(pg_url, "SELECT id FROM admissions") == [("later",)]
    store.close()


def test_connection_terminated_before_the_commit_is_unavailable_and_writes_nothing(
    backend: PostgresBackend, pg_url: str
) -> None:
    with pytest.raises(LedgerUnavailable, match="may or may not have happened"):
        with backend.locked("a", NOW) as (_, writes):
            reserve(writes, "a", "cut", 5.0)
            (pid,) = sessions(pg_url, "idle in transaction")
            stored(pg_url, "SELECT pg_terminate_backend(%s)", (pid,))
    assert stored(pg_url, "SELECT count(*) FROM admissions") == [(0,)]
    with backend.locked("a", NOW) as (read, writes):
        reserve(writes, "a", "after", 5.0)
    assert read.account.chain_length == 0


def test_connections_killed_by_a_server_restart_are_replaced(backend: PostgresBackend, pg_cluster: PgCluster, pg_url: str) -> None:
    with backend.locked("a", NOW) as (_, writes):
        reserve(writes, "a", "before", 5.0)
    pg_cluster.restart("immediate")
    # Every pooled connection is dead now; the next calls get new ones instead of failing.
    assert [row.id for row in backend.account("a", NOW).open] == ["before"]
    with backend.locked("b", NOW) as (_, writes):
        reserve(writes, "b", "after", 5.0)
    assert stored(pg_url, "SELECT id FROM admissions ORDER BY id") == [("after",), ("before",)]


class TestSchema:
    @staticmethod
    def make_other_tables(url: str) -> None:
        stored(url, "CREATE TABLE invoices (id int)")

    @staticmethod
    def make_newer_ledger(url: str) -> None:
        PostgresBackend(url).close()
        stored(url, f"UPDATE ledger_version SET version = {SCHEMA_VERSION + 1}")

    @pytest.mark.parametrize(
        ("prepare", "create", "error", "message"),
        [
            (make_other_tables, True, NotALedger, "1 tables of its own and no ledger_version table"),
            (lambda url: None, False, NotALedger, "no ledger in PostgreSQL database"),
            (make_newer_ledger, True, SchemaTooNew, f"schema version {SCHEMA_VERSION + 1}"),
        ],
        ids=["other tables", "empty, not to be created", "newer schema"],
    )
    def test_refused_databases(
        self, pg_url: str, prepare: Callable[[str], None], create: bool, error: type[LedgerError], message: str
    ) -> None:
        prepare(pg_url)
        tables_before = stored(pg_url, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")
        with pytest.raises(error, match=message):
            PostgresBackend(pg_url, create=create)
        assert stored(pg_url, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1") == tables_before

    def test_first_connections_racing_create_one_schema_and_reopen_it(self, pg_url: str) -> None:
        stores: list[PostgresBackend] = []
        threads = [threading.Thread(target=lambda: stores.append(PostgresBackend(pg_url))) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert len(stores) == 4
        stores[0].open_account(account_row("a"))
        for store in stores:
            store.close()
        assert stored(pg_url, "SELECT version FROM ledger_version") == [(SCHEMA_VERSION,)]
        reopened = PostgresBackend(pg_url, create=False)
        assert [row.name for row in reopened.accounts()] == ["a"]
        reopened.close()


def round_trips(store: PostgresBackend, operation: Callable[[], object]) -> int:
    """The round trips that `operation` makes on the store's only connection: the turns from
    messages sent by the client (F in libpq's trace) to messages from the server (B)."""
    with store._pool.connection() as conn:
        pgconn = conn.pgconn
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "trace"
        pgconn.trace(os.open(path, os.O_WRONLY | os.O_CREAT))
        pgconn.set_trace_flags(Trace.SUPPRESS_TIMESTAMPS)
        try:
            operation()
        finally:
            pgconn.untrace()  # closes the file, flushing it
        directions = [line[0] for line in path.read_text().splitlines() if line[:1] in ("F", "B")]
    return sum(1 for sent, answered in zip(directions, directions[1:]) if (sent, answered) == ("F", "B"))


def test_an_admission_costs_two_round_trips_and_a_read_one(pg_url: str) -> None:
    store = PostgresBackend(pg_url, min_size=1, max_size=1)
    with Ledger(store) as ledger:
        ledger.open_account("a", 100.0, 10.0, 60.0)
        admitted = round_trips(store, lambda: ledger.admit("a", act(), 5.0))
        refused = round_trips(store, lambda: ledger.admit("a", act(), 500.0))
        read = round_trips(store, lambda: ledger.account("a"))
    assert (admitted, refused, read) == (2, 2, 1)


def test_password_appears_in_no_error_and_no_log(pg_cluster: PgCluster, pg_url: str, caplog: pytest.LogCaptureFixture) -> None:
    secret = "s3cret-Pa55"
    url = pg_url.replace("?", f"?password={secret}&", 1)
    texts: list[str] = []

    def record(error: BaseException) -> None:
        texts.append("".join(traceback.format_exception(error)))

    caplog.set_level(logging.DEBUG)
    store = PostgresBackend(url, lock_timeout=0.2)
    store.open_account(account_row("a"))
    texts.append(repr(store))
    release = hold_account_lock(pg_url)
    with pytest.raises(LedgerUnavailable) as lock_error:
        with store.locked("a", NOW):
            pass
    release()
    record(lock_error.value)
    pg_cluster.restart("immediate")
    store.account("a", NOW)  # replaces dead connections, which logs
    store.close()
    wrong_port = url.replace(f"port={pg_cluster.port}", "port=1")
    with pytest.raises(LedgerUnavailable) as unreachable:
        PostgresBackend(wrong_port)
    record(unreachable.value)
    texts.extend(record.getMessage() for record in caplog.records)
    assert any("lock timeout" in text for text in texts) and any("port=1" in text for text in texts)
    assert not [text for text in texts if secret in text]
