"""Helpers of the ledger's tests: a settable clock, actions, and the replay of a chain."""

from __future__ import annotations

import json
import math
import sqlite3
from collections.abc import Callable, Iterator
from contextlib import closing, contextmanager
from os import PathLike
from typing import Any

import psycopg
from pg_cluster import run_sql

from tolsa_ledger import Ledger
from tolsa_ledger.chain import canonical_json, record_hash
from tolsa_safety import AgenticAdapter, CertifierConfig, SafetyCertifier, SimpleAction, StateDelta

START_NS = 1_750_000_000 * 1_000_000_000

type StoreSQL = Callable[..., list[tuple[Any, ...]]]


class Clock:
    """A clock that moves only when told to."""

    def __init__(self, now_ns: int = START_NS) -> None:
        self.now_ns = now_ns

    def __call__(self) -> int:
        return self.now_ns

    def advance(self, seconds: float = 0.0, *, ns: int = 0) -> None:
        self.now_ns += round(seconds * 1_000_000_000) + ns


def act(action_id: str = "act", /, **scores: float) -> SimpleAction:
    """An action whose deltas move the named scores from 1.0 to the given values."""
    return SimpleAction(action_id, "agent-1", [StateDelta(name, 1.0, value) for name, value in scores.items()])


def records(ledger: Ledger, account: str) -> list[dict[str, Any]]:
    """The records of the account's admissions as exported: each one's body, in chain order. The
    records of the account's limits ("opened", "limits") are left out. Every body the ledger
    writes is the canonical text of the object exported, so no line keeps its text apart."""
    lines = [json.loads(line) for line in ledger.export_lines()]
    assert not [r for r in lines if "body_text" in r], "a body that is not the canonical text of its object"
    return [
        r["body"] for r in lines
        if r["type"] == "record" and r["account"] == account and r["kind"] not in ("opened", "limits")
    ]


def store_runner(target: str | PathLike[str]) -> StoreSQL:
    """Runs SQL (qmark parameters) on the store at `target` behind the ledger's back, each
    statement committed on a connection of its own."""
    if str(target).startswith(("postgresql://", "postgres://")):
        url = str(target)
        return lambda sql, *params: run_sql(url, sql.replace("?", "%s"), params)

    def run(sql: str, *params: object) -> list[tuple[Any, ...]]:
        with closing(sqlite3.connect(target, autocommit=True)) as db:
            return db.execute(sql, params).fetchall()

    return run


# What version 3 added to the PostgreSQL schema, taken away again.
_PG_AS_VERSION_2 = """
DROP TRIGGER accounts_need_an_opening ON accounts;
DROP FUNCTION ledger_account_without_opening();
ALTER TABLE admissions DROP CONSTRAINT admissions_state_check, ADD CONSTRAINT admissions_state_check
    CHECK (state IN ('admitted', 'pending', 'refused', 'settled', 'released', 'expired', 'denied'));
ALTER TABLE events DROP CONSTRAINT events_kind_check, ADD CONSTRAINT events_kind_check
    CHECK (kind IN ('admitted', 'pending', 'refused', 'approved', 'denied', 'settled', 'released', 'expired'));
DROP INDEX admissions_request;
ALTER TABLE admissions DROP COLUMN request_id, DROP COLUMN request_digest, DROP COLUMN IF EXISTS tool_call;
UPDATE ledger_version SET version = 2;
"""


def as_schema_2(target: str | PathLike[str]) -> None:
    """Takes the ledger at `target` back to schema 2, as a ledger of that version left it: chains
    without the records of their accounts' limits (numbered, linked and hashed without them), and
    the store's layout and version of then."""
    run = store_runner(target)
    for (name,) in run("SELECT name FROM accounts"):
        chain = run("SELECT kind, body FROM events WHERE account = ? ORDER BY seq", name)
        run("DELETE FROM events WHERE account = ?", name)
        prev, seq = "", 0
        for kind, body in chain:
            if kind in ("opened", "limits"):
                continue
            seq += 1
            fields = json.loads(body) | {"seq": seq}
            text = canonical_json(fields)
            digest = record_hash(prev, text)
            run(
                "INSERT INTO events (account, seq, kind, admission_id, at_ns, body, prev_hash, hash)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                name, seq, kind, fields["admission"], fields["at_ns"], text, prev, digest,
            )
            prev = digest
        run("UPDATE accounts SET chain_length = ?, chain_head = ? WHERE name = ?", seq, prev, name)
    if str(target).startswith(("postgresql://", "postgres://")):
        run_sql(str(target), _PG_AS_VERSION_2)
        return
    run("DROP TRIGGER accounts_need_an_opening")
    run("DROP INDEX admissions_request")
    run("ALTER TABLE admissions DROP COLUMN request_id")
    run("ALTER TABLE admissions DROP COLUMN request_digest")
    if any(column[1] == "tool_call" for column in run("PRAGMA table_info(admissions)")):
        run("ALTER TABLE admissions DROP COLUMN tool_call")  # a file of version 4
    run("PRAGMA user_version = 2")
    run("UPDATE meta SET value = '2' WHERE key = 'schema_version'")


def upgrade_from_the_first_layout(target: str | PathLike[str], downgrade: Callable[[], object]) -> None:
    """Fills a ledger at `target` across a rate window, takes it back to the first layout (no
    window count kept with the accounts) with `downgrade`, and checks that opening it again
    upgrades it with the count its window really holds."""
    clock = Clock()
    with Ledger.connect(target, clock=clock) as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0)
        ledger.admit("team", act("a"), 1.0).settle(1.0)
        ledger.deny(ledger.admit("team", act("b", scope_score=0.2), 1.0).id, "bob")
        clock.advance(30.0)
        ledger.admit("team", act("c"), 1.0)
    downgrade()
    clock.advance(30.0)  # "a" leaves the window
    with Ledger.connect(target, clock=clock) as ledger:
        assert ledger.account("team").actions_in_window == 1
        ledger.admit("team", act("d"), 1.0)
        assert ledger.account("team").actions_in_window == 2
        assert replay(ledger, "team") == 4 and ledger.verify().ok


def replay(ledger: Ledger, account: str) -> int:
    """Re-certifies every decision of the account's chain, in chain order, against the accounts
    as the chain itself has them at that point (spent from its settlements, open reservations and
    counted actions from its events); returns how many decisions matched.

    Along the way, checks that money committed without a person (spent and the reservations of
    admitted actions) never exceeds the budget while no escalation was approved."""
    snap = ledger.account(account)
    window = round(snap.window_seconds * 1_000_000_000)
    spent = 0.0
    open_costs: dict[str, float] = {}  # admitted or pending
    admitted: dict[str, float] = {}
    counted: dict[str, int] = {}  # admission -> created_ns
    approvals = 0
    decisions = 0
    for body in records(ledger, account):
        kind, admission, cost = body["kind"], body["admission"], body["cost"]
        if kind in ("admitted", "pending", "refused"):
            adapter = AgenticAdapter(snap.budget_limit, snap.rate_limit)
            adapter.record_spend(math.fsum([spent, *open_costs.values(), cost]))
            for _ in range(sum(c > body["at_ns"] - window for c in counted.values()) + 1):
                adapter.record_action()
            action = body["action"]
            deltas = [StateDelta(*delta) for delta in action["deltas"]]
            certificate = SafetyCertifier(adapter, CertifierConfig(**body["config"])).certify(
                SimpleAction(action["action_id"], action["agent_id"], deltas)
            )
            stored = body["certificate"]
            assert (certificate.decision, certificate.zone, certificate.margins) == (
                stored["decision"], stored["zone"], stored["margins"]
            ), f"record {body['seq']} does not replay"
            decisions += 1
            if kind != "refused":
                open_costs[admission] = cost
                counted[admission] = body["at_ns"]
            if kind == "admitted":
                admitted[admission] = cost
        elif kind == "approved":
            approvals += 1
            admitted[admission] = cost
        elif kind in ("denied", "expired", "withdrawn"):
            del open_costs[admission], counted[admission]
        else:  # released or settled; a late settlement finds its reservation released already
            open_costs.pop(admission, None)
            admitted.pop(admission, None)
            if kind == "settled":
                spent += body["amount"]
        if approvals == 0:
            assert spent + math.fsum(admitted.values()) <= snap.budget_limit, f"overspent at record {body['seq']}"
    assert spent == ledger.account(account).spent
    return decisions


@contextmanager
def account_locked(target: str, account: str = "team") -> Iterator[None]:
    """Holds what an operation on `account` must lock, from a connection of its own: SQLite's
    write lock on the file, or the account's row on PostgreSQL."""
    if target.startswith("postgresql://"):
        with psycopg.connect(target) as conn:
            conn.execute("SELECT 1 FROM accounts WHERE name = %s FOR UPDATE", (account,))
            yield
        return
    with closing(sqlite3.connect(target, autocommit=True)) as db:
        db.execute("BEGIN IMMEDIATE")
        try:
            yield
        finally:
            db.execute("ROLLBACK")


def every_transition(ledger: Ledger) -> None:
    """Opens "ops" with one settled admission and gives "team" (opened with the ``ledger``
    fixture's limits) records of every common transition, seq 2 to 8: admitted and settled,
    admitted and released, pending and approved, refused."""
    ledger.open_account("ops", 10.0, 5.0, 60.0)
    ledger.admit("ops", act("o"), 1.0).settle(1.0)
    ledger.admit("team", act("a"), 10.0).settle(9.0)  # 2, 3 (1 is the opening)
    ledger.admit("team", act("b", scope_score=0.5), 10.0).release()  # 4, 5
    pending = ledger.admit("team", act("c", scope_score=0.2), 10.0)  # 6
    ledger.approve(pending.id, "alice")  # 7
    ledger.admit("team", act("d", reversibility_score=0.0), 1.0)  # 8, refused
