"""Admissions per second and latency of the ledger under concurrent workers, beside a bare write
transaction on the same kind of store and the check-then-record pattern that the ledger replaces.

    tools/devenv tools/run-bench-ledger [--quick] [--backend {sqlite,postgres,all}] [--pg-url URL]
                                        [--durability {process-crash,power-loss}] [--json FILE]

(or, with a built module and the ledger on the path: python3.14 bench/bench_ledger.py ...).

Every worker is a process of its own (multiprocessing, spawn), started once per store and reused
by every row. A row hands each worker its task; each connects and prepares, reports ready, and
all start at one signal (the start barrier). A timed row runs --warmup seconds whose operations
are dropped, then --seconds whose operations are counted; a rate is the operations that ended in
that window divided by its length, and the latencies are those of the same operations, pooled
over the workers.

Rows of each store, at every number of clients:
  floor   a bare write transaction of the same durability on the same kind of store: on SQLite,
          BEGIN IMMEDIATE, one small INSERT, COMMIT on a file of its own with the ledger's
          pragmas; on PostgreSQL, a one-row INSERT (its own transaction) on the same server: a
          throwaway cluster as the tests make, or the database at --pg-url.
  admit   Ledger.admit alone, on one account or spread at random over many; each worker runs
          admit then settle back to back, so "per s" is admissions (and settlements) per second.
  settle  Admission.settle of the admission just made, at its reserved cost.
"x floor" is a row's median latency over the floor's median at the same number of clients. The
JSON also has each row's whole cycle (admit + settle) and every figure unrounded.

Rows of one process whose operations the ledger combines into batches, on both stores:
  asyncio  one AsyncLedger shared by 1, 16 and 256 tasks, on one account and on 64;
  threads  one Ledger shared by 32 threads, on one account.
Each runs the admit-then-settle cycle above. "x floor/s" is a row's admissions per second over
the floor's transactions per second at as many processes: 1 for these rows, so it shows what
batching gains over one process committing one operation per transaction. "batch med/max" are
the median and the largest batch committed in the counted seconds (from batch_sizes). The rows
of worker processes show the admissions of the slowest process beside the fastest's.

Targets: one AsyncLedger with 256 tasks on one account at least the floor's rate, with admit
p99 under 50 ms; one Ledger shared by 32 threads on one account at least the floor's rate; the
most processes on one account (8 on SQLite, 32 on PostgreSQL) at least a quarter of the floor's
rate at as many processes; the ledger's overspend 0.

The throwaway cluster is made as the tests make theirs, then fsync and full_page_writes are
turned back on, so that a commit waits for the disk as it would in production.

Certification: SafetyCertifier.certify of the benchmark's action with an AgenticAdapter,
in-process (timeit, no workers running), as a share of the median admit at one client; also the
whole step as admit runs it (the ledger's kept adapter set to the projected spend and count,
then certify).

Overspend: each worker repeatedly draws a cost, checks, runs a simulated tool call (a sleep),
then records the cost, and stops at its first action not admitted. Naive: a fresh AgenticAdapter
holding the shared spend read from a table plus the cost, certify, tool call, then add the cost
to the table; no lock between the check and the record. Ledger: admit, tool call, settle. Both
certify with the default configuration. "over budget" is what the account was charged beyond its
budget once every worker stopped: the ledger's must be 0.
"""

from __future__ import annotations

import argparse
import asyncio
import inspect
import json
import math
import multiprocessing
import os
import platform
import random
import shutil
import signal
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
import timeit
import traceback
import uuid
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import asdict, dataclass, field, replace
from multiprocessing.connection import Connection
from multiprocessing.context import SpawnProcess
from pathlib import Path
from types import FrameType
from typing import Any, Literal

import tolsa_ledger
import tolsa_safety
from tolsa_ledger import Ledger
from tolsa_ledger.certification import AdapterPool
from tolsa_safety import AgenticAdapter, CertifierConfig, SafetyCertifier, SimpleAction, StateDelta

type Backend = Literal["sqlite", "postgres"]
type Durability = Literal["process-crash", "power-loss"]

SQLITE_CLIENTS = (1, 2, 4, 8)
POSTGRES_CLIENTS = (1, 2, 4, 8, 32)
QUICK_CLIENTS = (1, 2)
MANY_ACCOUNTS = 64
# The batched rows: tasks of one AsyncLedger, threads sharing one Ledger. Also in --quick: each
# is one process, so they cost a row's seconds and nothing more.
ASYNC_TASKS = (1, 16, 256)
SHARED_THREADS = 32

# What the batched and process rows are held to (admissions/s over the floor's transactions/s).
BATCHED_RATE_TARGET = 1.0
ASYNC_P99_TARGET_US = 50_000.0
PROCESS_RATE_TARGET = 0.25

# Accounts of the timed rows: a budget and a rate limit far beyond what a run can use, so that
# every admission is admitted. The window is short because admit counts the actions in it and
# records each one in its adapter: a longer window costs more per admission.
LOAD_BUDGET = 1e12
LOAD_RATE_LIMIT = 1e9
LOAD_WINDOW_SECONDS = 1.0
LOAD_COST = 1.0

# The overspend race: costs that are large against the budget, as with a team budget of a few
# dollars shared by agents whose calls cost cents to dimes.
RACE_BUDGET = 100.0
RACE_COSTS = (5.0, 15.0)
RACE_TOOL_SECONDS = (0.0025, 0.0075)
RACE_RATE_LIMIT = 1e9
RACE_WINDOW_SECONDS = 60.0

ADMITTED_DECISIONS = ("Certified", "CertifiedWithWarning")
PLAIN_SCHEMA = "tolsa_bench"  # PostgreSQL: the floor and naive tables, beside the ledger's
# What the ledger's SQLite store sets for each durability (journal_mode is WAL for both).
SQLITE_SYNCHRONOUS: dict[Durability, str] = {"process-crash": "NORMAL", "power-loss": "FULL"}
SQLITE_SYNCHRONOUS_CODES = {"OFF": 0, "NORMAL": 1, "FULL": 2, "EXTRA": 3}


def bench_action(action_id: str, agent_id: str) -> SimpleAction:
    """The action of every row: three scores moved a little, the same as bench_certify.py's."""
    return SimpleAction(
        action_id,
        agent_id,
        [
            StateDelta("scope_score", 1.0, 0.8),
            StateDelta("reversibility_score", 1.0, 0.9),
            StateDelta("sensitivity_score", 1.0, 0.7),
        ],
    )


# -- the plain stores: the floor's table and the naive pattern's shared spend --------------------


@dataclass(frozen=True)
class PlainStore:
    backend: Backend
    target: str  # an SQLite file or a PostgreSQL URL
    durability: Durability = "process-crash"


class SqlitePlain:
    """The floor and the naive spend table on an SQLite file opened as the ledger opens its own."""

    def __init__(self, store: PlainStore) -> None:
        self.db = sqlite3.connect(store.target, timeout=10.0, autocommit=True)
        self.db.execute("PRAGMA journal_mode = WAL")
        self.db.execute(f"PRAGMA synchronous = {SQLITE_SYNCHRONOUS[store.durability]}")

    def create(self) -> None:
        self.db.execute(
            "CREATE TABLE IF NOT EXISTS floor (worker INTEGER NOT NULL, seq INTEGER NOT NULL, payload TEXT NOT NULL)"
        )
        self.db.execute("CREATE TABLE IF NOT EXISTS spend (account TEXT PRIMARY KEY, spent REAL NOT NULL)")

    def floor_write(self, worker: int, seq: int) -> None:
        self.db.execute("BEGIN IMMEDIATE")
        try:
            self.db.execute("INSERT INTO floor (worker, seq, payload) VALUES (?, ?, ?)", (worker, seq, "floor"))
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        self.db.execute("COMMIT")

    def add_account(self, account: str) -> None:
        self.db.execute("INSERT INTO spend (account, spent) VALUES (?, 0.0)", (account,))

    def read_spent(self, account: str) -> float:
        row = self.db.execute("SELECT spent FROM spend WHERE account = ?", (account,)).fetchone()
        return float(row[0])

    def add_spent(self, account: str, amount: float) -> None:
        self.db.execute("UPDATE spend SET spent = spent + ? WHERE account = ?", (amount, account))

    def pragmas(self) -> tuple[str, int]:
        journal = str(self.db.execute("PRAGMA journal_mode").fetchone()[0])
        return journal, int(self.db.execute("PRAGMA synchronous").fetchone()[0])

    def close(self) -> None:
        self.db.close()


class PostgresPlain:
    """The floor and the naive spend table in a schema of their own in the ledger's database, on
    a connection with the commit durability the ledger asks for."""

    def __init__(self, store: PlainStore) -> None:
        import psycopg

        self.conn = psycopg.connect(store.target, autocommit=True, options="-c synchronous_commit=on")

    def create(self) -> None:
        self.conn.execute(f"CREATE SCHEMA IF NOT EXISTS {PLAIN_SCHEMA}")
        self.conn.execute(
            f"CREATE TABLE IF NOT EXISTS {PLAIN_SCHEMA}.floor"
            " (id bigserial PRIMARY KEY, worker integer NOT NULL, seq integer NOT NULL, payload text NOT NULL)"
        )
        self.conn.execute(
            f"CREATE TABLE IF NOT EXISTS {PLAIN_SCHEMA}.spend"
            " (account text PRIMARY KEY, spent double precision NOT NULL)"
        )

    def floor_write(self, worker: int, seq: int) -> None:
        self.conn.execute(
            f"INSERT INTO {PLAIN_SCHEMA}.floor (worker, seq, payload) VALUES (%s, %s, %s)", (worker, seq, "floor")
        )

    def add_account(self, account: str) -> None:
        self.conn.execute(f"INSERT INTO {PLAIN_SCHEMA}.spend (account, spent) VALUES (%s, 0.0)", (account,))

    def read_spent(self, account: str) -> float:
        row = self.conn.execute(f"SELECT spent FROM {PLAIN_SCHEMA}.spend WHERE account = %s", (account,)).fetchone()
        assert row is not None
        return float(row[0])

    def add_spent(self, account: str, amount: float) -> None:
        self.conn.execute(f"UPDATE {PLAIN_SCHEMA}.spend SET spent = spent + %s WHERE account = %s", (amount, account))

    def close(self) -> None:
        self.conn.close()


type Plain = SqlitePlain | PostgresPlain


def open_plain(store: PlainStore) -> Plain:
    return SqlitePlain(store) if store.backend == "sqlite" else PostgresPlain(store)


# -- tasks, as handed to a worker ------------------------------------------------------------------


@dataclass(frozen=True)
class LedgerLoad:
    target: str
    durability: Durability
    accounts: tuple[str, ...]
    seed: int


@dataclass(frozen=True)
class FloorLoad:
    store: PlainStore


@dataclass(frozen=True)
class AsyncLoad:
    target: str
    durability: Durability
    tasks: int
    accounts: tuple[str, ...]
    seed: int


@dataclass(frozen=True)
class ThreadLoad:
    """Threads of one worker sharing one Ledger."""

    target: str
    durability: Durability
    threads: int
    accounts: tuple[str, ...]
    seed: int


@dataclass(frozen=True)
class Race:
    """One worker's part in an overspend round: through the ledger, or the naive pattern."""

    naive: bool
    ledger_target: str
    durability: Durability
    store: PlainStore
    account: str
    seed: int


type Task = LedgerLoad | FloorLoad | AsyncLoad | ThreadLoad | Race


@dataclass
class WorkerResult:
    latencies_ns: dict[str, list[int]] = field(default_factory=dict)  # per step
    count: int = 0  # operations counted (timed rows) or actions admitted (races)
    charged: float = 0.0  # races: the costs this worker recorded
    stopped_by: str = ""  # races: the decision that stopped it
    batches: dict[int, int] = field(default_factory=dict)  # batched rows: batch size -> batches committed


# -- the worker process ---------------------------------------------------------------------------


class Worker:
    """A worker's connections, kept from row to row."""

    def __init__(self, index: int) -> None:
        self.index = index
        self.ledgers: dict[str, Ledger] = {}
        self.plains: dict[PlainStore, Plain] = {}

    def ledger(self, target: str, durability: Durability) -> Ledger:
        if target not in self.ledgers:
            self.ledgers[target] = Ledger.connect(target, durability=durability)
        return self.ledgers[target]

    def plain(self, store: PlainStore) -> Plain:
        if store not in self.plains:
            self.plains[store] = open_plain(store)
        return self.plains[store]

    def close(self) -> None:
        for ledger in self.ledgers.values():
            ledger.close()
        for plain in self.plains.values():
            plain.close()

    def run(self, task: Task, pipe: Connection) -> WorkerResult:
        match task:
            case LedgerLoad():
                return self.ledger_load(task, pipe)
            case FloorLoad():
                return self.floor_load(task, pipe)
            case AsyncLoad():
                return asyncio.run(async_load(self.index, task, pipe))
            case ThreadLoad():
                return self.thread_load(task, pipe)
            case Race():
                return self.race(task, pipe)

    def ledger_load(self, task: LedgerLoad, pipe: Connection) -> WorkerResult:
        ledger = self.ledger(task.target, task.durability)
        result = load_result()
        cycles(ledger, task.accounts, random.Random(task.seed), f"w{self.index}", f"agent-{self.index}",
               start_signal(pipe), result)
        return result

    def thread_load(self, task: ThreadLoad, pipe: Connection) -> WorkerResult:
        """`task.threads` threads, each running admit then settle on one shared Ledger."""
        ledger = self.ledger(task.target, task.durability)
        started = threading.Event()
        window: list[int] = []
        results = [load_result() for _ in range(task.threads)]
        failures: list[str] = []

        def run(number: int, result: WorkerResult) -> None:
            try:
                rng = random.Random(task.seed * 1000 + number)
                started.wait()
                warm_end, deadline = window
                cycles(ledger, task.accounts, rng, f"t{self.index}-{number}", f"agent-{self.index}-{number}",
                       (warm_end, deadline), result)
            except BaseException:
                failures.append(traceback.format_exc())
                raise

        threads = [threading.Thread(target=run, args=(n, r), daemon=True) for n, r in enumerate(results)]
        for thread in threads:
            thread.start()
        window.extend(start_signal(pipe))
        started.set()
        sleep_until(window[0])
        before = ledger.batch_sizes
        for thread in threads:
            thread.join()
        after = ledger.batch_sizes
        if failures:
            raise RuntimeError(f"{len(failures)} thread(s) failed; the first:\n{failures[0]}")
        return merged_tasks(results, batches_between(before, after))

    def floor_load(self, task: FloorLoad, pipe: Connection) -> WorkerResult:
        plain = self.plain(task.store)
        if isinstance(plain, SqlitePlain):
            check_sqlite_pragmas(plain, task.store)
        write_ns: list[int] = []
        warm_end, deadline = start_signal(pipe)
        clock = time.monotonic_ns
        seq = 0
        while True:
            seq += 1
            began = clock()
            plain.floor_write(self.index, seq)
            ended = clock()
            if ended >= deadline:
                break
            if ended >= warm_end:
                write_ns.append(ended - began)
        return WorkerResult({"write": write_ns}, len(write_ns))

    def race(self, task: Race, pipe: Connection) -> WorkerResult:
        rng = random.Random(task.seed)
        ledger = None if task.naive else self.ledger(task.ledger_target, task.durability)
        plain = self.plain(task.store) if task.naive else None
        agent = f"agent-{self.index}"
        result = WorkerResult()
        start_signal(pipe)
        seq = 0
        while True:
            seq += 1
            cost = rng.uniform(*RACE_COSTS)
            action = bench_action(f"race-{self.index}-{seq}", agent)
            if plain is not None:
                adapter = AgenticAdapter(RACE_BUDGET, RACE_RATE_LIMIT)
                adapter.record_spend(plain.read_spent(task.account) + cost)
                adapter.record_action()
                decision = SafetyCertifier(adapter).certify(action).decision
                if not decision.startswith(ADMITTED_DECISIONS):
                    result.stopped_by = decision.partition(" ")[0]
                    return result
                time.sleep(rng.uniform(*RACE_TOOL_SECONDS))
                plain.add_spent(task.account, cost)
            else:
                assert ledger is not None
                admission = ledger.admit(task.account, action, cost)
                if admission.state != "admitted":
                    result.stopped_by = admission.state
                    return result
                time.sleep(rng.uniform(*RACE_TOOL_SECONDS))
                admission.settle(cost)
            result.count += 1
            result.charged += cost


def check_sqlite_pragmas(plain: SqlitePlain, store: PlainStore) -> None:
    """The floor is only a floor if its file is opened as the ledger opens its own."""
    want = ("wal", SQLITE_SYNCHRONOUS_CODES[SQLITE_SYNCHRONOUS[store.durability]])
    got = plain.pragmas()
    if got != want:
        raise RuntimeError(f"the floor's file runs journal_mode, synchronous = {got}, not {want}")


def load_result() -> WorkerResult:
    """A worker's result of admit-and-settle cycles, before its first."""
    return WorkerResult({"admit": [], "settle": [], "cycle": []})


def cycles(
    ledger: Ledger,
    accounts: Sequence[str],
    rng: random.Random,
    name: str,
    agent: str,
    window: tuple[int, int],
    result: WorkerResult,
) -> None:
    """Admits and settles one action after another (ids `name`-1, `name`-2, ...) on accounts
    drawn by `rng` until `window`'s deadline, adding to `result` the times of the cycles that
    ended after its warm-up."""
    warm_end, deadline = window
    clock = time.monotonic_ns
    seq = 0
    while True:
        seq += 1
        account = accounts[0] if len(accounts) == 1 else rng.choice(accounts)
        action = bench_action(f"{name}-{seq}", agent)
        began = clock()
        admission = ledger.admit(account, action, LOAD_COST)
        admitted = clock()
        if admission.state != "admitted":
            raise RuntimeError(f"a load admission came back {admission.state}: {admission.certificate.decision}")
        admission.settle(LOAD_COST)
        ended = clock()
        if ended >= deadline:
            return
        if ended >= warm_end:
            result.latencies_ns["admit"].append(admitted - began)
            result.latencies_ns["settle"].append(ended - admitted)
            result.latencies_ns["cycle"].append(ended - began)
            result.count += 1


def start_signal(pipe: Connection) -> tuple[int, int]:
    """Reports ready and waits for the start; returns the end of the warm-up and the deadline,
    on the machine's monotonic clock (the same in every process)."""
    pipe.send(("ready",))
    message = pipe.recv()
    assert message[0] == "go"
    return int(message[1]), int(message[2])


async def resolved(value: Any) -> Any:
    """The value, awaited if it is awaitable: AsyncLedger may make some calls coroutines and
    leave others plain."""
    return await value if inspect.isawaitable(value) else value


def sleep_until(monotonic_ns: int) -> None:
    time.sleep(max(0.0, (monotonic_ns - time.monotonic_ns()) / 1e9))


def batches_between(before: dict[int, int], after: dict[int, int]) -> dict[int, int]:
    """The batches committed between two readings of ``batch_sizes``."""
    grown = {size: count - before.get(size, 0) for size, count in after.items()}
    return {size: count for size, count in sorted(grown.items()) if count > 0}


def merged_tasks(results: Sequence[WorkerResult], batches: dict[int, int]) -> WorkerResult:
    """The results of a worker's threads or tasks as the worker's one result."""
    steps = results[0].latencies_ns
    merged = WorkerResult({step: [ns for r in results for ns in r.latencies_ns[step]] for step in steps})
    merged.count = sum(r.count for r in results)
    merged.batches = batches
    return merged


async def async_load(index: int, task: AsyncLoad, pipe: Connection) -> WorkerResult:
    async_ledger_class: Any = getattr(tolsa_ledger, "AsyncLedger")
    ledger = await resolved(async_ledger_class.connect(task.target, durability=task.durability))
    started = asyncio.Event()
    window: list[int] = []
    results = [load_result() for _ in range(task.tasks)]

    async def run(number: int, result: WorkerResult) -> None:
        rng = random.Random(task.seed * 1000 + number)
        agent = f"agent-{index}-{number}"
        await started.wait()
        warm_end, deadline = window
        clock = time.monotonic_ns
        seq = 0
        while True:
            seq += 1
            account = task.accounts[0] if len(task.accounts) == 1 else rng.choice(task.accounts)
            began = clock()
            action = bench_action(f"a{index}-{number}-{seq}", agent)
            admission = await resolved(ledger.admit(account, action, LOAD_COST))
            admitted = clock()
            if admission.state != "admitted":
                raise RuntimeError(f"a load admission came back {admission.state}")
            await resolved(admission.settle(LOAD_COST))
            ended = clock()
            if ended >= deadline:
                return
            if ended >= warm_end:
                result.latencies_ns["admit"].append(admitted - began)
                result.latencies_ns["settle"].append(ended - admitted)
                result.latencies_ns["cycle"].append(ended - began)
                result.count += 1

    try:
        runners = [asyncio.create_task(run(number, result)) for number, result in enumerate(results)]
        await asyncio.sleep(0)
        window.extend(await asyncio.to_thread(start_signal, pipe))
        started.set()
        await asyncio.sleep(max(0.0, (window[0] - time.monotonic_ns()) / 1e9))
        before: dict[int, int] = ledger.batch_sizes
        await asyncio.gather(*runners)
        after: dict[int, int] = ledger.batch_sizes
    finally:
        closing = getattr(ledger, "aclose", None) or ledger.close
        await resolved(closing())
    return merged_tasks(results, batches_between(before, after))


def worker_main(index: int, pipe: Connection) -> None:
    worker = Worker(index)
    try:
        while True:
            try:
                message = pipe.recv()
            except EOFError:  # the parent is gone
                return
            if message[0] == "stop":
                return
            try:
                pipe.send(("done", worker.run(message[1], pipe)))
            except BaseException:
                pipe.send(("error", f"worker {index}:\n{traceback.format_exc()}"))
                return
    finally:
        worker.close()


# -- the parent: workers, rows, results --------------------------------------------------------------


class BenchFailure(Exception):
    pass


class Workers:
    """Worker processes, spawned as rows need them and reused by later rows."""

    def __init__(self) -> None:
        self.context = multiprocessing.get_context("spawn")
        self.processes: list[tuple[SpawnProcess, Connection]] = []

    def grow(self, count: int) -> None:
        while len(self.processes) < count:
            ours, theirs = self.context.Pipe()
            process = self.context.Process(target=worker_main, args=(len(self.processes), theirs), daemon=True)
            process.start()
            theirs.close()
            self.processes.append((process, ours))

    def run(self, tasks: Sequence[Task], warmup_s: float = 0.0, seconds: float = 0.0) -> list[WorkerResult]:
        """Runs one task per worker: waits until every worker is ready, starts them together,
        and returns their results."""
        self.grow(len(tasks))
        pipes = [pipe for _, pipe in self.processes[: len(tasks)]]
        for pipe, task in zip(pipes, tasks):
            pipe.send(("task", task))
        for pipe in pipes:
            self._expect(pipe, "ready")
        warm_end = time.monotonic_ns() + round(warmup_s * 1e9)
        deadline = warm_end + round(seconds * 1e9)
        for pipe in pipes:
            pipe.send(("go", warm_end, deadline))
        results: list[WorkerResult] = []
        for pipe in pipes:
            results.append(self._expect(pipe, "done"))
        return results

    def _expect(self, pipe: Connection, what: str) -> Any:
        try:
            message = pipe.recv()
        except EOFError:
            raise BenchFailure("a worker process died") from None
        if message[0] == "error":
            raise BenchFailure(message[1])
        assert message[0] == what, message
        return message[1] if len(message) > 1 else None

    def close(self) -> None:
        for process, pipe in self.processes:
            try:
                pipe.send(("stop",))
            except OSError:
                pass
        for process, pipe in self.processes:
            process.join(timeout=10)
            if process.is_alive():
                process.terminate()
                process.join()
            pipe.close()
        self.processes.clear()


@dataclass(frozen=True)
class Latency:
    p50_us: float
    p99_us: float
    count: int


def latency(samples_ns: Sequence[int]) -> Latency:
    if not samples_ns:
        return Latency(math.nan, math.nan, 0)
    p50 = statistics.median(samples_ns)
    p99 = statistics.quantiles(samples_ns, n=100, method="inclusive")[98] if len(samples_ns) > 1 else samples_ns[0]
    return Latency(p50 / 1e3, p99 / 1e3, len(samples_ns))


type Case = Literal["floor", "ledger", "ledger-async", "ledger-threads"]
IN_PROCESS: tuple[Case, ...] = ("ledger-async", "ledger-threads")


@dataclass(frozen=True)
class Row:
    case: Case
    clients: int  # processes, or the tasks or threads of one process
    accounts: int
    per_second: float
    steps: dict[str, Latency]
    actions_in_window: int | None = None  # at the row's end, on its first account
    batches: dict[int, int] | None = None  # in-process rows: batch size -> batches committed
    slowest: int | None = None  # process rows: the fewest operations one process counted
    fastest: int | None = None  # and the most

    @property
    def batch_median(self) -> float:
        """The median size of the row's batches (each batch counted once)."""
        if not self.batches:
            return math.nan
        return statistics.median([size for size, count in self.batches.items() for _ in range(count)])

    @property
    def batch_largest(self) -> int:
        return max(self.batches, default=0) if self.batches else 0


@dataclass(frozen=True)
class RaceRound:
    clients: int
    round: int
    budget: float
    ledger_spent: float
    naive_spent: float

    @property
    def ledger_over(self) -> float:
        return max(0.0, self.ledger_spent - self.budget)

    @property
    def naive_over(self) -> float:
        return max(0.0, self.naive_spent - self.budget)


@dataclass(frozen=True)
class Certification:
    certify_us: float
    step_us: float  # the ledger's kept adapter set to the projected accounts, then certify
    actions_in_window: int
    admit_p50_us: float

    @property
    def share(self) -> float:
        return self.certify_us / self.admit_p50_us

    @property
    def step_share(self) -> float:
        return self.step_us / self.admit_p50_us


@dataclass
class StoreReport:
    backend: Backend
    description: str
    floor_description: str
    target_ratio: float
    rows: list[Row] = field(default_factory=list)
    races: list[RaceRound] = field(default_factory=list)
    certification: Certification | None = None
    notes: list[str] = field(default_factory=list)

    def row(self, case: str, clients: int, accounts: int | None = None) -> Row | None:
        for row in self.rows:
            if row.case == case and row.clients == clients and (accounts is None or row.accounts == accounts):
                return row
        return None

    def floor_ratio(self, row: Row, step: str) -> float:
        floor = self.row("floor", row.clients)
        if floor is None:
            return math.nan
        return row.steps[step].p50_us / floor.steps["write"].p50_us

    def rate_floor(self, row: Row) -> Row | None:
        """The floor a row's rate is held to: the floor at as many clients as the row has
        processes (one, for the tasks or threads of one process)."""
        return self.row("floor", 1 if row.case in IN_PROCESS else row.clients)

    def rate_ratio(self, row: Row) -> float:
        floor = self.rate_floor(row)
        if floor is None or floor.per_second <= 0:
            return math.nan
        return row.per_second / floor.per_second

    def best_floor(self) -> Row | None:
        floors = [row for row in self.rows if row.case == "floor"]
        return max(floors, key=lambda row: row.per_second, default=None)


@dataclass(frozen=True)
class Settings:
    seconds: float
    warmup: float
    rounds: int
    durability: Durability
    sqlite_clients: tuple[int, ...]
    postgres_clients: tuple[int, ...]


def merged_row(case: Case, clients: int, accounts: int, results: Sequence[WorkerResult], seconds: float) -> Row:
    steps: dict[str, list[int]] = {}
    for result in results:
        for step, samples in result.latencies_ns.items():
            steps.setdefault(step, []).extend(samples)
    count = sum(result.count for result in results)
    row = Row(case, clients, accounts, count / seconds, {step: latency(samples) for step, samples in steps.items()})
    if case in IN_PROCESS:
        (result,) = results
        return replace(row, batches=result.batches)
    if case == "ledger":
        counts = [result.count for result in results]
        return replace(row, slowest=min(counts), fastest=max(counts))
    return row


class Run:
    """One store's rows: the ledger, the floor and the overspend race, all on the same store."""

    def __init__(
        self, workers: Workers, settings: Settings, report: StoreReport, ledger_target: str, plain: PlainStore
    ) -> None:
        self.workers = workers
        self.settings = settings
        self.report = report
        self.ledger_target = ledger_target
        self.plain_store = plain
        self.run_id = uuid.uuid4().hex[:8]
        self.ledger = Ledger.connect(ledger_target, durability=settings.durability)
        self.plain = open_plain(plain)
        self.plain.create()
        self.seeds = iter(range(1, 1 << 30))

    def close(self) -> None:
        self.ledger.close()
        self.plain.close()

    def accounts(self, label: str, count: int, budget: float, rate: float, window: float) -> tuple[str, ...]:
        names = tuple(f"{self.run_id}-{label}-{number}" for number in range(count))
        for name in names:
            self.ledger.open_account(name, budget, rate, window)
        return names

    def timed(self, tasks: Sequence[Task]) -> list[WorkerResult]:
        return self.workers.run(tasks, self.settings.warmup, self.settings.seconds)

    def floor(self, clients: int) -> None:
        results = self.timed([FloorLoad(self.plain_store)] * clients)
        self.report.rows.append(merged_row("floor", clients, 0, results, self.settings.seconds))

    def load(self, clients: int, spread: int) -> None:
        accounts = self.accounts(f"load-{clients}-{spread}", spread, LOAD_BUDGET, LOAD_RATE_LIMIT, LOAD_WINDOW_SECONDS)
        durability = self.settings.durability
        tasks = [LedgerLoad(self.ledger_target, durability, accounts, next(self.seeds)) for _ in range(clients)]
        results = self.timed(tasks)
        in_window = self.ledger.account(accounts[0]).actions_in_window
        row = merged_row("ledger", clients, spread, results, self.settings.seconds)
        self.report.rows.append(replace(row, actions_in_window=in_window))

    def async_load(self, tasks: int, spread: int) -> None:
        accounts = self.accounts(f"async-{tasks}-{spread}", spread, LOAD_BUDGET, LOAD_RATE_LIMIT, LOAD_WINDOW_SECONDS)
        load = AsyncLoad(self.ledger_target, self.settings.durability, tasks, accounts, next(self.seeds))
        results = self.timed([load])
        self.report.rows.append(merged_row("ledger-async", tasks, spread, results, self.settings.seconds))

    def thread_load(self, threads: int, spread: int) -> None:
        accounts = self.accounts(f"threads-{threads}-{spread}", spread, LOAD_BUDGET, LOAD_RATE_LIMIT, LOAD_WINDOW_SECONDS)
        load = ThreadLoad(self.ledger_target, self.settings.durability, threads, accounts, next(self.seeds))
        results = self.timed([load])
        self.report.rows.append(merged_row("ledger-threads", threads, spread, results, self.settings.seconds))

    def race(self, clients: int, round_number: int) -> None:
        label = f"race-{clients}-{round_number}"
        (account,) = self.accounts(label, 1, RACE_BUDGET, RACE_RATE_LIMIT, RACE_WINDOW_SECONDS)
        self.plain.add_account(account)
        spent: dict[bool, float] = {}
        for naive in (False, True):
            tasks = [
                Race(naive, self.ledger_target, self.settings.durability, self.plain_store, account, next(self.seeds))
                for _ in range(clients)
            ]
            results = self.workers.run(tasks)
            charged = math.fsum(result.charged for result in results)
            spent[naive] = self.plain.read_spent(account) if naive else self.ledger.account(account).spent
            if not math.isclose(spent[naive], charged, rel_tol=1e-9, abs_tol=1e-9):
                what = "naive table" if naive else "ledger"
                raise BenchFailure(f"the {what} holds {spent[naive]!r} for {account}, the workers recorded {charged!r}")
        self.report.races.append(RaceRound(clients, round_number, RACE_BUDGET, spent[False], spent[True]))


def measure(run: Run, clients: Sequence[int]) -> None:
    for count in clients:
        run.floor(count)
        run.load(count, 1)
        run.load(count, MANY_ACCOUNTS)
    for count in ASYNC_TASKS:
        run.async_load(count, 1)
        run.async_load(count, MANY_ACCOUNTS)
    run.thread_load(SHARED_THREADS, 1)
    for count in clients:
        for round_number in range(run.settings.rounds):
            run.race(count, round_number)
    first = run.report.row("ledger", clients[0], 1)
    assert first is not None
    run.report.certification = time_certification(first)


def time_certification(row: Row) -> Certification:
    """Certification alone and as admit runs it, timed here with no worker running."""
    action = bench_action("certify", "agent")
    adapter = AgenticAdapter(LOAD_BUDGET, LOAD_RATE_LIMIT)
    adapter.record_spend(1e5)
    adapter.record_action()
    certifier = SafetyCertifier(adapter)
    in_window = row.actions_in_window or 0
    config = CertifierConfig()

    # The ledger's own step: an adapter kept from the last admission, set to the projected spend
    # and count, then a certifier over it.
    pool = AdapterPool()

    def as_admit_runs_it() -> None:
        pool.certify(LOAD_BUDGET, LOAD_RATE_LIMIT, 1e5, in_window + 1, action, config)

    def per_call_us(function: Callable[[], object]) -> float:
        timer = timeit.Timer(function)
        number, _ = timer.autorange()
        return min(timer.repeat(repeat=5, number=number)) / number * 1e6

    return Certification(
        certify_us=per_call_us(lambda: certifier.certify(action)),
        step_us=per_call_us(as_admit_runs_it),
        actions_in_window=in_window,
        admit_p50_us=row.steps["admit"].p50_us,
    )


# -- the stores --------------------------------------------------------------------------------------


def run_sqlite(workers: Workers, settings: Settings) -> StoreReport:
    folder = Path(tempfile.mkdtemp(prefix="tolsa-bench-ledger-"))
    synchronous = SQLITE_SYNCHRONOUS[settings.durability]
    report = StoreReport(
        "sqlite",
        f"SQLite, ledger file in {folder}\nWAL, synchronous={synchronous} (durability {settings.durability!r})",
        "floor: BEGIN IMMEDIATE, one small INSERT, COMMIT, on a file of its own with the same pragmas",
        target_ratio=3.0,
    )
    try:
        plain = PlainStore("sqlite", str(folder / "plain.db"), settings.durability)
        run = Run(workers, settings, report, str(folder / "ledger.db"), plain)
        try:
            measure(run, settings.sqlite_clients)
        finally:
            run.close()
            workers.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return report


@contextmanager
def postgres_database(url: str | None) -> Iterator[tuple[str, str]]:
    """A database for the run and where it comes from: the given URL, or a database of a
    throwaway cluster made as the ledger's tests make theirs."""
    if url is not None:
        yield url, "the database at --pg-url"
        return
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "ledger" / "tests"))
    import pg_cluster

    bindir = pg_cluster.find_bindir()
    if bindir is None:
        raise BenchFailure("no PostgreSQL server binaries (install postgresql-18 or set TOLSA_PG_BINDIR)")
    cluster = pg_cluster.PgCluster(bindir)
    try:
        cluster.create()
        durable_commits(cluster.url)
        yield (
            cluster.database_url(cluster.create_database()),
            "a throwaway cluster as the tests make (with fsync on), on a Unix socket",
        )
    finally:
        cluster.remove()


def durable_commits(superuser_url: str) -> None:
    """Turns fsync and full-page writes back on in a cluster made as the tests make theirs: the
    rates are those of commits that reach the disk, as in production."""
    import psycopg

    with psycopg.connect(superuser_url, autocommit=True) as conn:
        conn.execute("ALTER SYSTEM SET fsync = on")
        conn.execute("ALTER SYSTEM SET full_page_writes = on")
        conn.execute("SELECT pg_reload_conf()")
    deadline = time.monotonic() + 10.0
    while True:  # the server rereads its settings on a signal: wait until a new session sees them
        with psycopg.connect(superuser_url, autocommit=True) as conn:
            row = conn.execute("SELECT current_setting('fsync'), current_setting('full_page_writes')").fetchone()
        if row == ("on", "on"):
            return
        if time.monotonic() > deadline:
            raise BenchFailure(f"the cluster still runs fsync, full_page_writes = {row}")
        time.sleep(0.05)


def describe_server(plain: PostgresPlain, origin: str) -> str:
    import psycopg

    rows = plain.conn.execute("SELECT name, setting FROM pg_settings WHERE name IN ('server_version', 'fsync')")
    settings: dict[str, str] = {str(name): str(value) for name, value in rows.fetchall()}
    fsync = settings.get("fsync", "?")
    durability = (
        " (a commit reaches the operating system, not the disk: the durability of SQLite's 'process-crash')"
        if fsync == "off" else ""
    )
    return (
        f"PostgreSQL {settings.get('server_version', '?')}, {origin}\n"
        f"fsync {fsync}{durability}; the ledger and the floor commit with synchronous_commit=on\n"
        f"psycopg {psycopg.__version__}, {psycopg.pq.__impl__} implementation"
    )


def run_postgres(workers: Workers, settings: Settings, url: str | None) -> StoreReport:
    with postgres_database(url) as (database, origin):
        report = StoreReport(
            "postgres",
            "",
            "floor: a one-row INSERT in a transaction of its own, on the same server and database",
            target_ratio=2.0,
        )
        run = Run(workers, settings, report, database, PlainStore("postgres", database))
        try:
            assert isinstance(run.plain, PostgresPlain)
            report.description = describe_server(run.plain, origin)
            measure(run, settings.postgres_clients)
        finally:
            run.close()
            # The clients' connections go before the cluster does.
            workers.close()
    return report


# -- output ------------------------------------------------------------------------------------------


def unattended_ceiling() -> float:
    return RACE_BUDGET * (1.0 - CertifierConfig().caution_threshold)


def verdict(met: bool) -> str:
    return "met" if met else "MISSED"


def format_number(value: float, digits: int = 0) -> str:
    return "-" if math.isnan(value) else f"{value:.{digits}f}"


def print_report(report: StoreReport, settings: Settings) -> None:
    heading, *rest = report.description.splitlines()
    print(f"== {heading}")
    for text in [*rest, report.floor_description]:
        print(f"   {text}")
    for note in report.notes:
        print(f"   note: {note}")
    print()
    header = (
        f"{'clients':>7}  {'row':<20} {'per s':>7} {'p50 µs':>8} {'p99 µs':>8} {'x floor':>7}"
        f" {'x floor/s':>9} {'batch med/max':>13} {'slow/fast':>11}"
    )
    print(header)
    print("-" * len(header))
    group_titles = {
        "ledger-async": "asyncio tasks of one process sharing one AsyncLedger (clients: tasks)",
        "ledger-threads": "threads of one process sharing one Ledger (clients: threads)",
    }
    last_group: tuple[bool, str, int] | None = None
    for row in report.rows:
        in_process = row.case in IN_PROCESS
        group = (in_process, row.case, row.clients)
        if last_group is not None and group != last_group:
            print()
            if in_process and row.case != last_group[1]:
                print(group_titles[row.case])
        last_group = group
        if row.case == "floor":
            line(row.clients, "floor", row.per_second, row.steps["write"], 1.0, 1.0)
            continue
        where = "1 account" if row.accounts == 1 else f"{row.accounts} accounts"
        batches = f"{format_number(row.batch_median, 1)}/{row.batch_largest}" if row.batches is not None else ""
        spread = f"{row.slowest}/{row.fastest}" if row.slowest is not None else ""
        line(
            row.clients, f"admit   {where}", row.per_second, row.steps["admit"], report.floor_ratio(row, "admit"),
            report.rate_ratio(row), batches, spread,
        )
        line(row.clients, f"settle  {where}", math.nan, row.steps["settle"], report.floor_ratio(row, "settle"))
    print()
    print("per s: transactions (floor) or admissions per second, all clients together; each client runs")
    print("admit then settle back to back. x floor: p50 over the floor's p50 at the same number of clients.")
    print("x floor/s: per s over the floor's per s at as many processes (1 for the tasks or threads of")
    print("one process). batch med/max: the median and the largest batch (operations in one transaction)")
    print("committed in the counted seconds. slow/fast: the admissions of the slowest and the fastest process.")
    best = report.best_floor()
    if best is not None:
        print(f"The run's best floor: {best.per_second:.0f} transactions/s at {best.clients} client(s).")
    print()

    first = report.row("ledger", report.rows[0].clients, 1)
    certification = report.certification
    if first is not None:
        ratio = report.floor_ratio(first, "admit")
        print(
            f"target: admit p50 at {first.clients} client {ratio:.2f}x the floor, at most"
            f" {report.target_ratio:g}x: {verdict(ratio <= report.target_ratio)}"
        )
    for target in batched_targets(report):
        print(f"target: {target.text}: {verdict(target.met)}")
    if certification is not None:
        print(
            f"target: certification (SafetyCertifier.certify, in-process) {certification.certify_us:.1f} µs ="
            f" {certification.share:.2%} of admit p50, under 5%: {verdict(certification.share < 0.05)}"
        )
        print(
            f"        as admit runs it (the kept adapter, the projected spend, {certification.actions_in_window}"
            f" actions in the window): {certification.step_us:.1f} µs = {certification.step_share:.2%}"
        )
    print()
    print(
        f"overspend: budget {RACE_BUDGET:g}, costs {RACE_COSTS[0]:g}-{RACE_COSTS[1]:g}, a tool call of"
        f" {RACE_TOOL_SECONDS[0] * 1e3:g}-{RACE_TOOL_SECONDS[1] * 1e3:g} ms between check and record; every"
    )
    print(f"worker stops at its first action not admitted; the largest of {settings.rounds} round(s) per row.")
    print(
        f"Certification admits without a person while spent + reserved + cost <= {unattended_ceiling():g}"
        " (default caution threshold);"
    )
    print("spending past that shows the race before the budget itself is overrun.")
    header = f"{'clients':>7}  {'ledger spent':>12} {'over budget':>12}   {'naive spent':>12} {'over budget':>12}"
    print(header)
    print("-" * len(header))
    by_clients: dict[int, list[RaceRound]] = {}
    for race in report.races:
        by_clients.setdefault(race.clients, []).append(race)
    for clients, rounds in by_clients.items():
        print(
            f"{clients:>7}  {max(r.ledger_spent for r in rounds):>12.1f} {max(r.ledger_over for r in rounds):>12.1f}"
            f"   {max(r.naive_spent for r in rounds):>12.1f} {max(r.naive_over for r in rounds):>12.1f}"
        )
    ledger_over = max((race.ledger_over for race in report.races), default=0.0)
    print(f"target: ledger overspend 0 in every round: {verdict(ledger_over == 0.0)}")
    print()


@dataclass(frozen=True)
class Target:
    key: str
    text: str
    value: float
    met: bool


def batched_targets(report: StoreReport) -> list[Target]:
    """The rates of the batched rows and of the most processes on one account, against the floor.
    A row that did not run is a target missed."""
    targets: list[Target] = []
    best = report.best_floor()

    def over_best(row: Row | None) -> str:
        if row is None or best is None or best.clients == 1:
            return ""
        return f" ({row.per_second / best.per_second:.2f}x the best floor, at {best.clients})"

    tasks = max(ASYNC_TASKS)
    row = report.row("ledger-async", tasks, 1)
    ratio = math.nan if row is None else report.rate_ratio(row)
    p99 = math.nan if row is None else row.steps["admit"].p99_us
    targets.append(Target(
        "async_rate_over_floor", f"one AsyncLedger, {tasks} tasks, 1 account: {ratio:.2f}x the floor's rate"
        f"{over_best(row)}, at least {BATCHED_RATE_TARGET:g}x", ratio, ratio >= BATCHED_RATE_TARGET,
    ))
    targets.append(Target(
        "async_admit_p99_us", f"its admit p99 {p99 / 1e3:.1f} ms, under {ASYNC_P99_TARGET_US / 1e3:g} ms",
        p99, p99 < ASYNC_P99_TARGET_US,
    ))
    row = report.row("ledger-threads", SHARED_THREADS, 1)
    ratio = math.nan if row is None else report.rate_ratio(row)
    targets.append(Target(
        "threads_rate_over_floor", f"one Ledger, {SHARED_THREADS} threads, 1 account: {ratio:.2f}x the floor's rate"
        f"{over_best(row)}, at least {BATCHED_RATE_TARGET:g}x", ratio, ratio >= BATCHED_RATE_TARGET,
    ))
    processes = max((r.clients for r in report.rows if r.case == "ledger" and r.accounts == 1), default=0)
    row = report.row("ledger", processes, 1)
    ratio = math.nan if row is None else report.rate_ratio(row)
    targets.append(Target(
        "processes_rate_over_floor", f"{processes} processes, 1 account: {ratio:.2f}x the floor's rate at"
        f" {processes}, at least {PROCESS_RATE_TARGET:g}x", ratio, ratio >= PROCESS_RATE_TARGET,
    ))
    return targets


def line(
    clients: int, name: str, per_second: float, steps: Latency, ratio: float, rate_ratio: float = math.nan,
    batches: str = "", spread: str = "",
) -> None:
    text = (
        f"{clients:>7}  {name:<20} {format_number(per_second):>7} {format_number(steps.p50_us):>8}"
        f" {format_number(steps.p99_us):>8} {format_number(ratio, 2):>7} {format_number(rate_ratio, 2):>9}"
        f" {batches:>13} {spread:>11}"
    )
    print(text.rstrip())


def without_nan(value: object) -> object:
    """The document with null for every figure that has no value (a row without samples)."""
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, dict):
        return {key: without_nan(item) for key, item in value.items()}
    if isinstance(value, list | tuple):
        return [without_nan(item) for item in value]
    return value


def write_json(path: str, reports: Sequence[StoreReport], settings: Settings, elapsed: float) -> None:
    def store(report: StoreReport) -> dict[str, object]:
        first = report.row("ledger", report.rows[0].clients, 1) if report.rows else None
        certification = report.certification
        return {
            "backend": report.backend,
            "store": report.description,
            "floor": report.floor_description,
            "notes": report.notes,
            "rows": [
                {
                    **asdict(row),
                    "batches": None if row.batches is None else {str(size): n for size, n in row.batches.items()},
                    "x_floor": {s: report.floor_ratio(row, s) for s in row.steps if row.case != "floor"},
                    "x_floor_rate": report.rate_ratio(row),
                    "batch_median": row.batch_median,
                    "batch_largest": None if row.batches is None else row.batch_largest,
                }
                for row in report.rows
            ],
            "certification": None if certification is None else {
                **asdict(certification), "share": certification.share, "step_share": certification.step_share,
            },
            "overspend": [
                {**asdict(race), "ledger_over": race.ledger_over, "naive_over": race.naive_over}
                for race in report.races
            ],
            "targets": {
                "admit_over_floor_max": report.target_ratio,
                "admit_over_floor": None if first is None else report.floor_ratio(first, "admit"),
                "certification_share_max": 0.05,
                "ledger_overspend": max((race.ledger_over for race in report.races), default=0.0),
                **{target.key: target.value for target in batched_targets(report)},
                "met": {target.key: target.met for target in batched_targets(report)},
            },
        }

    document = {
        "python": platform.python_version(),
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "module": tolsa_safety.__file__,
        "ledger": tolsa_ledger.__file__,
        "settings": asdict(settings),
        "load": {
            "budget": LOAD_BUDGET, "rate_limit": LOAD_RATE_LIMIT, "window_seconds": LOAD_WINDOW_SECONDS,
            "cost": LOAD_COST,
        },
        "race": {
            "budget": RACE_BUDGET, "costs": RACE_COSTS, "tool_seconds": RACE_TOOL_SECONDS,
            "unattended_ceiling": unattended_ceiling(),
        },
        "elapsed_seconds": elapsed,
        "stores": [store(report) for report in reports],
    }
    with open(path, "w", encoding="utf-8") as out:
        json.dump(without_nan(document), out, indent=2, allow_nan=False)
        out.write("\n")


def stop_on_sigterm(signum: int, frame: FrameType | None) -> None:
    raise SystemExit(128 + signum)  # so that the workers, the folder and the cluster go on the way out


def main() -> None:
    parser = argparse.ArgumentParser(
        description="Admissions per second and p50/p99 latency of the ledger under concurrent worker processes,"
        " beside a bare write transaction on the same store and the overspend of unlocked check-then-record.",
        epilog="See the head of bench/bench_ledger.py for what each row measures.",
    )
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run (some 30 s for both stores): 1 and 2 clients, the batched rows, short rows, one round")
    parser.add_argument("--backend", choices=("sqlite", "postgres", "all"), default="all",
                        help="which store (default all)")
    parser.add_argument("--seconds", type=float, help="counted seconds per timed row (default 2, --quick 0.3)")
    parser.add_argument("--warmup", type=float, help="uncounted seconds before them (default 0.5, --quick 0.1)")
    parser.add_argument("--rounds", type=int, help="overspend rounds per number of clients (default 3, --quick 1)")
    parser.add_argument("--durability", choices=("process-crash", "power-loss"), default="process-crash",
                        help="the SQLite ledger's durability, and the floor's (default process-crash)")
    parser.add_argument("--pg-url", metavar="URL",
                        help="a PostgreSQL database of the benchmark's own, instead of a throwaway cluster")
    parser.add_argument("--json", metavar="FILE", help="also write the results as JSON")
    parser.add_argument("--clients", metavar="N[,N...]", type=lambda text: tuple(int(n) for n in text.split(",")),
                        help="the numbers of worker processes of the process rows, for both stores"
                        " (e.g. 32 for the most processes on one account alone)")
    args = parser.parse_args()
    settings = Settings(
        seconds=args.seconds if args.seconds is not None else (0.3 if args.quick else 2.0),
        warmup=args.warmup if args.warmup is not None else (0.1 if args.quick else 0.5),
        rounds=args.rounds if args.rounds is not None else (1 if args.quick else 3),
        durability=args.durability,
        sqlite_clients=args.clients or (QUICK_CLIENTS if args.quick else SQLITE_CLIENTS),
        postgres_clients=args.clients or (QUICK_CLIENTS if args.quick else POSTGRES_CLIENTS),
    )
    if settings.seconds <= 0 or settings.warmup < 0 or settings.rounds < 1:
        parser.error("--seconds must be positive, --warmup not negative, --rounds at least 1")

    print(f"tolsa_safety from {tolsa_safety.__file__}; tolsa_ledger from {tolsa_ledger.__file__}")
    print(
        f"Python {platform.python_version()} on {platform.machine()}, {os.cpu_count()} cpus;"
        f" {settings.seconds:g} s per row after {settings.warmup:g} s of warm-up"
    )
    print()
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    began = time.monotonic()
    reports: list[StoreReport] = []
    workers = Workers()
    try:
        if args.backend in ("sqlite", "all"):
            reports.append(run_sqlite(workers, settings))
            print_report(reports[-1], settings)
        if args.backend in ("postgres", "all"):
            reports.append(run_postgres(workers, settings, args.pg_url))
            print_report(reports[-1], settings)
    except BenchFailure as failure:
        raise SystemExit(f"benchmark failed: {failure}") from None
    finally:
        workers.close()
    elapsed = time.monotonic() - began
    print(f"total {elapsed:.0f} s")
    if args.json:
        write_json(args.json, reports, settings, elapsed)


if __name__ == "__main__":
    main()
