"""The audit chain: certificate identities recomputed without the module, tampering found and
named, heads kept outside the ledger, and writes that fail midway leaving nothing behind."""

from __future__ import annotations

import json
import math
from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st
from ledger_testing import Clock, StoreSQL, act, every_transition, records

from tolsa_ledger import Ledger, StoreError, StoredCertificate
from tolsa_ledger.chain import (
    JSONValue,
    action_fields,
    action_json,
    canonical_json,
    certificate_fields,
    certificate_json,
    config_fields,
    config_json,
    event_body,
)
from tolsa_safety import AgenticAdapter, CertifierConfig, SafetyCertificate, SafetyCertifier, SimpleAction, StateDelta


def stored(cert: SafetyCertificate | StoredCertificate, **changes: Any) -> StoredCertificate:
    """The certificate's stored fields, some of them changed."""
    fields = {name: getattr(cert, name) for name in StoredCertificate.__dataclass_fields__}
    return StoredCertificate(**(fields | changes))


@pytest.mark.parametrize(
    ("margin", "written"),
    [
        (0.75, "7.5000000000000000e-1"),
        (0.9, "9.0000000000000002e-1"),
        (1.0, "1.0000000000000000e0"),
        (0.1, "1.0000000000000001e-1"),
        (0.3, "2.9999999999999999e-1"),
        (0.0, "0.0000000000000000e0"),
        (-0.0, "-0.0000000000000000e0"),
        (0.00001, "1.0000000000000001e-5"),
        (1e300, "1.0000000000000001e300"),
        (5e-324, "4.9406564584124654e-324"),
        (float("nan"), "NaN"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
    ],
)
def test_margins_are_written_with_17_significant_digits(margin: float, written: str) -> None:
    cert = StoredCertificate("", "a", "b", "2025-06-01T12:00:00+00:00", {"m": margin}, "Certified", "Safe", None, None, "")
    assert cert.canonical_string().split("|")[3] == f"channel:m:{written}"


def test_a_known_certificate_identity_is_recomputed() -> None:
    cert = StoredCertificate(
        certificate_id="cert-9053a1bf5ed96b623e3c6e1d619a5bbc",
        action_id="act-1",
        agent_id="agent-1",
        decided_at="2025-06-01T12:00:00.123456+00:00",
        margins={"scope": 1.0, "rate_limit": 0.9, "budget": 0.75},
        decision="Certified",
        zone="Safe",
        binding_constraint="budget",
        drift_budget=0.15,
        deterministic_hash="9053a1bf5ed96b623e3c6e1d619a5bbcaccce68da90129ccc675e4308751d48c",
    )
    assert cert.identity_holds()
    assert not stored(cert, zone="Caution").identity_holds()


@pytest.mark.parametrize(
    ("spent", "deltas"),
    [
        (0.0, []),
        (33.3, [("scope_score", 0.45)]),  # a warning naming the channel
        (95.0, [("sensitivity_score", 1 / 3)]),  # an escalation with a quoted reason
        (10.0, [("reversibility_score", -0.0)]),  # a margin of negative zero
        (10.0, [("scope_score", 0.01), ("scope_score", 0.02)]),  # blocked
    ],
)
def test_the_module_and_the_ledger_agree_on_every_certificate_identity(
    spent: float, deltas: list[tuple[str, float]]
) -> None:
    adapter = AgenticAdapter(100.0, 10.0)
    adapter.record_spend(spent)
    action = SimpleAction("act|1:x", "agent \"q\"", [StateDelta(d, 1.0, v) for d, v in deltas])
    cert = SafetyCertifier(adapter).certify(action)
    assert stored(cert).recomputed_hash() == cert.deterministic_hash
    assert stored(cert).identity_holds()
    assert not stored(cert, decided_at=cert.decided_at.replace("+00:00", "1+00:00")).identity_holds()


_texts = st.text(max_size=12)
_numbers = st.floats() | st.sampled_from([0.0, -0.0, 0.1, 1e300, 5e-324, math.inf, math.nan])
_certificates = st.builds(
    StoredCertificate,
    certificate_id=_texts,
    action_id=_texts,
    agent_id=_texts,
    decided_at=_texts,
    margins=st.dictionaries(_texts, _numbers, max_size=6),
    decision=_texts,
    zone=st.sampled_from(["Safe", "Caution", "Danger"]),
    binding_constraint=st.none() | _texts,
    drift_budget=st.none() | _numbers,
    deterministic_hash=_texts,
)
_actions = st.builds(
    SimpleAction, _texts, _texts, st.lists(st.builds(StateDelta, _texts, _numbers, _numbers), max_size=4)
)
_configs = st.builds(CertifierConfig, _numbers, _numbers, _numbers, _numbers)


def _same_text_or_both_refuse(written: Callable[[], str], canonical: Callable[[], str]) -> str | None:
    """The text both write, or None when both refuse it (a number that is not finite)."""
    try:
        expected = canonical()
    except ValueError:
        with pytest.raises(ValueError):
            written()
        return None
    assert written() == expected
    return expected


@given(
    certificate=_certificates,
    action=_actions,
    config=_configs,
    kind=_texts,
    account=_texts,
    ints=st.tuples(*[st.integers(-(2**63), 2**63 - 1)] * 4),
    cost=_numbers,
    amount=st.none() | _numbers,
    actor=st.none() | _texts,
    reason=st.none() | _texts,
    late=st.booleans(),
    decision=st.booleans(),
)
def test_records_are_written_as_canonical_json(
    certificate: StoredCertificate,
    action: SimpleAction,
    config: CertifierConfig,
    kind: str,
    account: str,
    ints: tuple[int, int, int, int],
    cost: float,
    amount: float | None,
    actor: str | None,
    reason: str | None,
    late: bool,
    decision: bool,
) -> None:
    """The texts written straight from the fields are those ``canonical_json`` makes of them."""
    certificate_text = _same_text_or_both_refuse(
        lambda: certificate_json(certificate), lambda: canonical_json(certificate_fields(certificate))
    )
    action_text = _same_text_or_both_refuse(lambda: action_json(action), lambda: canonical_json(action_fields(action)))
    config_text = _same_text_or_both_refuse(lambda: config_json(config), lambda: canonical_json(config_fields(config)))
    if certificate_text is None or (decision and (action_text is None or config_text is None)):
        return
    seq, at_ns, created_ns, lease_until_ns = ints
    fields: dict[str, JSONValue] = {
        "kind": kind, "account": account, "seq": seq, "admission": "adm-1", "at_ns": at_ns, "cost": cost,
        "created_ns": created_ns, "lease_until_ns": lease_until_ns, "certificate": json.loads(certificate_text),
        "actor": actor, "amount": amount, "late": late, "reason": reason,
    }
    texts: dict[str, str] = {}
    if decision:
        assert action_text is not None and config_text is not None
        fields |= {"action": json.loads(action_text), "config": json.loads(config_text)}
        texts = {"action": action_text, "config": config_text}
    _same_text_or_both_refuse(
        lambda: event_body(
            kind=kind, account=account, seq=seq, admission="adm-1", at_ns=at_ns, cost=cost, created_ns=created_ns,
            lease_until_ns=lease_until_ns, certificate=certificate_text, actor=actor, amount=amount, late=late,
            reason=reason, **texts,
        ),
        lambda: canonical_json(fields),
    )


def _set_body(store_sql: StoreSQL, seq: int, change: Callable[[dict[str, Any]], None]) -> None:
    [(body,)] = store_sql("SELECT body FROM events WHERE account = 'team' AND seq = ?", seq)
    fields = json.loads(body)
    change(fields)
    store_sql("UPDATE events SET body = ? WHERE account = 'team' AND seq = ?", json.dumps(fields), seq)


def _swap(store_sql: StoreSQL, a: int, b: int) -> None:
    store_sql("UPDATE events SET seq = -1 WHERE account = 'team' AND seq = ?", a)
    store_sql("UPDATE events SET seq = ? WHERE account = 'team' AND seq = ?", a, b)
    store_sql("UPDATE events SET seq = ? WHERE account = 'team' AND seq = -1", b)


def _edit_margin(fields: dict[str, Any]) -> None:
    fields["certificate"]["margins"]["budget"] = 0.99


TAMPERING: list[tuple[str, Callable[[StoreSQL], object], int | None, str]] = [
    ("a margin edited", lambda sql: _set_body(sql, 4, _edit_margin), 4, "certificate's hash"),
    ("an amount edited", lambda sql: _set_body(sql, 3, lambda f: f.update(amount=1.0)), 3, "hash is not that of its content"),
    ("a record deleted", lambda sql: sql("DELETE FROM events WHERE account = 'team' AND seq = 5"), 5, "missing"),
    ("two records swapped", lambda sql: _swap(sql, 4, 5), 4, "seq differs"),
    ("the tail cut off", lambda sql: sql("DELETE FROM events WHERE account = 'team' AND seq > 6"), 7, "missing"),
    ("spent edited", lambda sql: sql("UPDATE accounts SET spent = 0 WHERE name = 'team'"), None, "settlements"),
]


@pytest.fixture
def chained(ledger: Ledger, clock: Clock) -> Ledger:
    """Two accounts; "team" has a chain of its opening and seven records of every common kind."""
    every_transition(ledger)
    assert [r["kind"] for r in records(ledger, "team")] == [
        "admitted", "settled", "admitted", "released", "pending", "approved", "refused"
    ]
    return ledger


@pytest.mark.parametrize(("tamper", "seq", "reason"), [t[1:] for t in TAMPERING], ids=[t[0] for t in TAMPERING])
def test_verify_names_the_first_tampered_record(
    chained: Ledger, store_sql: StoreSQL, tamper: Callable[[StoreSQL], object], seq: int | None, reason: str
) -> None:
    assert chained.verify().ok and chained.verify().records_checked == 11
    tamper(store_sql)
    report = chained.verify()
    assert not report.ok
    assert report.failure is not None
    assert (report.failure.account, report.failure.seq) == ("team", seq)
    assert reason in report.failure.reason


def test_a_chain_rewritten_consistently_is_caught_by_a_head_kept_elsewhere(chained: Ledger, store_sql: StoreSQL) -> None:
    kept = chained.heads()
    [(head,)] = store_sql("SELECT hash FROM events WHERE account = 'team' AND seq = 5")
    store_sql("DELETE FROM events WHERE account = 'team' AND seq > 5")
    store_sql("UPDATE accounts SET chain_length = 5, chain_head = ? WHERE name = 'team'", head)
    store_sql("DELETE FROM admissions WHERE account = 'team' AND id NOT IN (SELECT admission_id FROM events)")
    assert chained.verify().ok  # consistent in itself: only the kept head shows the cut
    report = chained.verify(kept)
    assert report.failure is not None and (report.failure.account, report.failure.seq) == ("team", 6)


def test_a_stored_certificate_that_is_not_one_json_object_is_not_carried_into_a_record(
    ledger: Ledger, store_sql: StoreSQL
) -> None:
    admission = ledger.admit("team", act(), 10.0)
    before = (list(ledger.export_lines()), ledger.accounts())
    injected = '{"zone": "Safe"}, "amount": 0.0, "x": {"y": 1}'  # would add fields to the settlement's body
    store_sql("UPDATE admissions SET certificate = ? WHERE id = ?", injected, admission.id)
    with pytest.raises(StoreError, match="not a JSON object"):
        admission.settle(6.0)
    assert (list(ledger.export_lines()), ledger.accounts()) == before


@pytest.mark.parametrize(
    "failing",
    [
        "BEFORE INSERT ON events",  # the last write, after the account and the admission's row were changed
        "BEFORE UPDATE ON accounts",  # the first write of the transaction
    ],
)
def test_a_write_that_fails_midway_leaves_nothing_behind(
    ledger: Ledger, ledger_target: str, store_sql: StoreSQL, failing: str
) -> None:
    if ledger_target.startswith(("postgresql:", "postgres:")):
        pytest.skip("SQLite only: the fault is injected with an SQLite trigger")
    admission = ledger.admit("team", act(), 10.0)
    before = (list(ledger.export_lines()), ledger.accounts())
    store_sql(f"CREATE TRIGGER fault {failing} BEGIN SELECT RAISE(ABORT, 'disk gone'); END")
    with pytest.raises(StoreError, match="disk gone"):
        admission.settle(6.0)
    assert (list(ledger.export_lines()), ledger.accounts()) == before
    assert ledger.admission(admission.id).state == "admitted"
    store_sql("DROP TRIGGER fault")
    admission.settle(6.0)
    assert ledger.account("team").spent == 6.0 and ledger.verify().ok
