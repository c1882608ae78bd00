"""Many worker processes on one account: no overspend, a chain that replays exactly, leases that
recover what killed workers held."""

from __future__ import annotations

import multiprocessing
import os
import signal
import threading
import time

from ledger_fleet_worker import admit_settle_release, admit_until_killed
from ledger_testing import act, records, replay

from tolsa_ledger import Ledger

WORKERS = 8
ADMISSIONS = 250
LEASE_SECONDS = 0.3
DYING = {2: 120, 5: 200}  # worker -> the admission at which it dies


def later(seconds: float) -> int:
    return time.time_ns() + round(seconds * 1_000_000_000)


def test_eight_workers_never_overspend_and_their_chain_replays_exactly(ledger_target: str) -> None:
    with Ledger.connect(ledger_target) as ledger:
        ledger.open_account("fleet", 600.0, 1000.0, 1.0)
    spawn = multiprocessing.get_context("spawn")
    workers = [
        spawn.Process(
            target=admit_settle_release,
            args=(ledger_target, "fleet", seed, ADMISSIONS, LEASE_SECONDS, DYING.get(seed, ADMISSIONS)),
        )
        for seed in range(WORKERS)
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=120)
        assert worker.exitcode == 0
    # A clock an hour ahead: every lease has passed.
    with Ledger.connect(ledger_target, clock=lambda: later(3600)) as ledger:
        ledger.expire_leases()
        snap = ledger.account("fleet")
        assert snap.reserved == 0.0 and snap.pending == 0
        assert snap.spent <= snap.budget_limit
        made = sum(DYING.get(seed, ADMISSIONS) for seed in range(WORKERS))
        assert replay(ledger, "fleet") == made  # every admission is in the chain and replays exactly
        report = ledger.verify()
        assert report.ok, report
        chain = records(ledger, "fleet")
        assert {r["kind"] for r in chain} >= {"admitted", "pending", "refused", "settled", "released", "expired"}
        assert any(r["late"] for r in chain)


def test_threads_of_one_process_each_with_its_own_ledger_replay_exactly(ledger_target: str) -> None:
    """Certification keeps adapters from one admission to the next, process-wide; threads whose
    admissions interleave, on a window short enough that the count goes up and down, must each be
    certified against their own account as it stood."""
    with Ledger.connect(ledger_target) as ledger:
        ledger.open_account("threads", 1e9, 1e9, 0.02)
        ledger.open_account("others", 1e9, 1e9, 0.02)  # the same limits: the same kept adapters

    def run(account: str) -> None:
        with Ledger.connect(ledger_target) as own:
            for number in range(60):
                own.admit(account, act(f"{account}-{number}"), 1.0).settle(1.0)

    threads = [threading.Thread(target=run, args=(account,)) for account in ["threads", "others"] * 2]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    with Ledger.connect(ledger_target) as ledger:
        assert replay(ledger, "threads") == replay(ledger, "others") == 120
        assert ledger.verify().ok


def test_a_worker_killed_while_holding_reservations_loses_nothing(ledger_target: str) -> None:
    with Ledger.connect(ledger_target) as ledger:
        ledger.open_account("fleet", 1e9, 1e9, 3600.0)
    spawn = multiprocessing.get_context("spawn")
    started = spawn.Event()
    worker = spawn.Process(target=admit_until_killed, args=(ledger_target, "fleet", started))
    worker.start()
    assert started.wait(timeout=60)
    time.sleep(0.05)  # let it reach the middle of some transaction
    assert worker.pid is not None
    os.kill(worker.pid, signal.SIGKILL)
    worker.join()
    with Ledger.connect(ledger_target) as ledger:
        held = ledger.account("fleet")
        admitted = [r["admission"] for r in records(ledger, "fleet") if r["kind"] == "admitted"]
        assert held.reserved == len(admitted) and held.chain_length == len(admitted) + 1 >= 7  # and the opening
        assert ledger.verify().ok
    with Ledger.connect(ledger_target, clock=lambda: later(61)) as ledger:
        assert ledger.expire_leases("fleet") == len(admitted)
        assert ledger.account("fleet").reserved == 0.0
        released = [r for r in records(ledger, "fleet") if r["kind"] == "released"]
        assert [r["admission"] for r in released] == admitted
        assert {r["reason"] for r in released} == {"lease expired"}
        assert replay(ledger, "fleet") == len(admitted) and ledger.verify().ok
