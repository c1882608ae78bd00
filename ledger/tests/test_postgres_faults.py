"""Faults on a real PostgreSQL server while a fleet of worker processes admits, settles and
releases on one account: a server restart, terminated connections, lock and statement timeouts,
a worker killed while holding reservations, and two "hosts" with different connection settings.

Each test ends with exact books: every call a worker saw succeed is in the store as it saw it,
calls that raised ``LedgerUnavailable`` were retried, spent is the sum of the settlements the
workers know of, nothing stays reserved once the leases have passed, the chain replays decision
by decision and ``verify`` passes. Costs and settlements are whole numbers, so sums are exact.
"""

from __future__ import annotations

import math
import multiprocessing
import os
import random
import signal
import threading
import time
from collections.abc import Callable, Iterator
from concurrent.futures import ProcessPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field

import psycopg
import psycopg.conninfo
import pytest
from ledger_testing import act, replay
from pg_cluster import (
    SLEEPING_IN_A_TRIGGER,
    WAITING_FOR_LOCK,
    PgCluster,
    ledger_sessions,
    run_sql,
    slow_event_inserts,
    wait_for,
)

from tolsa_ledger import AlreadySettled, Ledger, LedgerUnavailable

ACCOUNT = "fleet"
BUDGET = 150.0
LEASE_SECONDS = 2.0
RETRY_FOR_SECONDS = 60.0
# Workers fork from a server process that has imported this module once, rather than from this
# process, whose pool threads and sockets they must not inherit.
WORKERS = multiprocessing.get_context("forkserver")
WORKERS.set_forkserver_preload([__name__])


@dataclass(frozen=True, slots=True)
class WorkerSpec:
    url: str
    seed: int
    admissions: int = 25
    threads: int = 1
    timeout_s: float = 10.0


@dataclass(slots=True)
class Tally:
    charged: dict[str, float] = field(default_factory=dict)  # admission -> what the worker knows it charged
    admitted: int = 0
    not_admitted: int = 0  # pending or refused: nothing to settle
    failed: int = 0  # calls that raised LedgerUnavailable
    retried: int = 0  # calls that succeeded after failing

    def add(self, other: Tally) -> None:
        self.charged |= other.charged
        self.admitted += other.admitted
        self.not_admitted += other.not_admitted
        self.failed += other.failed
        self.retried += other.retried


def with_retries[T](tally: Tally, call: Callable[[int], T]) -> T:
    """Calls `call(attempt)` until it does not raise ``LedgerUnavailable``, as a worker that
    outlives a server's bad minute would."""
    deadline = time.monotonic() + RETRY_FOR_SECONDS
    attempt = 0
    while True:
        try:
            result = call(attempt)
        except LedgerUnavailable:
            tally.failed += 1
            attempt += 1
            if time.monotonic() > deadline:
                raise
            time.sleep(min(0.5, 0.02 * 2**attempt))
            continue
        tally.retried += attempt > 0
        return result


def work(ledger: Ledger, seed: int, admissions: int) -> Tally:
    tally = Tally()
    rng = random.Random(seed)
    for number in range(admissions):
        cost = float(rng.randint(1, 4))
        # A failed admission is never used: if it was committed after all, its lease frees it.
        admission = with_retries(tally, lambda _: ledger.admit(ACCOUNT, act(f"w{seed}-{number}"), cost))
        if admission.state != "admitted":
            tally.not_admitted += 1
            continue
        tally.admitted += 1
        if rng.random() < 0.75:
            amount = float(rng.randint(0, int(cost)))

            def settle(attempt: int) -> None:
                try:
                    admission.settle(amount)
                except AlreadySettled:
                    if attempt == 0:  # only a retry may find its own earlier try committed
                        raise

            with_retries(tally, settle)
            tally.charged[admission.id] = amount
        else:
            with_retries(tally, lambda _: admission.release())
            tally.charged[admission.id] = 0.0
    return tally


def run_worker(spec: WorkerSpec) -> Tally:
    """One worker process: one ledger, shared by `spec.threads` threads."""
    tally = Tally()
    # A worker slow to start may meet the fault while it connects: it retries like any call.
    connected = with_retries(
        tally, lambda _: Ledger.connect(spec.url, lease_seconds=LEASE_SECONDS, timeout_s=spec.timeout_s)
    )
    with connected as ledger:
        tallies: list[Tally] = []
        threads = [
            threading.Thread(target=lambda n=n: tallies.append(work(ledger, spec.seed * 100 + n, spec.admissions)))
            for n in range(spec.threads)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert len(tallies) == spec.threads, "a worker thread failed"
    for each in tallies:
        tally.add(each)
    return tally


def hold_reservations(url: str, count: int, ready: multiprocessing.Queue[list[str]]) -> None:
    """A worker that takes reservations, reports them and stalls until it is killed."""
    ledger = Ledger.connect(url, lease_seconds=1.0)
    ready.put([ledger.admit(ACCOUNT, act(f"victim-{n}"), 1.0).id for n in range(count)])
    time.sleep(3600)


@pytest.fixture
def fleet_url(pg_url: str) -> str:
    with Ledger.connect(pg_url) as ledger:
        ledger.open_account(ACCOUNT, BUDGET, 10_000.0, 60.0)
    return pg_url


def run_fleet(url: str, specs: list[WorkerSpec], fault: Callable[[], None] = lambda: None) -> Tally:
    """Runs the workers; `fault` runs in this process once their ledger at `url` has some
    records."""
    tally = Tally()
    with ProcessPoolExecutor(len(specs), mp_context=WORKERS) as pool:
        futures = [pool.submit(run_worker, spec) for spec in specs]

        def going() -> bool:
            for future in futures:
                if future.done() and future.exception() is not None:
                    future.result()  # a worker that failed to start fails the test at once
            return chain_length(url) >= 60

        wait_for(going, "the workers to get going")
        fault()
        for future in futures:
            tally.add(future.result(timeout=180))
    return tally


def scalar(url: str, query: str, params: tuple[object, ...] = ()) -> int:
    ((count,),) = run_sql(url, query, params)
    return int(count)


def chain_length(url: str) -> int:
    return scalar(url, "SELECT chain_length FROM accounts WHERE name = %s", (ACCOUNT,))


@contextmanager
def commit_in_flight(url: str, seconds: float) -> Iterator[None]:
    """Holds every commit for `seconds` and waits until one is held."""
    with slow_event_inserts(url, seconds):
        wait_for(lambda: ledger_sessions(url, SLEEPING_IN_A_TRIGGER), "a commit in flight")
        yield


def check_books(url: str, tally: Tally) -> None:
    """Exact books after the fleet has stopped; see the module's text."""
    # Far enough ahead that every lease has passed: what no worker closed is released now.
    with Ledger.connect(url, clock=lambda: time.time_ns() + 10**12) as janitor:
        janitor.expire_leases(ACCOUNT)
        lost = [
            admission_id
            for admission_id, amount in tally.charged.items()
            if (janitor.admission(admission_id).charged or 0.0) != amount
        ]
        snapshot = janitor.account(ACCOUNT)
        report = janitor.verify()
        decisions = replay(janitor, ACCOUNT)
    print(
        f"\n  {tally.admitted} admitted, {tally.not_admitted} pending or refused,"
        f" {tally.failed} calls failed, {tally.retried} retried, {len(lost)} lost"
    )
    assert lost == []
    assert snapshot.spent == math.fsum(tally.charged.values())
    assert (snapshot.reserved, snapshot.pending) == (0.0, 0)
    assert report.ok, report
    # Every admission in the store was decided once; some the workers never heard of (their
    # calls failed after the commit), and their leases released them.
    assert decisions == scalar(url, "SELECT count(*) FROM admissions") >= tally.admitted + tally.not_admitted


def restart_server(cluster: PgCluster, url: str) -> None:
    with commit_in_flight(url, 0.5):
        cluster.restart("immediate")


def terminate_connections(cluster: PgCluster, url: str) -> None:
    # One session in the middle of its commit, the others wherever they are (most wait for the
    # account's lock, and their calls go on on fresh connections).
    with commit_in_flight(url, 0.5):
        for pid in ledger_sessions(url, SLEEPING_IN_A_TRIGGER) + ledger_sessions(url, WAITING_FOR_LOCK):
            run_sql(url, "SELECT pg_terminate_backend(%s)", (pid,))


def hold_the_account_lock(cluster: PgCluster, url: str) -> None:
    # Longer than the workers' lock timeout (timeout_s below).
    with psycopg.connect(url) as conn:
        conn.execute("SELECT 1 FROM accounts WHERE name = %s FOR UPDATE", (ACCOUNT,))
        wait_for(lambda: len(ledger_sessions(url, WAITING_FOR_LOCK)) >= 4, "workers to wait for the lock")
        time.sleep(1.0)


def time_out_commits(cluster: PgCluster, url: str) -> None:
    # Longer than the workers' statement timeout (in their URL below).
    with commit_in_flight(url, 2.0):
        time.sleep(1.0)


@pytest.mark.parametrize(
    "fault",
    [restart_server, terminate_connections, hold_the_account_lock, time_out_commits],
    ids=["server restarted in immediate mode", "connections terminated", "lock wait runs out", "statement timeout"],
)
def test_fleet_survives(pg_cluster: PgCluster, fleet_url: str, fault: Callable[[PgCluster, str], None]) -> None:
    worker_url = fleet_url + "&options=-c%20statement_timeout%3D800"
    specs = [WorkerSpec(worker_url, seed, timeout_s=0.5) for seed in range(8)]
    tally = run_fleet(fleet_url, specs, lambda: fault(pg_cluster, fleet_url))
    check_books(fleet_url, tally)
    assert tally.failed >= 1, "the fault never reached a call"


def test_leases_release_what_a_killed_worker_held(fleet_url: str) -> None:
    ready: multiprocessing.Queue[list[str]] = WORKERS.Queue()
    victim = WORKERS.Process(target=hold_reservations, args=(fleet_url, 5, ready))
    victim.start()
    held = ready.get(timeout=60)
    assert victim.pid is not None
    os.kill(victim.pid, signal.SIGKILL)
    victim.join(10)
    time.sleep(1.0)  # the victim's leases pass; the fleet's first operation releases them
    tally = run_fleet(fleet_url, [WorkerSpec(fleet_url, seed, admissions=15) for seed in range(4)])
    rows = run_sql(fleet_url, "SELECT state, charged FROM admissions WHERE id = ANY(%s)", (held,))
    assert rows == [("released", None)] * 5
    check_books(fleet_url, tally)


def test_two_hosts_with_their_own_pools_and_settings_share_one_account(pg_cluster: PgCluster, fleet_url: str) -> None:
    dbname = str(psycopg.conninfo.conninfo_to_dict(fleet_url)["dbname"])
    hosts = [
        WorkerSpec(pg_cluster.database_url(dbname, pool_max_size="2"), seed=1, admissions=30, threads=4),
        WorkerSpec(
            pg_cluster.database_url(dbname, tcp=True, pool_min_size="2", pool_max_size="4", sslmode="disable",
                                    options="-c lock_timeout=4s"),
            seed=2, admissions=30, threads=4, timeout_s=2.0,
        ),
    ]
    tally = run_fleet(fleet_url, hosts)
    check_books(fleet_url, tally)
    assert tally.failed == 0
