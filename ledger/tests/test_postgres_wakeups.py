"""Waits woken by the PostgreSQL server: a batch that records an escalation or a decision on one
reports it on the ledger's channel at its commit, and each ledger's listener wakes the waits and
watches it concerns. The fallback poll is set far beyond every bound below, so a wait that
returns within one was woken by the server. On a real throwaway cluster."""

from __future__ import annotations

import asyncio
import json
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, Literal

import psycopg
import pytest
from ledger_testing import act
from pg_cluster import PgCluster, RoundTrips, run_sql, wait_for

from tolsa_ledger import Admission, AsyncLedger, Ledger, LedgerClosed
from tolsa_ledger import postgres_common as pg
from tolsa_ledger import wakeups
from tolsa_ledger.backend import EventRow, Writes
from tolsa_ledger.backend_postgres import PostgresBackend
from tolsa_ledger.postgres_listen import reported_keys
from tolsa_ledger.wakeups import Wakeups, admission_key

# Far beyond every bound of these tests: only a report of the server's wakes a wait in time.
LONG_FALLBACK = 60.0
QUICK = 5.0

type Mode = Literal["blocking", "asyncio"]


@pytest.fixture(autouse=True)
def long_fallback(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(wakeups, "FALLBACK_POLL_SECONDS", LONG_FALLBACK)


def escalate(ledger: Ledger, action_id: str = "act") -> Admission:
    admission = ledger.admit("team", act(action_id, scope_score=0.2), 10.0, lease_seconds=600.0)
    assert admission.state == "pending"
    return admission


@pytest.fixture
def team(pg_url: str) -> Iterator[Ledger]:
    """A second ledger on the same database, as another process would have: the one that
    escalates and decides."""
    with Ledger.connect(pg_url) as ledger:
        ledger.open_account("team", 1000.0, 1000.0, 60.0)
        yield ledger


class Waiting:
    """``wait`` of one admission, on a ledger of its own, in a thread of its own: a blocking
    ``Ledger``'s or, in an event loop of that thread, an ``AsyncLedger``'s."""

    def __init__(self, url: str, admission_id: str, mode: Mode, go: threading.Event | None = None) -> None:
        self.wakeups: Wakeups | None = None
        self.state: str | None = None
        self.returned_at: float | None = None
        self.error: BaseException | None = None
        self._go = go  # set by the test when the wait is to start (its ledger is connected before)
        # A daemon: a failed test leaves it to end with its database.
        self._thread = threading.Thread(target=self._run, args=(url, admission_id, mode), daemon=True)
        self._thread.start()
        wait_for(lambda: self.wakeups is not None or self.error is not None, "the waiter's ledger")

    def _run(self, url: str, admission_id: str, mode: Mode) -> None:
        try:
            if mode == "blocking":
                with Ledger.connect(url) as ledger:
                    admission = ledger.admission(admission_id)
                    self.wakeups = ledger._wakeups
                    if self._go is not None:
                        self._go.wait()
                    self._returned(admission.wait(timeout=2 * LONG_FALLBACK))
            else:
                asyncio.run(self._run_async(url, admission_id))
        except BaseException as exc:
            self.error = exc

    async def _run_async(self, url: str, admission_id: str) -> None:
        async with await AsyncLedger.connect(url) as ledger:
            admission = await ledger.admission(admission_id)
            self.wakeups = ledger._wakeups
            if self._go is not None:
                await asyncio.to_thread(self._go.wait)
            self._returned(await admission.wait(timeout=2 * LONG_FALLBACK))

    def _returned(self, state: str) -> None:
        self.returned_at = time.monotonic()
        self.state = state

    @property
    def listening(self) -> bool:
        return self.wakeups is not None and self.wakeups.listening

    def settled_into_the_long_pause(self) -> None:
        wait_for(lambda: self.listening or self.error is not None, "the waiter's listener")
        # The wake of the listener's start has been taken, and the wait sleeps its long pause.
        time.sleep(0.3)
        assert self.state is None and self.error is None

    def result(self, within: float) -> tuple[str | None, float]:
        """The state the wait returned and how long after now, failing after `within` seconds."""
        asked = time.monotonic()
        self._thread.join(within)
        assert self.error is None, self.error
        assert self.returned_at is not None, f"the wait did not return within {within} s"
        return self.state, self.returned_at - asked


def listener_pids(url: str) -> list[int]:
    dbname = str(psycopg.conninfo.conninfo_to_dict(url)["dbname"])
    rows = run_sql(
        url,
        "SELECT pid FROM pg_stat_activity WHERE application_name = 'tolsa_ledger_listener' AND datname = %s",
        [dbname],
    )
    return [int(pid) for (pid,) in rows]


@contextmanager
def locked_out(pg_url: str, pg_cluster: PgCluster) -> Iterator[None]:
    """No new connection to the database for the block, and its listeners' connections ended:
    the connections of the pools, made before, carry on."""
    dbname = str(psycopg.conninfo.conninfo_to_dict(pg_url)["dbname"])
    pids = listener_pids(pg_url)
    pg_cluster.execute(f'ALTER DATABASE "{dbname}" WITH ALLOW_CONNECTIONS false')
    try:
        for pid in pids:
            pg_cluster.execute("SELECT pg_terminate_backend(%s)", [pid])
        yield
    finally:
        pg_cluster.execute(f'ALTER DATABASE "{dbname}" WITH ALLOW_CONNECTIONS true')


@pytest.mark.parametrize("mode", ["blocking", "asyncio"])
@pytest.mark.parametrize("decision", ["approve", "deny", "withdraw"])
def test_a_wait_returns_as_soon_as_another_connection_decides(team: Ledger, pg_url: str, mode: Mode, decision: str) -> None:
    other, admission = escalate(team, "other"), escalate(team)
    waiter = Waiting(pg_url, admission.id, mode)
    waiter.settled_into_the_long_pause()
    team.approve(other.id, "alice")  # reported, but of another admission: the wait sleeps on
    time.sleep(0.3)
    assert waiter.state is None
    match decision:
        case "approve":
            team.approve(admission.id, "alice")
        case "deny":
            team.deny(admission.id, "bob")
        case "withdraw":
            admission.release()
    state, after = waiter.result(QUICK)
    assert state == {"approve": "admitted", "deny": "denied", "withdraw": "withdrawn"}[decision]
    assert after < QUICK


@pytest.mark.parametrize("mode", ["blocking", "asyncio"])
def test_a_killed_listener_leaves_no_wait_stuck_and_listens_again(
    team: Ledger, pg_url: str, pg_cluster: PgCluster, mode: Mode
) -> None:
    first, second = escalate(team, "first"), escalate(team, "second")
    waiter = Waiting(pg_url, first.id, mode)
    waiter.settled_into_the_long_pause()
    with locked_out(pg_url, pg_cluster):
        wait_for(lambda: not waiter.listening, "the listener to notice")
        team.approve(first.id, "alice")
        state, after = waiter.result(QUICK)
        assert state == "admitted" and after < 1.0  # read again at the pace of a wait without reports
    # A wait that comes later finds a listener again, and is woken by the server.
    waiter = Waiting(pg_url, second.id, mode)
    waiter.settled_into_the_long_pause()
    team.deny(second.id, "bob")
    state, after = waiter.result(QUICK)
    assert state == "denied" and after < QUICK


@pytest.mark.parametrize("mode", ["blocking", "asyncio"])
def test_a_listener_that_cannot_connect_leaves_the_wait_polling(
    team: Ledger, pg_url: str, pg_cluster: PgCluster, mode: Mode
) -> None:
    admission = escalate(team)
    go = threading.Event()
    waiter = Waiting(pg_url, admission.id, mode, go)
    with locked_out(pg_url, pg_cluster):
        go.set()
        time.sleep(0.5)
        assert not waiter.listening and waiter.state is None
        team.approve(admission.id, "alice")
        state, after = waiter.result(QUICK)
        assert state == "admitted" and after < 1.0


def test_a_wait_wakes_when_its_lease_passes_however_long_the_fallback(pg_url: str) -> None:
    with Ledger.connect(pg_url) as ledger:
        ledger.open_account("team", 1000.0, 1000.0, 60.0)
        admission = ledger.admit("team", act(scope_score=0.2), 10.0, lease_seconds=1.0)
        started = time.monotonic()
        assert admission.wait(timeout=QUICK) == "expired"
        assert time.monotonic() - started < 2.0


class Channel:
    """A connection of the test's own that listens on the ledger's channel."""

    def __init__(self, url: str) -> None:
        self.conn = psycopg.connect(url, autocommit=True)
        row = self.conn.execute(f"SELECT {pg.CHANNEL}").fetchone()
        assert row is not None
        self.name = str(row[0])
        self.conn.execute(psycopg.sql.SQL("LISTEN {}").format(psycopg.sql.Identifier(self.name)))
        self.payloads: list[str] = []

    def reports(self, seconds: float = 0.3) -> list[Any]:
        """The payloads delivered within `seconds`, read as JSON."""
        got = [note.payload for note in self.conn.notifies(timeout=seconds)]
        self.payloads.extend(got)
        return [json.loads(payload) for payload in got]

    def close(self) -> None:
        self.conn.close()


@pytest.fixture
def channel(pg_url: str, team: Ledger) -> Iterator[Channel]:
    listening = Channel(pg_url)
    yield listening
    listening.close()


def keys(*admissions: Admission) -> list[Any]:
    """The reports of one batch each that recorded something of each of `admissions`."""
    return [{"admissions": [admission_key(a.id)]} for a in admissions]


def test_only_escalations_and_decisions_on_them_are_reported(team: Ledger, channel: Channel) -> None:
    team.admit("team", act("a"), 1.0).settle(1.0)
    team.admit("team", act("b"), 1.0).release()
    assert team.admit("team", act("c", scope_score=0.05), 1.0).state == "refused"
    team.open_account("other", 10.0, 10.0, 60.0)
    assert channel.reports() == []
    approved = escalate(team, "d")
    assert channel.reports() == keys(approved)
    team.approve(approved.id, "alice")
    assert channel.reports() == keys(approved)
    approved.settle(10.0)
    assert channel.reports() == []
    denied, withdrawn = escalate(team, "e"), escalate(team, "f")
    team.deny(denied.id, "bob")
    withdrawn.release()
    assert channel.reports() == keys(denied, withdrawn, denied, withdrawn)
    # The reports name admissions by their keys alone: no id, no account's name.
    assert not [p for p in channel.payloads for a in (approved, denied, withdrawn) if a.id in p or "team" in p]


def test_a_lease_that_passes_is_reported_as_expired(pg_url: str, channel: Channel) -> None:
    with Ledger.connect(pg_url) as ledger:
        admission = ledger.admit("team", act(scope_score=0.2), 10.0, lease_seconds=0.05)
        assert channel.reports() == keys(admission)
        time.sleep(0.1)
        assert ledger.expire_leases("team") == 1
        assert channel.reports() == keys(admission)


def test_a_report_costs_no_round_trip_of_its_own(pg_url: str, channel: Channel) -> None:
    store = PostgresBackend(pg_url, min_size=1, max_size=1)
    with Ledger(store) as ledger:
        with store._pool.connection() as conn:
            pgconn = conn.pgconn
        with RoundTrips(pgconn) as trips:
            admission = escalate(ledger)
        assert trips.count == 2
        with RoundTrips(pgconn) as trips:
            ledger.deny(admission.id, "bob")  # a read finds its account, then the batch
        assert trips.count == 3
    assert channel.reports() == keys(admission, admission)


def test_each_schema_of_a_database_has_a_channel_of_its_own(pg_url: str, pg_cluster: PgCluster) -> None:
    dbname = str(psycopg.conninfo.conninfo_to_dict(pg_url)["dbname"])
    urls = {}
    for schema in ("north", "south"):
        pg_cluster.execute(f"CREATE SCHEMA {schema}", dbname=dbname)
        urls[schema] = f"{pg_url}&options=-c%20search_path%3D{schema}"
    north, south = Channel(urls["north"]), Channel(urls["south"])
    try:
        assert north.name != south.name and len(north.name.encode()) <= 63
        with Ledger.connect(urls["south"]) as ledger:
            ledger.open_account("team", 1000.0, 1000.0, 60.0)
            admission = escalate(ledger)
        assert south.reports() == keys(admission)
        assert north.reports() == []
    finally:
        north.close()
        south.close()


def test_a_batch_of_many_escalations_names_none_and_every_report_fits() -> None:
    def writes(count: int) -> Writes:
        return Writes(events=[EventRow("team", n, "pending", f"adm-{n:032x}", 0, "{}", "", "") for n in range(count)])

    few = pg.change_report([writes(pg.MAX_REPORTED)])
    many = pg.change_report([writes(pg.MAX_REPORTED + 1)])
    assert few is not None and many is not None
    payload = few.params[0]
    assert payload is not None and len(payload) < 8000
    assert json.loads(payload)["admissions"] == sorted(admission_key(f"adm-{n:032x}") for n in range(pg.MAX_REPORTED))
    assert many.params[0] == b"{}"
    assert pg.change_report([Writes(events=[EventRow("team", 1, "admitted", "adm-1", 0, "{}", "", "")])]) is None


@pytest.mark.parametrize(
    "payload",
    [
        "",
        "not json",
        "{}",
        '{"admissions": []}',
        '{"admissions": ["ABCDEF0123456789"]}',
        '{"admissions": ["0123456789abcdef"], "more": 1}',
        '{"admissions": "0123456789abcdef"}',
        "[" * 5000,
    ],
)
def test_a_report_not_of_the_ledgers_form_wakes_everyone(payload: str) -> None:
    assert reported_keys(payload) is None
    assert reported_keys('{"admissions":["0123456789abcdef"]}') == frozenset({"0123456789abcdef"})


@pytest.mark.parametrize("mode", ["blocking", "asyncio"])
def test_a_watch_of_the_ledgers_changes_wakes_on_a_report_and_ends_with_the_ledger(
    team: Ledger, pg_url: str, mode: Mode
) -> None:
    if mode == "blocking":
        with Ledger.connect(pg_url) as ledger, ledger.changes() as changes:
            changes.wait(0.2)  # starts the listener
            wait_for(lambda: ledger._wakeups.listening, "the listener")
            changes.wait(0)  # takes the wake of its start
            assert changes.wait(0.2) is False
            threading.Timer(0.2, escalate, (team,)).start()
            started = time.monotonic()
            assert changes.wait(LONG_FALLBACK) is True
            assert time.monotonic() - started < QUICK
            ledger.close()
            with pytest.raises(LedgerClosed):
                changes.wait(0)
        return

    async def main() -> None:
        ledger = await AsyncLedger.connect(pg_url)
        with ledger.changes() as changes:
            await changes.wait(0.2)
            while not ledger._wakeups.listening:
                await asyncio.sleep(0.01)
            await changes.wait(0)
            assert await changes.wait(0.2) is False
            started = time.monotonic()
            woken = asyncio.create_task(changes.wait(LONG_FALLBACK))
            await asyncio.to_thread(escalate, team)
            assert await woken is True
            assert time.monotonic() - started < QUICK
            await ledger.close()
            with pytest.raises(LedgerClosed):
                await changes.wait(0)

    asyncio.run(main())
