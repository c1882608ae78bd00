"""Verification replays every chain: the limits recorded in it, each admission's legal states,
each decision certified again, and the account's row as the replay leaves it. Tampering that
keeps every hash and link intact (records re-hashed with the package's own functions) is found
and named; so are edits of the store's rows that the chains do not back."""

from __future__ import annotations

import json
import sqlite3
import threading
from collections.abc import Callable
from dataclasses import replace
from typing import Any

import psycopg
import pytest
from ledger_testing import Clock, StoreSQL, act, as_schema_2, every_transition, records, store_runner

from tolsa_ledger import Ledger
from tolsa_ledger.backend import SCHEMA_VERSION
from tolsa_ledger.chain import canonical_json, certificate_fields, record_hash, stored_certificate

type Tamper = Callable[[StoreSQL], object]


def body_of(sql: StoreSQL, account: str, seq: int) -> dict[str, Any]:
    [(body,)] = sql("SELECT body FROM events WHERE account = ? AND seq = ?", account, seq)
    fields: dict[str, Any] = json.loads(body)
    return fields


def rewrite(sql: StoreSQL, account: str, seq: int, change: Callable[[dict[str, Any]], None]) -> None:
    """Changes a record's body (written as the ledger writes bodies) and its kind column to match;
    its hash is left as it was."""
    fields = body_of(sql, account, seq)
    change(fields)
    sql(
        "UPDATE events SET body = ?, kind = ?, at_ns = ? WHERE account = ? AND seq = ?",
        canonical_json(fields), fields["kind"], fields["at_ns"], account, seq,
    )


def rehash(sql: StoreSQL, account: str, first: int, last: int | None = None) -> None:
    """Links and hashes the records from `first` (to `last`, or to the head, which the account's
    row then names) as the ledger does, so that only the replay can tell what was changed."""
    [(prev,)] = sql("SELECT prev_hash FROM events WHERE account = ? AND seq = ?", account, first)
    chain = sql("SELECT seq, body FROM events WHERE account = ? AND seq >= ? ORDER BY seq", account, first)
    for seq, body in chain:
        if last is not None and seq > last:
            break
        digest = record_hash(prev, body)
        sql("UPDATE events SET prev_hash = ?, hash = ? WHERE account = ? AND seq = ?", prev, digest, account, seq)
        prev = digest
    if last is None:
        sql("UPDATE accounts SET chain_head = ? WHERE name = ?", prev, account)


def forged_decision(fields: dict[str, Any], decision: str) -> None:
    """Gives a record's certificate another decision, with the hash and id of the new content."""
    certificate = replace(stored_certificate(fields["certificate"]), decision=decision)
    digest = certificate.recomputed_hash()
    fields["certificate"] = certificate_fields(
        replace(certificate, deterministic_hash=digest, certificate_id=f"cert-{digest[:32]}")
    )


def verified(ledger: Ledger, **heads: Any) -> tuple[str, int | None, str]:
    report = ledger.verify(**heads)
    assert not report.ok and report.failure is not None, "verify passed"
    return report.failure.account, report.failure.seq, report.failure.reason


# -- the two attacks that passed before every chain was replayed ---------------------------------


@pytest.mark.parametrize("spend", [True, False], ids=["then spent", "nothing spent since"])
def test_a_budget_limit_raised_in_the_store_is_found(
    ledger_target: str, clock: Clock, store_sql: StoreSQL, spend: bool
) -> None:
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        ledger.open_account("small", 10.0, 10.0, 60.0)
        store_sql("UPDATE accounts SET budget_limit = 1000.0 WHERE name = 'small'")
        if spend:
            for name in "abcde":
                ledger.admit("small", act(name), 10.0).settle(10.0)
            assert ledger.account("small").spent == 50.0  # the ledger went by the row
            # The first decision certified against the budget of the chain's opening record.
            account, seq, reason = verified(ledger)
            assert (account, seq) == ("small", 2)
            assert "does not replay" in reason and "certifies" in reason
        else:
            account, seq, reason = verified(ledger)
            assert (account, seq) == ("small", None)
            assert "limits (1000.0, 10.0, 60.0) are not those of the chain's last" in reason


def test_an_escalation_flipped_to_admitted_in_the_store_cannot_be_settled_unseen(
    ledger: Ledger, store_sql: StoreSQL
) -> None:
    held = ledger.admit("team", act("x", scope_score=0.2), 10.0)
    assert held.state == "pending"
    store_sql("UPDATE admissions SET state = 'admitted' WHERE id = ?", held.id)
    held.settle(10.0)  # the ledger goes by the row
    assert [r["kind"] for r in records(ledger, "team")] == ["pending", "settled"]
    account, seq, reason = verified(ledger)
    assert (account, seq) == ("team", 3)
    assert f"a settled record of admission {held.id}, which is pending" in reason


# -- tampering that keeps the hashes, or the rows, consistent -------------------------------------


@pytest.fixture
def chained(ledger: Ledger) -> Ledger:
    """Two accounts; "team" has the records of every transition of an admission."""
    every_transition(ledger)  # 1 to 8
    ledger.admit("team", act("e", scope_score=0.2), 10.0).release()  # 9, 10
    ledger.admit("team", act("f"), 10.0).settle(6.0)  # 11, 12
    assert [r["kind"] for r in records(ledger, "team")] == [
        "admitted", "settled", "admitted", "released", "pending", "approved", "refused", "pending", "withdrawn",
        "admitted", "settled",
    ]
    assert ledger.verify().ok
    return ledger


def rehashed(seq: int, change: Callable[[dict[str, Any]], None]) -> Tamper:
    """Edits a record of "team" and re-hashes its chain from there to the head."""

    def tamper(sql: StoreSQL) -> None:
        rewrite(sql, "team", seq, change)
        rehash(sql, "team", seq)

    return tamper


def relabelled_admitted(fields: dict[str, Any]) -> None:
    fields["kind"] = "admitted"
    forged_decision(fields, "Certified")


def _edit_and_relink_next(sql: StoreSQL) -> None:
    rewrite(sql, "team", 3, lambda f: f.update(amount=1.0))
    rehash(sql, "team", 3, 3)
    [(digest,)] = sql("SELECT hash FROM events WHERE account = 'team' AND seq = 3")
    sql("UPDATE events SET prev_hash = ? WHERE account = 'team' AND seq = 4", digest)


def _relabel_refused_as_admitted(sql: StoreSQL) -> None:
    rewrite(sql, "team", 8, relabelled_admitted)
    sql("UPDATE admissions SET state = 'admitted' WHERE id = ?", body_of(sql, "team", 8)["admission"])
    rehash(sql, "team", 8)


def _rewrite_last_settlement(sql: StoreSQL) -> None:
    rewrite(sql, "team", 12, lambda f: f.update(amount=5.0))
    sql("UPDATE accounts SET spent = 14.0 WHERE name = 'team'")
    rehash(sql, "team", 12)


def _delete_account(sql: StoreSQL) -> None:
    for table, column in (("events", "account"), ("admissions", "account"), ("accounts", "name")):
        sql(f"DELETE FROM {table} WHERE {column} = 'ops'")


def _raise_opening_budget(sql: StoreSQL) -> None:
    rewrite(sql, "team", 1, lambda f: f.update(budget_limit=1000.0))
    sql("UPDATE accounts SET budget_limit = 1000.0 WHERE name = 'team'")
    rehash(sql, "team", 1)


def _nest(sql: StoreSQL) -> None:
    deep = '{"a":' * 100_000 + "0" + "}" * 100_000
    sql("UPDATE events SET body = ? WHERE account = 'team' AND seq = 5", deep)


def _in_the_open_reservation(change: str) -> Tamper:
    return lambda sql: sql(f"UPDATE admissions SET {change} WHERE id = ?", body_of(sql, "team", 6)["admission"])


# (what was done, how; whether kept heads are given; the account, record and reason named)
TAMPERING: list[tuple[str, Tamper, bool, str, int | None, str]] = [
    ("an edit re-hashed, the next link rewritten", _edit_and_relink_next, False, "team", 4,
     "hash is not that of its content"),
    ("a certificate id edited, the chain re-hashed",
     rehashed(2, lambda f: f["certificate"].update(certificate_id="cert-" + "0" * 32)), False, "team", 2,
     "certificate's hash or id"),
    ("a refused record relabelled admitted, the chain re-hashed", _relabel_refused_as_admitted, False, "team", 8,
     "certifies 'Blocked"),
    ("the opening's budget raised with the row's, the chain re-hashed", _raise_opening_budget, False, "team", 2,
     "does not replay (margins"),
    ("a settlement marked late, the chain re-hashed", rehashed(3, lambda f: f.update(late=True)), False, "team", 3,
     "marked late that was not"),
    ("a withdrawal turned into an expiry, the chain re-hashed",
     rehashed(10, lambda f: f.update(kind="expired", reason="lease expired")), False, "team", 10,
     "expired before its lease had passed"),
    ("a body nested 100,000 deep", _nest, False, "team", 5, "nested too deep"),
    ("an open reservation made cheaper in the store", _in_the_open_reservation("cost = 1.0"), False, "team", None,
     "is stored otherwise than its chain has it"),
    ("an open reservation's lease lengthened in the store",
     _in_the_open_reservation("lease_until_ns = lease_until_ns + 1"), False, "team", None,
     "is stored otherwise than its chain has it"),
    ("an action taken out of the rate window in the store",
     lambda sql: sql("UPDATE admissions SET counted = ? WHERE id = ?", False, body_of(sql, "team", 2)["admission"]),
     False, "team", None, "actions in the rate window now; the chain has"),
    ("the last record rewritten at the same length", _rewrite_last_settlement, True, "team", 12,
     "differs from the head kept outside the ledger"),
    ("an account deleted whole", _delete_account, True, "ops", None, "the account is gone"),
]


@pytest.mark.parametrize(
    ("tamper", "with_heads", "account", "seq", "reason"), [t[1:] for t in TAMPERING], ids=[t[0] for t in TAMPERING]
)
def test_verify_replays_and_names_what_was_tampered_with(
    chained: Ledger,
    store_sql: StoreSQL,
    tamper: Tamper,
    with_heads: bool,
    account: str,
    seq: int | None,
    reason: str,
) -> None:
    kept = chained.heads()
    tamper(store_sql)
    if with_heads:
        assert chained.verify().ok  # consistent in itself: only the heads kept elsewhere show it
    failed_account, failed_seq, failed_reason = verified(chained, known_heads=kept if with_heads else ())
    assert (failed_account, failed_seq) == (account, seq)
    assert reason in failed_reason


def test_an_infinite_projection_replays_as_it_was_decided(ledger_target: str, clock: Clock, store_sql: StoreSQL) -> None:
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        ledger.open_account("huge", 1.7e308, 10.0, 60.0)
        ledger.admit("huge", act("a"), 1e308)
        overflowing = ledger.admit("huge", act("b"), 1e308)  # spent and reserved add up past the largest float
        decision = overflowing.certificate.decision
        assert ledger.verify().ok
        rewrite(store_sql, "huge", 3, relabelled_admitted)
        rehash(store_sql, "huge", 3)
        account, seq, reason = verified(ledger)
        assert (account, seq) == ("huge", 3)
        assert f"certifies {decision!r}" in reason and "(inf projected spend" in reason


# -- opening records -------------------------------------------------------------------------------


def test_an_account_opens_with_the_record_of_its_limits(ledger_target: str, clock: Clock, store_sql: StoreSQL) -> None:
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0)
        clock.advance(1.0)
        ledger.open_account("team", 100.0, 10.0, 60.0)  # found: nothing written
        assert ledger.account("team").chain_length == 1
    [(seq, kind, admission, at_ns, body, prev, digest)] = store_sql(
        "SELECT seq, kind, admission_id, at_ns, body, prev_hash, hash FROM events WHERE account = 'team'"
    )
    assert (seq, kind, admission, at_ns, prev) == (1, "opened", "", clock.now_ns - 1_000_000_000, "")
    assert json.loads(body) == {
        "kind": "opened", "account": "team", "seq": 1, "admission": "", "at_ns": at_ns, "budget_limit": 100.0,
        "rate_limit": 10.0, "window_seconds": 60.0, "actor": None, "reason": None,
    }
    assert body == canonical_json(json.loads(body)) and digest == record_hash("", body)
    assert store_sql("SELECT chain_length, chain_head FROM accounts WHERE name = 'team'") == [(1, digest)]


def test_concurrent_opens_of_one_name_write_one_opening(ledger_target: str, store_sql: StoreSQL) -> None:
    Ledger.connect(ledger_target).close()  # the schema, made once
    start = threading.Barrier(8)
    failures: list[BaseException] = []

    def open_it() -> None:
        try:
            with Ledger.connect(ledger_target) as ledger:
                start.wait(30)
                ledger.open_account("shared", 100.0, 10.0, 60.0)
        except BaseException as err:  # reported below
            failures.append(err)

    threads = [threading.Thread(target=open_it) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not failures
    assert store_sql("SELECT seq, kind FROM events WHERE account = 'shared'") == [(1, "opened")]
    with Ledger.connect(ledger_target) as ledger:
        assert ledger.account("shared").chain_length == 1 and ledger.verify().ok


# -- schema 3 --------------------------------------------------------------------------------------


def _version(target: str) -> int:
    run = store_runner(target)
    if target.startswith("postgresql://"):
        [(version,)] = run("SELECT version FROM ledger_version")
    else:
        [(version,)] = run("PRAGMA user_version")
    return int(version)


def test_a_ledger_of_schema_2_is_upgraded_with_the_limits_of_its_accounts(
    ledger_target: str, clock: Clock, store_sql: StoreSQL
) -> None:
    with Ledger.connect(ledger_target, clock=clock, lease_seconds=30.0) as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0)
        ledger.open_account("idle", 5.0, 1.0, 1.0)
        ledger.admit("team", act("a"), 10.0).settle(9.0)
        held = ledger.admit("team", act("b", scope_score=0.2), 10.0)
    as_schema_2(ledger_target)
    assert _version(ledger_target) == 2
    assert store_sql("SELECT count(*) FROM events WHERE kind IN ('opened', 'limits')") == [(0,)]
    clock.advance(1.0)
    with Ledger.connect(ledger_target, clock=clock, lease_seconds=30.0) as ledger:
        assert _version(ledger_target) == SCHEMA_VERSION
        chains = {
            name: [kind for (kind,) in store_sql("SELECT kind FROM events WHERE account = ? ORDER BY seq", name)]
            for name in ("team", "idle")
        }
        assert chains == {"team": ["admitted", "settled", "pending", "limits"], "idle": ["limits"]}
        limits = body_of(store_sql, "team", 4)
        assert (limits["budget_limit"], limits["rate_limit"], limits["window_seconds"]) == (100.0, 10.0, 60.0)
        assert ledger.account("team").chain_length == 4 and ledger.verify().ok
        ledger.approve(held.id, "alice")
        ledger.admit("team", act("c"), 10.0).settle(10.0)
        assert ledger.verify().ok
        # Its earlier decisions were replayed with the limits of that record: other limits there
        # do not replay them.
        rewrite(store_sql, "team", 4, lambda f: f.update(budget_limit=20.0))
        store_sql("UPDATE accounts SET budget_limit = 20.0 WHERE name = 'team'")
        rehash(store_sql, "team", 4)
        account, seq, reason = verified(ledger)
        assert (account, seq) == ("team", 1) and "does not replay" in reason
    # A process that opened the ledger before the upgrade cannot add an account without its opening.
    with pytest.raises((sqlite3.IntegrityError, psycopg.errors.RaiseException), match="upgraded"):
        store_sql(
            "INSERT INTO accounts (name, budget_limit, rate_limit, window_seconds, spent, chain_length, chain_head,"
            " window_ns) VALUES ('old', 1.0, 1.0, 1.0, 0.0, 0, '', 1000000000)"
        )
