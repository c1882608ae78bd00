"""Export lines: each record's body as a JSON object whose canonical JSON is the exact text that
was hashed, so that a reader of an export can check every link without the store."""

from __future__ import annotations

import io
import json
from typing import Any

import pytest
from ledger_testing import Clock, StoreSQL, act

from tolsa_ledger import Ledger, ToolCall
from tolsa_ledger.chain import canonical_json, record_hash
from tolsa_ledger.cli import main
from tolsa_safety import SimpleAction, StateDelta

ODD = "tëam\n\x1b[31m\u202e\\"  # a line feed, an escape code, a bidirectional override, a backslash
REASON = 'why\n"quoted" \\ \u2028 \U0001f600 \x7f'
SHA = "0123456789abcdef" * 4
EVERY_KIND = {
    "opened", "limits", "closed", "admitted", "pending", "refused", "approved", "denied", "settled", "released",
    "expired", "withdrawn",
}


def escalated(name: str) -> SimpleAction:
    return act(name, scope_score=0.2)


def fill_with_every_kind_of_record(ledger: Ledger, clock: Clock) -> dict[str, str]:
    """Every kind of record, with odd names, reasons and numbers; the ids of a few admissions."""
    ledger.open_account(ODD, 100.0, 10.0, 60.0)
    ledger.open_account("tiny", 5e-324, 1e9, 1e-6, budget_period="day")
    call = ToolCall("files\n", "re\x1bad\u202e", SHA)
    first = ledger.admit(ODD, SimpleAction("act\t1", "agënt\x1b", []), 0.1 + 0.2, tool_call=call, request_id="réq\u2028")
    first.settle(5e-324)
    ledger.admit(ODD, act("zero"), -0.0).settle(-0.0)
    ledger.admit(ODD, SimpleAction("rm", "agent-2", [StateDelta("scope_score", 1.0, -0.0)]), 1e-300)  # refused
    approved = ledger.admit(ODD, escalated("approve-me"), 2.5)
    ledger.approve(approved.id, "alice\n", REASON)
    ledger.admission(approved.id).release()
    ledger.deny(ledger.admit(ODD, escalated("deny-me"), 1.0).id, "bob", "no\ttab")
    ledger.admit(ODD, escalated("withdraw-me"), 1.0).release()
    late = ledger.admit(ODD, act("slow"), 1.5, lease_seconds=1.0)
    waiting = ledger.admit(ODD, escalated("nobody-looks"), 1.0, lease_seconds=1.0)
    clock.advance(2.0)
    late.settle(1.25)  # after its lease: charged, and recorded as late
    ledger.expire_leases(ODD)
    ledger.set_limits(ODD, budget_limit=1e300, rate_limit=3.0, by="carol\u202e", reason=REASON)
    ledger.close_account(ODD, by="dave", reason="¿por qué?\r\n")
    return {"settled": first.id, "approved": approved.id, "late": late.id, "expired": waiting.id}


def exported(ledger: Ledger) -> list[dict[str, Any]]:
    return [json.loads(line) for line in ledger.export_lines()]


def test_every_body_is_the_canonical_json_of_its_exported_object(
    ledger_target: str, store_sql: StoreSQL, clock: Clock
) -> None:
    with Ledger.connect(ledger_target, clock=clock, lease_seconds=30.0) as ledger:
        ids = fill_with_every_kind_of_record(ledger, clock)
        lines = exported(ledger)
        assert ledger.verify().ok
    stored = {
        (account, seq): (kind, body, prev, digest)
        for account, seq, kind, body, prev, digest in store_sql("SELECT account, seq, kind, body, prev_hash, hash FROM events")
    }
    # What the ledger writes reads back as the same text: nothing is lost by exporting objects.
    assert {kind for kind, *_ in stored.values()} == EVERY_KIND
    for kind, body, _, _ in stored.values():
        assert canonical_json(json.loads(body)) == body, kind
    texts = "".join(body for _, body, _, _ in stored.values())
    assert all(part in texts for part in ('"amount":-0.0', '"cost":-0.0', "5e-324", "1e+300", "1e-300", "\\u001b", "\u202e"))

    records = [line for line in lines if line["type"] == "record"]
    assert len(records) == len(stored)
    for line in records:
        kind, body, prev, digest = stored[(line["account"], line["seq"])]
        assert isinstance(line["body"], dict) and "body_text" not in line
        # A reader recomputes the hashed text from the object, and the chain from the texts.
        assert canonical_json(line["body"]) == body
        assert (line["kind"], line["prev_hash"], line["hash"]) == (kind, prev, digest)
        assert record_hash(line["prev_hash"], canonical_json(line["body"])) == line["hash"]
    settled = [r["body"] for r in records if r["admission"] == ids["late"] and r["kind"] == "settled"]
    assert [(b["amount"], b["late"]) for b in settled] == [(1.25, True)]
    assert [r["kind"] for r in records if r["admission"] == ids["expired"]] == ["pending", "expired"]


@pytest.mark.parametrize(
    ("text", "reads_as_object"),
    [
        ('{"kind": "settled", "seq": 3}', True),  # spaces: the same object, another text
        ('{"seq":3,"kind":"settled"}', True),  # keys out of order
        ('{"a":1,"a":2}', True),  # a key twice: the object keeps one
        ("[1,2]", False),
        ("{broken", False),
        ('{"x":NaN}', False),
        ('{"x":1e400}', False),
        ("[" * 100_000, False),
    ],
    ids=["spaces", "key order", "repeated key", "an array", "not JSON", "NaN", "out of range", "nested too deep"],
)
def test_a_body_stored_in_another_form_keeps_its_text(
    ledger: Ledger, ledger_target: str, store_sql: StoreSQL, capsys: pytest.CaptureFixture[str], text: str,
    reads_as_object: bool,
) -> None:
    admission = ledger.admit("team", act("a"), 1.0)
    admission.settle(1.0)
    (seq,) = [r["seq"] for r in exported(ledger) if r["type"] == "record" and r["kind"] == "settled"]
    store_sql("UPDATE events SET body = ? WHERE seq = ?", text, seq)
    (line,) = [r for r in exported(ledger) if r["type"] == "record" and r["seq"] == seq]
    # The text to hash is still in the export, and nothing else passes for it.
    assert line["body_text"] == text
    assert isinstance(line["body"], dict) if reads_as_object else line["body"] is None
    if reads_as_object:
        assert canonical_json(line["body"]) != text
    # The command line still shows the admission and exports every line; verify names the record.
    out = io.StringIO()
    assert main([ledger_target, "show", admission.id], stdout=out) == 0
    assert "its stored text is not the canonical form of its fields" in out.getvalue().splitlines()[-1]
    out = io.StringIO()
    assert main([ledger_target, "export"], stdout=out) == 0
    assert [json.loads(x) for x in out.getvalue().splitlines()] == exported(ledger)
    out = io.StringIO()
    assert main([ledger_target, "verify"], stdout=out) == 1 and f"record {seq}" in out.getvalue()
    capsys.readouterr()
