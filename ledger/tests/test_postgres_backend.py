"""What only the PostgreSQL store has: row locks per account, server timeouts, dropped
connections, a versioned schema in a shared server, one statement for an operation's writes,
plans that stay index lookups, round trips. On a real throwaway cluster."""

from __future__ import annotations

import json
import logging
import signal
import threading
import time
import traceback
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from dataclasses import replace
from typing import Any

import psycopg
import pytest
from ledger_testing import act, as_schema_2, replay, upgrade_from_the_first_layout
from pg_cluster import (
    IDLE_IN_TRANSACTION,
    WAITING_FOR_LOCK,
    PgCluster,
    RoundTrips,
    ledger_sessions,
    run_sql,
    slow_event_inserts,
    wait_for,
)

from tolsa_ledger import Ledger
from tolsa_ledger import postgres_common as pg
from tolsa_ledger.backend import AccountRow, AdmissionRow, EventRow, LockedAccount, Writes
from tolsa_ledger.backend_postgres import PostgresBackend
from tolsa_ledger.batching import Outcome, execute_batch
from tolsa_ledger.chain import opened_account
from tolsa_ledger.decisions import admission_plan
from tolsa_ledger.errors import InvalidInput, LedgerError, LedgerUnavailable, NotALedger, SchemaTooNew, StoreError

NOW = 1_700_000_000_000_000_000
SECRET = "s3cret-Pa55"  # a password in URLs; the server trusts its socket and ignores it


def opened(name: str) -> tuple[AccountRow, EventRow]:
    """A new account's row and its opening record, as ``open_account`` takes them."""
    return opened_account(
        AccountRow(name, budget_limit=100.0, rate_limit=10.0, window_seconds=60.0, spent=0.0, chain_length=0,
                   chain_head=""),
        NOW,
    )


def reserve(writes: Writes, account: str, admission_id: str, cost: float, seq: int = 2) -> None:
    """Fills `writes` as an admission that reserves `cost` does: a row, an event, the head (the
    first record after the opening unless `seq` says otherwise)."""
    writes.new_admissions.append(
        AdmissionRow(admission_id, account, "act", "agent", cost, "admitted", NOW, NOW + 10**12, True, None, None, "{}")
    )
    writes.events.append(EventRow(account, seq, "admitted", admission_id, NOW, "{}", "", f"hash-{admission_id}"))
    writes.account = AccountRow(account, 100.0, 10.0, 60.0, 0.0, seq, f"hash-{admission_id}")


@contextmanager
def transaction(store: PostgresBackend, account: str) -> Iterator[tuple[LockedAccount, Writes]]:
    """One account's transaction, as a lone operation on it runs: a batch that names only it."""
    with store.batch(NOW, [account], [], []) as (read, writes):
        yield read.accounts[account], writes[account]


@pytest.fixture
def backend(pg_url: str) -> Iterator[PostgresBackend]:
    store = PostgresBackend(pg_url, max_size=4, lock_timeout=2.0)
    for name in ("a", "b"):
        store.open_account(*opened(name))
    yield store
    store.close()


class TestLocksPerAccount:
    def test_different_accounts_are_locked_side_by_side(self, backend: PostgresBackend, pg_url: str) -> None:
        # With one lock for the whole store the inner block would wait for the outer one to end
        # and run out of lock time.
        with transaction(backend, "a") as (_, writes_a):
            reserve(writes_a, "a", "adm-a", 5.0)
            with transaction(backend, "b") as (_, writes_b):
                reserve(writes_b, "b", "adm-b", 7.0)
        assert run_sql(pg_url, "SELECT id FROM admissions ORDER BY id") == [("adm-a",), ("adm-b",)]

    def test_second_locker_of_one_account_waits_and_then_reads_what_the_first_committed(
        self, backend: PostgresBackend, pg_url: str
    ) -> None:
        second_read: list[object] = []
        first_holds = threading.Event()
        release_first = threading.Event()

        def first() -> None:
            with transaction(backend, "a") as (_, writes):
                reserve(writes, "a", "first", 30.0)
                first_holds.set()
                release_first.wait(10)

        def second() -> None:
            with transaction(backend, "a") as (read, _):
                second_read.append(read)

        first_thread = threading.Thread(target=first)
        first_thread.start()
        assert first_holds.wait(10)
        second_thread = threading.Thread(target=second)
        second_thread.start()
        # The second locker's statement shows as waiting for a lock on the server.
        wait_for(lambda: ledger_sessions(pg_url, WAITING_FOR_LOCK), "the second locker to wait for the first")
        assert not second_read
        release_first.set()
        first_thread.join(10)
        second_thread.join(10)
        (read,) = second_read
        assert [row.id for row in read.open] == ["first"]  # type: ignore[attr-defined]
        assert read.actions_in_window == 1  # type: ignore[attr-defined]
        assert read.account.chain_length == 2  # type: ignore[attr-defined]


@contextmanager
def account_lock_held(url: str) -> Iterator[None]:
    with psycopg.connect(url) as conn:
        conn.execute("SELECT 1 FROM accounts WHERE name = 'a' FOR UPDATE")
        yield


@pytest.mark.parametrize(
    ("obstacle", "message"),
    [(account_lock_held, "lock timeout"), (lambda url: slow_event_inserts(url, 5.0), "statement timeout")],
    ids=["lock wait", "statement in the write round trip"],
)
def test_timeout_raises_unavailable_and_writes_nothing(
    pg_url: str, obstacle: Callable[[str], AbstractContextManager[None]], message: str
) -> None:
    store = PostgresBackend(pg_url, lock_timeout=0.3, statement_timeout=0.5)
    store.open_account(*opened("a"))
    with obstacle(pg_url), pytest.raises(LedgerUnavailable, match=message):
        with transaction(store, "a") as (_, writes):
            reserve(writes, "a", "never", 5.0)
    assert run_sql(pg_url, "SELECT count(*) FROM admissions") == [(0,)]
    assert run_sql(pg_url, "SELECT count(*) FROM events") == [(1,)]  # the opening
    assert run_sql(pg_url, "SELECT chain_length, spent FROM accounts WHERE name = 'a'") == [(1, 0.0)]
    with transaction(store, "a") as (_, writes):  # the store carries on
        reserve(writes, "a", "later", 5.0)
    assert run_sql(pg_url, "SELECT id FROM admissions") == [("later",)]
    store.close()


def test_connection_terminated_before_the_commit_is_unavailable_and_writes_nothing(
    backend: PostgresBackend, pg_url: str
) -> None:
    with pytest.raises(LedgerUnavailable, match="may or may not have happened"):
        with transaction(backend, "a") as (_, writes):
            reserve(writes, "a", "cut", 5.0)
            (pid,) = ledger_sessions(pg_url, IDLE_IN_TRANSACTION)
            run_sql(pg_url, "SELECT pg_terminate_backend(%s)", (pid,))
    assert run_sql(pg_url, "SELECT count(*) FROM admissions") == [(0,)]
    with transaction(backend, "a") as (read, writes):
        reserve(writes, "a", "after", 5.0)
    assert read.account.chain_length == 1


def test_connections_killed_by_a_server_restart_are_replaced(
    backend: PostgresBackend, pg_cluster: PgCluster, pg_url: str
) -> None:
    with transaction(backend, "a") as (_, writes):
        reserve(writes, "a", "before", 5.0)
    pg_cluster.restart("immediate")
    # Every pooled connection is dead now; the next calls get new ones instead of failing.
    assert [row.id for row in backend.account("a", NOW).open] == ["before"]
    with transaction(backend, "b") as (_, writes):
        reserve(writes, "b", "after", 5.0)
    assert run_sql(pg_url, "SELECT id FROM admissions ORDER BY id") == [("after",), ("before",)]


class TestWrites:
    @pytest.mark.parametrize("in_the_operation_that_made_it", [True, False], ids=["same operation", "later one"])
    def test_the_last_change_of_an_admission_wins(
        self, backend: PostgresBackend, pg_url: str, in_the_operation_that_made_it: bool
    ) -> None:
        changes = [("released", 0.0), ("settled", 3.0)]
        with transaction(backend, "a") as (_, writes):
            reserve(writes, "a", "x", 5.0)
            if in_the_operation_that_made_it:
                made = writes.new_admissions[0]
                writes.changed_admissions += [replace(made, state=state, charged=charged) for state, charged in changes]
        if not in_the_operation_that_made_it:
            with transaction(backend, "a") as (read, writes):
                writes.changed_admissions += [
                    replace(read.open[0], state=state, charged=charged) for state, charged in changes
                ]
        assert run_sql(pg_url, "SELECT id, state, charged FROM admissions") == [("x", "settled", 3.0)]

    def test_a_write_the_server_refuses_is_a_store_error_and_writes_nothing(
        self, backend: PostgresBackend, pg_url: str
    ) -> None:
        with transaction(backend, "a") as (_, writes):
            reserve(writes, "a", "twice", 5.0)
        with pytest.raises(StoreError, match="duplicate key") as refused:
            with transaction(backend, "a") as (_, writes):
                reserve(writes, "a", "twice", 5.0, seq=3)
        assert not isinstance(refused.value, LedgerUnavailable)
        assert run_sql(pg_url, "SELECT count(*) FROM events") == [(3,)]  # and the two accounts' openings
        assert run_sql(pg_url, "SELECT chain_length FROM accounts WHERE name = 'a'") == [(2,)]
        with transaction(backend, "a") as (_, writes):  # the store carries on
            reserve(writes, "a", "after", 5.0, seq=3)
        assert run_sql(pg_url, "SELECT id FROM admissions ORDER BY id") == [("after",), ("twice",)]


# A tool call as canonical JSON, with what a hand-made text would get wrong: quotes, a backslash,
# text beyond ASCII.
TOOL_CALL = '{"arguments_sha256":"ab12","server":"files \\"é\\"","tool":"read\\\\file ✓"}'


class TestToolCall:
    def test_every_read_returns_the_tool_call_an_admission_was_written_with(
        self, backend: PostgresBackend, pg_url: str
    ) -> None:
        with_call = AdmissionRow("with-call", "a", "act", "agent", 5.0, "pending", NOW, NOW + 10**12, True, None, None,
                                 "{}", "req-1", "digest-1", TOOL_CALL)
        without = AdmissionRow("without", "a", "act", "agent", 1.0, "admitted", NOW + 1, NOW + 10**12, True, None,
                               None, "{}")
        with transaction(backend, "a") as (_, writes):
            writes.new_admissions += [with_call, without]
        assert run_sql(pg_url, "SELECT id, tool_call FROM admissions ORDER BY id") == [
            ("with-call", TOOL_CALL), ("without", None)
        ]
        with backend.batch(NOW, ["a"], [("a", "with-call")], [("a", "req-1")]) as (read, writes):
            reads = {
                "a batch's open reservations": list(read.accounts["a"].open),
                "a batch's admission asked for by id, and by request id": [
                    read.admissions["with-call"], read.requested[("a", "req-1")]
                ],
                "a read of the account": list(backend.account("a", NOW).open),
                "the pending list": backend.pending("a"),
                "a read of one admission": [backend.admission("with-call"), backend.admission("without")],
            }
            # A later change of the admission (approved here) keeps the call it was for.
            writes["a"].changed_admissions.append(replace(with_call, state="admitted", decided_by="alice"))
        expected = {
            "a batch's open reservations": [with_call, without],
            "a batch's admission asked for by id, and by request id": [with_call, with_call],
            "a read of the account": [with_call, without],
            "the pending list": [with_call],
            "a read of one admission": [with_call, without],
        }
        assert reads == expected
        assert backend.admission("with-call") == replace(with_call, state="admitted", decided_by="alice")


def scans(plan: dict[str, Any]) -> Iterator[dict[str, Any]]:
    if plan["Node Type"].endswith("Scan") and "Relation Name" in plan or plan["Node Type"] == "Bitmap Index Scan":
        yield plan
    for child in plan.get("Plans", []):
        yield from scans(child)


def test_plans_made_while_the_tables_are_empty_look_rows_up_by_index(pg_url: str) -> None:
    # A generic plan cached while the tables were small lives on as they grow: a scan of a whole
    # table, or a window count bounded only by account, would cost more with every admission.
    store = PostgresBackend(pg_url, min_size=1, max_size=1)
    store.open_account(*opened("a"))
    run_sql(pg_url, "ANALYZE")
    executions = {
        pg.WRITE.name: "('[]', '[]', '[]', 'a', 0, 0, '', 0, 0, 1, 1, 1, 1, 0, 0, false)",
        pg.LOCK_BATCH.name: "('{a,b}')",
        pg.READ_BATCH.name: f"('{{a,b}}', {NOW}, '{{a,b}}', '{{x,y}}', '{{a,b}}', '{{r,s}}')",
    }
    with store._pool.connection() as conn:
        # The sessions keep to these plans: a statement taking arrays is not planned anew per call.
        assert conn.execute("SHOW plan_cache_mode").fetchall() == [("force_generic_plan",)]
        plans = {
            name: list(scans(conn.execute(f"EXPLAIN (FORMAT JSON) EXECUTE {name}{arguments}").fetchone()[0][0]["Plan"]))
            for name, arguments in executions.items()
        }
    store.close()
    for name, found in plans.items():
        assert found, name
        for scan in found:
            assert scan["Node Type"] != "Seq Scan" and "Index Cond" in scan, (name, json.dumps(scan))
    (window,) = [scan for scan in plans[pg.READ_BATCH.name] if scan.get("Index Name") == "admissions_window"]
    assert "created_ns >" in window["Index Cond"]
    # A batch's admissions, asked for by id and by request id, are looked up by their keys.
    assert {"admissions_pkey", "admissions_request"} <= {scan.get("Index Name") for scan in plans[pg.READ_BATCH.name]}


class Interrupted(Exception):
    """Raised by a signal handler in the middle of a round trip, as Ctrl-C would be."""


def test_a_batch_interrupted_while_it_waits_for_a_lock_writes_nothing_and_the_store_carries_on(pg_url: str) -> None:
    # The interrupted round trip's answers are still due on its connection, the pool's only one:
    # the next operation must not meet them.
    store = PostgresBackend(pg_url, min_size=1, max_size=1)
    store.open_account(*opened("a"))
    waiting_thread = threading.get_ident()

    def interrupt(signum: int, frame: object) -> None:
        raise Interrupted

    def interrupt_once_waiting() -> None:
        wait_for(lambda: ledger_sessions(pg_url, WAITING_FOR_LOCK), "the batch to wait for the lock")
        signal.pthread_kill(waiting_thread, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, interrupt)
    try:
        with account_lock_held(pg_url):
            interrupter = threading.Thread(target=interrupt_once_waiting)
            interrupter.start()
            with pytest.raises(Interrupted):
                with store.batch(NOW, ["a"], [], []) as (_, writes):
                    reserve(writes["a"], "a", "interrupted", 5.0)
            interrupter.join(10)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    with store.batch(NOW, ["a"], [], []) as (read, writes):
        reserve(writes["a"], "a", "after", 5.0)
    store.close()
    assert read.accounts["a"].account.chain_length == 1
    assert run_sql(pg_url, "SELECT id FROM admissions") == [("after",)]


class TestSchema:
    @staticmethod
    def make_other_tables(url: str) -> None:
        run_sql(url, "CREATE TABLE invoices (id int)")

    @staticmethod
    def make_newer_ledger(url: str) -> None:
        PostgresBackend(url).close()
        run_sql(url, f"UPDATE ledger_version SET version = {pg.SCHEMA_VERSION + 1}")

    @pytest.mark.parametrize(
        ("prepare", "create", "error", "message"),
        [
            (make_other_tables, True, NotALedger, "1 tables of its own and no ledger_version table"),
            (lambda url: None, False, NotALedger, "no ledger in PostgreSQL database"),
            (make_newer_ledger, True, SchemaTooNew, f"schema version {pg.SCHEMA_VERSION + 1}"),
        ],
        ids=["other tables", "empty, not to be created", "newer schema"],
    )
    def test_refused_databases(
        self, pg_url: str, prepare: Callable[[str], None], create: bool, error: type[LedgerError], message: str
    ) -> None:
        prepare(pg_url)
        tables = "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"
        tables_before = run_sql(pg_url, tables)
        with pytest.raises(error, match=message):
            PostgresBackend(pg_url, create=create)
        assert run_sql(pg_url, tables) == tables_before

    def test_first_connections_racing_create_one_schema_and_reopen_it(self, pg_url: str) -> None:
        stores: list[PostgresBackend] = []
        threads = [threading.Thread(target=lambda: stores.append(PostgresBackend(pg_url))) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert len(stores) == 4
        stores[0].open_account(*opened("a"))
        for store in stores:
            store.close()
        assert run_sql(pg_url, "SELECT version FROM ledger_version") == [(pg.SCHEMA_VERSION,)]
        reopened = PostgresBackend(pg_url, create=False)
        assert [row.name for row in reopened.accounts()] == ["a"]
        reopened.close()


    def test_a_ledger_of_the_first_layout_is_upgraded_with_its_window_counts(self, pg_url: str) -> None:
        def as_version_1() -> None:
            as_schema_2(pg_url)
            run_sql(pg_url, AS_VERSION_1)

        upgrade_from_the_first_layout(pg_url, as_version_1)
        assert run_sql(pg_url, "SELECT version FROM ledger_version") == [(pg.SCHEMA_VERSION,)]
        # A process that opened the ledger before the upgrade cannot add an account without a window.
        with pytest.raises(psycopg.errors.RaiseException, match="upgraded"):
            run_sql(pg_url, "INSERT INTO accounts (name, budget_limit, rate_limit, window_seconds, spent, chain_length,"
                            " chain_head) VALUES ('old', 1.0, 1.0, 1.0, 0.0, 0, '')")


    def test_a_ledger_of_version_3_opened_by_several_processes_at_once_is_upgraded_once(self, pg_url: str) -> None:
        with Ledger.connect(pg_url) as ledger:
            ledger.open_account("a", 100.0, 10.0, 60.0)
            ledger.admit("a", act("before"), 5.0).settle(4.0)
            pending = ledger.admit("a", act("pending", scope_score=0.2), 5.0)
        run_sql(pg_url, AS_VERSION_3)
        stores: list[PostgresBackend] = []
        failures: list[BaseException] = []

        def open_store() -> None:
            try:
                stores.append(PostgresBackend(pg_url))
            except BaseException as failure:  # a second ADD COLUMN would fail here
                failures.append(failure)

        threads = [threading.Thread(target=open_store) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert failures == [] and len(stores) == 4
        assert run_sql(pg_url, "SELECT version FROM ledger_version") == [(pg.SCHEMA_VERSION,)]
        with Ledger(stores[0]) as ledger:
            assert ledger.account("a").spent == 4.0
            assert replay(ledger, "a") == 2
            report = ledger.verify()
            assert report.ok, report
        # The admissions from before have no tool call; a new one keeps its own.
        assert [row.tool_call for row in stores[1].pending("a")] == [None]
        with transaction(stores[2], "a") as (read, writes):
            assert [row.id for row in read.open] == [pending.id]
            made = replace(read.open[0], id="after", state="refused", counted=False, tool_call=TOOL_CALL)
            writes.new_admissions.append(made)
        assert stores[3].admission("after") == made
        for store in stores[1:]:
            store.close()


# What version 4 added, taken away again: as a ledger of version 3 left it.
AS_VERSION_3 = """
ALTER TABLE admissions DROP COLUMN tool_call;
UPDATE ledger_version SET version = 3;
"""

# What version 2 added, taken away again from a ledger of version 2: as the first layout left it.
AS_VERSION_1 = """
DROP TRIGGER admissions_window_insert ON admissions;
DROP TRIGGER admissions_window_update ON admissions;
DROP TRIGGER admissions_window_delete ON admissions;
DROP TRIGGER accounts_need_a_window ON accounts;
DROP FUNCTION ledger_window_count();
DROP FUNCTION ledger_account_without_window();
ALTER TABLE accounts DROP COLUMN window_ns, DROP COLUMN window_start_ns, DROP COLUMN window_count;
UPDATE ledger_version SET version = 1;
"""


def round_trips(store: PostgresBackend, operation: Callable[[], object]) -> int:
    """The round trips that `operation` makes on the store's only connection."""
    with store._pool.connection() as conn:
        pgconn = conn.pgconn
    with RoundTrips(pgconn) as trips:
        operation()
    return trips.count


def test_a_worker_with_one_thread_keeps_to_one_connection(pg_url: str) -> None:
    # A pool that grew at the first call would hand its connections out in turn, each one's
    # server process colder than one used every time.
    with Ledger.connect(pg_url) as ledger:
        ledger.open_account("a", 100.0, 10.0, 60.0)
        for _ in range(3):
            ledger.admit("a", act(), 1.0).settle(1.0)
        assert len(ledger_sessions(pg_url, "true")) == 1


def test_an_admission_or_a_batch_of_any_size_costs_two_round_trips_and_a_read_one(pg_url: str) -> None:
    store = PostgresBackend(pg_url, min_size=1, max_size=1)
    outcomes: list[Outcome] = []

    def admissions(count: int) -> None:
        plans = [admission_plan("abc"[n % 3], act(f"act-{n}"), 1.0, None, None, 10**12) for n in range(count)]
        outcomes.extend(execute_batch(store, plans, time.time_ns()))

    with Ledger(store) as ledger:
        for name in "abc":
            ledger.open_account(name, 1000.0, 1000.0, 60.0)
        admitted = round_trips(store, lambda: ledger.admit("a", act(), 5.0))
        refused = round_trips(store, lambda: ledger.admit("a", act(), 5000.0))
        read = round_trips(store, lambda: ledger.account("a"))
        one = round_trips(store, lambda: admissions(1))
        fifty = round_trips(store, lambda: admissions(50))
    assert (admitted, refused, read, one, fifty) == (2, 2, 1, 2, 2)
    assert len(outcomes) == 51 and all(ok for ok, _ in outcomes), outcomes
    # With the two admits of the ledger on "a".
    assert run_sql(pg_url, "SELECT account, count(*) FROM admissions GROUP BY 1 ORDER BY 1") == [
        ("a", 20), ("b", 17), ("c", 16)
    ]


@pytest.mark.parametrize(
    "query",
    ["pool_max_size=0", "pool_min_size=5&pool_max_size=2", "pool_timeout=soon", "no_such_parameter=1"],
)
def test_urls_that_cannot_be_used_are_refused_without_their_password(pg_url: str, query: str) -> None:
    with pytest.raises(InvalidInput, match="not a valid PostgreSQL URL") as refused:
        PostgresBackend(pg_url.replace("?", f"?password={SECRET}&{query}&", 1))
    assert SECRET not in "".join(traceback.format_exception(refused.value))


def test_password_appears_in_no_error_and_no_log(
    pg_cluster: PgCluster, pg_url: str, caplog: pytest.LogCaptureFixture
) -> None:
    url = pg_url.replace("?", f"?password={SECRET}&", 1)
    texts: list[str] = []

    def record(error: BaseException) -> None:
        texts.append("".join(traceback.format_exception(error)))

    caplog.set_level(logging.DEBUG)
    store = PostgresBackend(url, lock_timeout=0.2)
    store.open_account(*opened("a"))
    texts.append(repr(store))
    with account_lock_held(pg_url), pytest.raises(LedgerUnavailable) as lock_error:
        with transaction(store, "a"):
            pass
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
    assert not [text for text in texts if SECRET in text]
