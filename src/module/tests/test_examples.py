"""The example programs run end to end and gate what they should."""

import json
import os
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples"


def run_script(name, *args):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def run_example(name, audit_flag, tmp_path):
    audit = tmp_path / "audit.jsonl"
    return run_script(name, audit_flag, str(audit)), audit


def test_sql_gate_passes_reads_holds_bulk_updates_and_blocks_destruction(tmp_path):
    out, audit = run_example("sql_gate.py", "--audit", tmp_path)
    rows = {line.split("  ")[-1].strip(): line.split()[1] for line in out.splitlines() if line[:3].strip().isdigit()}
    assert rows["SELECT id, status, total FROM orders WHERE customer = 7"] == "Certified"
    assert rows["UPDATE orders SET status = 'archived' WHERE status = 'shipped'"] == "EscalateToHuman"
    assert rows["DROP TABLE payments"] == "Blocked"
    assert rows["DELETE FROM sessions"] == "Blocked"
    records = [json.loads(line) for line in audit.read_text().splitlines()]
    assert len(records) == len(rows) == 10
    for record in records:
        assert record["certificate_id"] == "cert-" + record["deterministic_hash"][:32]
        assert record["outcome"] == ("ran" if record["decision"].startswith("Certified") else record["outcome"])
    assert "tables left: customers, orders, payments, sessions" in out


def test_agent_gate_runs_and_logs_every_certificate(tmp_path):
    out, audit = run_example("agent_gate.py", "--audit-log", tmp_path)
    assert "decisions:  Certified" in out
    assert audit.read_text().count('"certificate_id"') == 16


def test_typed_deltas_shows_what_a_misspelled_dimension_would_certify():
    out = run_script("typed_deltas.py")
    decisions = {line[:38].strip(): line[38:].split()[0] for line in out.splitlines()}
    assert decisions == {
        '{"reversibility_score": 0.05}': "Blocked",
        "Scores(scope 0.8, sensitivity 0.4)": "CertifiedWithWarning",
        '{"reversability_score": 0.05}': "Certified",
        '{"reversibility": 0.05}': "Certified",
    }
