"""The example programs run end to end and gate what they should."""

import json
import pathlib

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples"


@pytest.fixture
def run_example(run_interpreter):
    """Runs an example program with `args` and returns what it printed."""

    def run(name, *args):
        result = run_interpreter(str(EXAMPLES / name), *args)
        assert result.returncode == 0, result.stderr
        return result.stdout

    return run


def test_sql_gate_passes_reads_holds_bulk_updates_and_blocks_destruction(run_example, tmp_path):
    audit = tmp_path / "audit.jsonl"
    out = run_example("sql_gate.py", "--audit", str(audit))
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


def test_agent_gate_runs_and_logs_every_certificate(run_example, tmp_path):
    audit = tmp_path / "audit.jsonl"
    out = run_example("agent_gate.py", "--audit-log", str(audit))
    assert "decisions:  Certified" in out
    assert audit.read_text().count('"certificate_id"') == 16


def test_typed_deltas_shows_what_a_misspelled_dimension_would_certify(run_example):
    out = run_example("typed_deltas.py")
    decisions = {line[:38].strip(): line[38:].split()[0] for line in out.splitlines()}
    assert decisions == {
        '{"reversibility_score": 0.05}': "Blocked",
        "Scores(scope 0.8, sensitivity 0.4)": "CertifiedWithWarning",
        '{"reversability_score": 0.05}': "Certified",
        '{"reversibility": 0.05}': "Certified",
    }
