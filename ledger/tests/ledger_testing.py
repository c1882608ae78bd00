"""Helpers of the ledger's tests: a settable clock, actions, and the replay of a chain."""

from __future__ import annotations

import json
import math
from collections.abc import Callable
from os import PathLike
from typing import Any

from tolsa_ledger import Ledger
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
    """The account's chain as exported: each record's body, parsed, in chain order."""
    lines = (json.loads(line) for line in ledger.export_lines())
    return [json.loads(r["body"]) for r in lines if r["type"] == "record" and r["account"] == account]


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
        elif kind in ("denied", "expired"):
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
