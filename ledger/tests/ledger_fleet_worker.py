"""Worker processes of the fleet tests (a module of its own so that spawned processes import it)."""

from __future__ import annotations

import os
import random
import time
from multiprocessing.synchronize import Event

from tolsa_ledger import Ledger
from tolsa_safety import SimpleAction, StateDelta


def admit_settle_release(target: str, account: str, seed: int, admissions: int, lease_seconds: float, die_at: int) -> None:
    """Admits with random costs and scores; settles, releases, settles late or abandons what it
    was admitted; at admission `die_at` it dies on the spot, holding what it holds."""
    rng = random.Random(seed)
    with Ledger.connect(target, lease_seconds=lease_seconds) as ledger:
        for i in range(admissions):
            if i == die_at:
                os._exit(0)
            deltas = [StateDelta("scope_score", 1.0, rng.choice([0.9, 0.5, 0.25, 0.05]))] if rng.random() < 0.2 else []
            action = SimpleAction(f"w{seed}-{i}", f"worker-{seed}", deltas)
            admission = ledger.admit(account, action, round(rng.uniform(0.0, 4.0), 3))
            if admission.state != "admitted":
                continue
            roll = rng.random()
            if roll < 0.55:
                admission.settle(admission.cost * rng.random())
            elif roll < 0.8:
                admission.release()
            elif roll < 0.83:
                time.sleep(lease_seconds * 1.2)
                admission.settle(admission.cost)  # after its lease: charged, recorded as late
            # otherwise abandoned: its lease releases it


def admit_until_killed(target: str, account: str, started: Event) -> None:
    """Admits and holds reservations without end, telling `started` once it holds a few."""
    with Ledger.connect(target, lease_seconds=60.0) as ledger:
        for i in range(1_000_000):
            ledger.admit(account, SimpleAction(f"k-{i}", "doomed"), 1.0)
            if i == 5:
                started.set()
