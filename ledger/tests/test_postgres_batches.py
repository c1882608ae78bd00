"""Batches of operations in one PostgreSQL transaction (``PostgresBackend.batch`` driven by
``batching.execute_batch``): the same books as the operations one by one, all or nothing when
the commit fails, and no deadlock between the batches of two stores. On a real throwaway cluster."""

from __future__ import annotations

import itertools
import json
import threading
from collections.abc import Callable, Iterator
from contextlib import ExitStack
from dataclasses import replace
from typing import Any

import pytest
from ledger_testing import Clock, account_locked, act, replay
from pg_cluster import IDLE_IN_TRANSACTION, WAITING_FOR_LOCK, PgCluster, ledger_sessions, run_sql, wait_for

from tolsa_ledger import Ledger, LedgerUnavailable
from tolsa_ledger import decisions
from tolsa_ledger import postgres_common as pg
from tolsa_ledger.backend import AdmissionRow, Writes
from tolsa_ledger.backend_postgres import PostgresBackend
from tolsa_ledger.batching import Outcome, execute_batch
from tolsa_ledger.chain import opened_account
from tolsa_ledger.decisions import (
    Operation,
    Plan,
    admission_plan,
    admission_step_plan,
    approval,
    denial,
    new_account,
    release_step,
    settlement,
)
from tolsa_ledger.errors import StoreError

NOW = 1_700_000_000_000_000_000
SECOND = 1_000_000_000
LEASE_NS = 30 * SECOND
ACCOUNTS = ("x", "y", "z")


def open_accounts(store: PostgresBackend, names: tuple[str, ...], budget: float = 100.0, rate: float = 20.0) -> None:
    for name in names:
        store.open_account(*opened_account(new_account(name, budget, rate, 60.0), NOW))


def one_by_one(store: PostgresBackend, plans: list[Plan[Any]], now_ns: int) -> list[Outcome]:
    """Each plan in a transaction of its own (a batch of one), as lone callers' operations run."""
    return [outcome for plan in plans for outcome in execute_batch(store, [plan], now_ns)]


# What differs between two certifications of the same action on the same state: each
# certificate's own id, the wall-clock time it was made at, and the hash over them (and so every
# record's hash after them).
UNIQUE_PER_CERTIFICATE = frozenset({"certificate_id", "decided_at", "deterministic_hash"})


def decided(text: str) -> Any:
    """A certificate or chain record (JSON) without ``UNIQUE_PER_CERTIFICATE``."""

    def strip(value: Any) -> Any:
        if isinstance(value, dict):
            return {key: strip(item) for key, item in value.items() if key not in UNIQUE_PER_CERTIFICATE}
        if isinstance(value, list):
            return [strip(item) for item in value]
        return value

    return strip(json.loads(text))


def comparable(outcomes: list[Outcome]) -> list[tuple[bool, Any]]:
    """Outcomes as compared: a result's row (an admission's certificate is stored in its row), or
    the error's type and message."""
    shown: list[tuple[bool, Any]] = []
    for ok, value in outcomes:
        if not ok:
            shown.append((False, f"{type(value).__name__}: {value}"))
        else:
            row = value[0] if isinstance(value, tuple) else value
            shown.append((True, replace(row, certificate=decided(row.certificate))))
    return shown


def books(url: str) -> list[list[tuple[Any, ...]]]:
    """Every row of the store as compared: the certificates and records without what is unique to
    each certification, and the hashes left out (``verify`` checks them)."""
    accounts = run_sql(url, "SELECT * FROM accounts ORDER BY name")
    admissions = run_sql(url, f"SELECT {pg.ADMISSION_COLUMNS} FROM admissions ORDER BY id")
    events = run_sql(url, "SELECT account, seq, kind, admission_id, at_ns, body FROM events ORDER BY account, seq")
    return [
        [(*row[:6], *row[7:]) for row in accounts],  # all but chain_head
        [(*row[:11], decided(row[11]), *row[12:]) for row in admissions],
        [(*row[:5], decided(row[5])) for row in events],
    ]


@pytest.fixture
def numbered_ids(monkeypatch: pytest.MonkeyPatch) -> Callable[[], None]:
    """Makes admission ids a count from 1, restarted by the function returned: two runs of the
    same operations then write the same rows and the same chains."""
    counter = itertools.count(1)

    def restart() -> None:
        nonlocal counter
        counter = itertools.count(1)

    monkeypatch.setattr(decisions, "new_admission_id", lambda now_ns: f"adm-{next(counter):032x}")
    return restart


@pytest.fixture
def second_url(pg_cluster: PgCluster) -> Iterator[str]:
    name = pg_cluster.create_database()
    yield pg_cluster.database_url(name)
    pg_cluster.drop_database(name)


def setup_plans() -> list[Plan[Any]]:
    """Admissions made before the batch, for its steps to act on: admitted, pending (a cost near
    the budget), refused (a blocked action), some with request ids."""
    plans: list[Plan[Any]] = []
    for name in ACCOUNTS:
        plans += [
            admission_plan(name, act(f"{name}-ok"), 10.0, None, None, LEASE_NS),
            admission_plan(name, act(f"{name}-ok2"), 5.0, None, None, LEASE_NS, request_id=f"{name}-open"),
            admission_plan(name, act(f"{name}-big"), 70.0, None, None, LEASE_NS),
            admission_plan(name, act(f"{name}-bad", reversibility_score=0.05), 1.0, None, None, LEASE_NS,
                           request_id=f"{name}-refused"),
            admission_plan(name, act(f"{name}-gone"), 2.0, None, None, LEASE_NS),
        ]
    return plans


def batch_plans(before: list[tuple[str, str, str, str | None]]) -> list[Plan[Any]]:
    """50 admissions on the three accounts (the budgets and rate limits run out on the way), mixed
    with steps on the admissions made before (`before`: account, id, state, request id), steps the
    batch makes fail (a second settlement, an unknown admission) and retries of admits by request
    id (of an open admission, and of a refused one that nothing else in the batch reads)."""
    steps: list[Plan[Any]] = []
    for account, admission_id, state, request_id in before:
        if request_id is not None and request_id.endswith("-refused"):
            continue
        if state == "pending":
            step = approval("ops") if admission_id.endswith(("1", "3", "5", "7", "9", "b", "d", "f")) else denial("ops")
            steps.append(admission_step_plan(account, admission_id, step))
        elif int(admission_id[-1], 16) % 2 == 0:
            steps.append(admission_step_plan(account, admission_id, settlement(3.0)))
            steps.append(admission_step_plan(account, admission_id, settlement(4.0)))  # AlreadySettled
            steps.append(admission_step_plan(account, admission_id, approval("ops")))  # InvalidTransition
        else:
            steps.append(admission_step_plan(account, admission_id, release_step))
            steps.append(admission_step_plan(account, admission_id, settlement(1.0)))  # InvalidTransition
    steps.append(admission_step_plan("y", "adm-no-such", settlement(1.0)))
    plans: list[Plan[Any]] = []
    for n in range(50):
        account = ACCOUNTS[n * 7 % 3]
        cost = (4.0, 9.0, 1.5, 30.0, 2.0)[n % 5]
        # Request ids used again within the batch, for other actions: conflicts.
        request_id = f"{account}-batch-{n % 4}" if n % 6 == 0 else None
        plans.append(admission_plan(account, act(f"b{n}"), cost, None, None, LEASE_NS, request_id=request_id))
        if n % 3 == 0 and steps:
            plans.append(steps.pop(0))
    plans += steps
    for name in ACCOUNTS:  # retries of the admits made before, one open and one refused
        plans.append(admission_plan(name, act(f"{name}-ok2"), 5.0, None, None, LEASE_NS, request_id=f"{name}-open"))
        plans.append(admission_plan(name, act(f"{name}-bad", reversibility_score=0.05), 1.0, None, None, LEASE_NS,
                                    request_id=f"{name}-refused"))
    return plans


def test_a_batch_writes_what_the_same_operations_write_one_by_one(
    pg_url: str, second_url: str, numbered_ids: Callable[[], None]
) -> None:
    outcomes: dict[str, list[Outcome]] = {}
    for url, run in ((pg_url, execute_batch), (second_url, one_by_one)):
        numbered_ids()
        store = PostgresBackend(url, max_size=1)
        open_accounts(store, ACCOUNTS)
        made = one_by_one(store, setup_plans(), NOW)
        before = [(row.account, row.id, row.state, row.request_id) for ok, (row, _) in made if ok]
        assert {state for _, _, state, _ in before} == {"admitted", "pending", "refused"}
        outcomes[url] = run(store, batch_plans(before), NOW + SECOND)
        with Ledger(store, clock=Clock(NOW + 2 * SECOND)) as ledger:
            report = ledger.verify()
            assert report.ok, report
            for name in ACCOUNTS:
                (admissions,) = run_sql(url, "SELECT count(*) FROM admissions WHERE account = %s", (name,))[0]
                assert replay(ledger, name) == admissions
    batched, single = comparable(outcomes[pg_url]), comparable(outcomes[second_url])
    assert batched == single
    # The batch decided against the state its earlier operations left: budgets and rate limits
    # ran out, settlements found their admissions settled, and retries found what was admitted.
    assert sum(ok for ok, _ in batched) > 50
    errors = {text.partition(":")[0] for ok, text in batched if not ok}
    assert errors == {"AlreadySettled", "InvalidTransition", "UnknownAdmission", "RequestConflict"}
    states = run_sql(pg_url, "SELECT DISTINCT state FROM admissions ORDER BY 1")
    assert {"admitted", "pending", "refused", "settled", "released", "denied"} <= {state for (state,) in states}
    assert books(pg_url) == books(second_url)


def terminating(url: str) -> Plan[None]:
    """An operation that ends the batch's server session from another connection: the batch's
    commit then finds its connection gone."""

    def terminate(op: Operation) -> None:
        (pid,) = ledger_sessions(url, IDLE_IN_TRANSACTION)
        run_sql(url, "SELECT pg_terminate_backend(%s)", (pid,))

    return Plan("y", terminate)


def refusing_writes_on_z(url: str) -> None:
    """Makes the server refuse the chain records of "z", written after those of "x" and "y"."""
    run_sql(
        url,
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$;"
        " CREATE TRIGGER refuse BEFORE INSERT ON events FOR EACH ROW WHEN (NEW.account = 'z')"
        " EXECUTE FUNCTION refuse()",
    )


@pytest.mark.parametrize(
    ("fault", "error", "message"),
    [("terminated", LedgerUnavailable, "may or may not have happened"), ("refused", StoreError, "refused")],
    ids=["connection terminated before the commit", "last account's writes refused"],
)
def test_a_batch_whose_commit_fails_fails_every_operation_and_writes_nothing(
    pg_url: str, fault: str, error: type[Exception], message: str
) -> None:
    store = PostgresBackend(pg_url, max_size=2)
    open_accounts(store, ACCOUNTS)
    unchanged = books(pg_url)
    plans: list[Plan[Any]] = [
        admission_plan(ACCOUNTS[n % 3], act(f"a{n}"), 2.0, None, None, LEASE_NS) for n in range(40)
    ]
    if fault == "terminated":
        plans.insert(20, terminating(pg_url))
    else:
        refusing_writes_on_z(pg_url)
    outcomes = execute_batch(store, plans, NOW)
    assert len(outcomes) == len(plans)
    for ok, value in outcomes:
        assert not ok and isinstance(value, error) and message in str(value), value
    if fault == "refused":
        assert not any(isinstance(value, LedgerUnavailable) for _, value in outcomes)
    assert books(pg_url) == unchanged
    # The store carries on with the next batch.
    run_sql(pg_url, "DROP TRIGGER IF EXISTS refuse ON events")
    again = execute_batch(store, [admission_plan(name, act(), 2.0, None, None, LEASE_NS) for name in ACCOUNTS], NOW)
    assert all(ok for ok, _ in again), again
    assert run_sql(pg_url, "SELECT count(*) FROM admissions") == [(3,)]
    store.close()


def test_batches_of_two_stores_over_the_same_accounts_in_opposite_orders_never_deadlock(pg_url: str) -> None:
    names = tuple(f"acct-{n:02d}" for n in range(40))
    rounds = 40
    stores = [PostgresBackend(pg_url, max_size=1, lock_timeout=10.0) for _ in range(2)]
    open_accounts(stores[0], names, budget=1e9, rate=1e9)
    failures: list[object] = []

    def work(store: PostgresBackend, order: tuple[str, ...], worker: int, number: int, start: threading.Barrier) -> None:
        plans = [admission_plan(name, act(f"w{worker}-{number}-{name}"), 1.0, None, None, LEASE_NS) for name in order]
        start.wait()
        failures.extend(value for ok, value in execute_batch(store, plans, NOW + number) if not ok)

    for number in range(rounds):
        start = threading.Barrier(2, timeout=60)
        threads = [
            threading.Thread(target=work, args=(stores[0], names, 0, number, start)),
            threading.Thread(target=work, args=(stores[1], names[::-1], 1, number, start)),
        ]
        held = number % 4 == 0
        with ExitStack() as stack:
            if held:
                # An account in the middle locked from outside: both batches stop half way through
                # their locks, and then finish them side by side. Locks taken in any order but
                # the one fixed order would then wait for each other.
                stack.enter_context(account_locked(pg_url, names[len(names) // 2]))
            for thread in threads:
                thread.start()
            if held:
                wait_for(lambda: len(ledger_sessions(pg_url, WAITING_FOR_LOCK)) == 2, "both batches to wait")
        for thread in threads:
            thread.join(60)
        assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    assert run_sql(pg_url, "SELECT count(*) FROM admissions") == [(2 * rounds * len(names),)]
    with Ledger(stores[1], clock=Clock(NOW + rounds)) as ledger:
        report = ledger.verify()
        assert report.ok, report
    stores[0].close()


def reserved(name: str, admission_id: str) -> AdmissionRow:
    return AdmissionRow(admission_id, name, "act", "agent", 1.0, "admitted", NOW, NOW + LEASE_NS, True, None, None, "{}")


class Refused(Exception):
    pass


def fill_and_raise(writes: dict[str, Writes]) -> None:
    writes["x"].new_admissions.append(reserved("x", "from-x"))
    raise Refused


def fill_an_unlocked_account(writes: dict[str, Writes]) -> None:
    writes["x"].new_admissions.append(reserved("x", "from-x"))
    writes["w"] = Writes(new_admissions=[reserved("w", "from-w")])


@pytest.mark.parametrize(
    ("fill", "error"),
    [(fill_and_raise, Refused), (fill_an_unlocked_account, StoreError)],
    ids=["block ends by an exception", "writes for an account the batch did not lock"],
)
def test_a_batch_block_that_fails_writes_nothing(
    pg_url: str, fill: Callable[[dict[str, Writes]], None], error: type[Exception]
) -> None:
    store = PostgresBackend(pg_url, max_size=1)
    open_accounts(store, ("w", "x"))
    with pytest.raises(error):
        with store.batch(NOW, ["x"], [], []) as (read, writes):
            assert set(read.accounts) == set(writes) == {"x"}
            fill(writes)
    assert run_sql(pg_url, "SELECT count(*) FROM admissions") == [(0,)]
    # The connection went back rolled back: the next batch locks and writes.
    with store.batch(NOW, ["w", "x"], [], []) as (_, writes):
        writes["w"].new_admissions.append(reserved("w", "later"))
    assert run_sql(pg_url, "SELECT id FROM admissions") == [("later",)]
    store.close()


def test_a_batch_after_a_server_restart_reads_again_on_a_new_connection(pg_cluster: PgCluster, pg_url: str) -> None:
    store = PostgresBackend(pg_url, max_size=1)
    open_accounts(store, ACCOUNTS)
    pg_cluster.restart("immediate")
    # The pool's connection is dead; round 1 wrote nothing, so it runs again on a new one.
    outcomes = execute_batch(store, [admission_plan(n, act(), 2.0, None, None, LEASE_NS) for n in ACCOUNTS], NOW)
    assert all(ok for ok, _ in outcomes), outcomes
    assert run_sql(pg_url, "SELECT account FROM admissions ORDER BY 1") == [(name,) for name in ACCOUNTS]
    store.close()
