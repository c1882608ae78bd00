"""The fleet demo (examples/fleet.py) end to end: its agent processes share one account without
overspending, the reviewer approves one escalation and denies another, and the chain it leaves
verifies and replays decision for decision."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from ledger_testing import records, replay

from tolsa_ledger import Ledger

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "fleet.py"


def run_fleet(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *args],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
    )


def test_the_fleet_shares_one_budget_and_leaves_a_chain_that_verifies_and_replays(tmp_path: Path) -> None:
    target = tmp_path / "fleet.db"
    result = run_fleet("--ledger", str(target))
    assert result.returncode == 0, result.stdout + result.stderr
    with Ledger.connect(target, create=False) as ledger:
        (account,) = ledger.accounts()
        assert account.spent <= account.budget_limit
        assert (account.reserved, account.pending) == (0.0, 0)
        report = ledger.verify()
        assert report.ok, report
        chain = records(ledger, account.name)
        decisions = [r for r in chain if r["kind"] in ("admitted", "pending", "refused")]
        assert replay(ledger, account.name) == len(decisions)

    def decided(kind: str) -> list[dict[str, object]]:
        """The decisions of the admissions that have a `kind` record."""
        ids = [r["admission"] for r in chain if r["kind"] == kind]
        return [r["certificate"] for i in ids for r in decisions if r["admission"] == i]

    assert [r["actor"] for r in chain if r["kind"] in ("approved", "denied")].count("alice@ops") == 2
    (approved,) = decided("approved")
    assert approved["binding_constraint"] == "budget"
    assert str(approved["decision"]).startswith('EscalateToHuman { reason: "Regime change detected')
    (denied,) = decided("denied")
    assert denied["binding_constraint"] == "reversibility"
    (refused,) = decided("refused")
    assert refused["binding_constraint"] == "scope"
    # Everything that ran was settled, the approved escalation included.
    assert len(decided("settled")) == len(decided("admitted")) + 1
    # What the demo prints is what the ledger holds.
    assert f"verify(): ok=True, {report.records_checked} records checked" in result.stdout
    assert f"{account.spent:.2f}" in result.stdout.split("status\n", 1)[1]


def test_an_existing_ledger_file_is_refused_and_left_alone(tmp_path: Path) -> None:
    target = tmp_path / "fleet.db"
    target.write_bytes(b"someone else's file")
    result = run_fleet("--ledger", str(target))
    assert result.returncode == 2
    assert "exists already" in result.stderr
    assert target.read_bytes() == b"someone else's file"
