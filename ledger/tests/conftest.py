"""Fixtures shared by the ledger's tests: every test reaches the ledger through
``Ledger.connect(target)``, so the same tests run on every backend named in ``ledger_target``."""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from tolsa_ledger import Ledger
from ledger_testing import Clock, StoreSQL, store_runner
# Fixtures: a throwaway PostgreSQL cluster, and a ledger target on each store.
from pg_cluster import ledger_target, pg_cluster, pg_url  # noqa: F401


@pytest.fixture
def store_sql(ledger_target: str) -> StoreSQL:
    """Runs SQL (qmark parameters) on the store behind the ledger's back, as someone with write
    access to it could: the tamper and fault-injection tests use it, nothing else."""
    return store_runner(ledger_target)


@pytest.fixture
def clock() -> Clock:
    return Clock()


@pytest.fixture
def ledger(ledger_target: str, clock: Clock) -> Iterator[Ledger]:
    """A ledger on the test clock with one account "team": budget 100, 10 actions per minute."""
    with Ledger.connect(ledger_target, clock=clock, lease_seconds=30.0) as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0)
        yield ledger
