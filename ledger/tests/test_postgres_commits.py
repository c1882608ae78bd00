"""How the batches of many processes share one account on PostgreSQL: a queue per account in
front of the row locks, served in the order the batches came, and commits that hand their locks
on before they reach the disk while nothing is answered or shown before it has. On a real
throwaway cluster."""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator

import psycopg
import pytest
from pg_cluster import ledger_sessions, run_sql, wait_for

from tolsa_ledger import postgres_common as pg
from tolsa_ledger.backend import AccountRow, AdmissionRow, EventRow
from tolsa_ledger.backend_postgres import PostgresBackend
from tolsa_ledger.chain import opened_account
from tolsa_ledger.errors import LedgerUnavailable, StoreError

NOW = 1_700_000_000_000_000_000
QUEUED = "wait_event = 'advisory'"  # a session waiting for its place in an account's queue


def opened(name: str) -> tuple[AccountRow, EventRow]:
    return opened_account(
        AccountRow(name, budget_limit=100.0, rate_limit=10.0, window_seconds=60.0, spent=0.0, chain_length=0,
                   chain_head=""),
        NOW,
    )


def reserve(store: PostgresBackend, account: str, admission_id: str) -> int:
    """One batch on `account` that reserves 1.0 as an admission does (its row, its record after
    the chain's head); returns the chain's length it read."""
    with store.batch(NOW, [account], [], []) as (read, writes):
        head = read.accounts[account].account
        seq = head.chain_length + 1
        writes[account].new_admissions.append(
            AdmissionRow(admission_id, account, "act", "agent", 1.0, "admitted", NOW, NOW + 10**12, True, None, None,
                         "{}")
        )
        writes[account].events.append(
            EventRow(account, seq, "admitted", admission_id, NOW, "{}", head.chain_head, f"hash-{admission_id}")
        )
        writes[account].account = AccountRow(account, 100.0, 10.0, 60.0, head.spent, seq, f"hash-{admission_id}")
    return head.chain_length


def after_a_wait[T](pg_url: str, account: str, operation: Callable[[], T]) -> T:
    """`operation`, a batch on `account`, run while the head of the account's queue is held from
    outside, so that it queues (and then commits as a queued batch does); its result or error."""
    outcome: list[T] = []
    failure: list[BaseException] = []

    def run() -> None:
        try:
            outcome.append(operation())
        except BaseException as error:
            failure.append(error)

    thread = threading.Thread(target=run)
    with psycopg.connect(pg_url) as holder:
        holder.execute("SELECT pg_advisory_xact_lock(%s)", (pg.queue_key(account),))
        thread.start()
        wait_for(lambda: ledger_sessions(pg_url, QUEUED), "the batch to queue", 10.0)
    thread.join(20)
    if failure:
        raise failure[0]
    return outcome[0]


@pytest.fixture
def store(pg_url: str) -> Iterator[PostgresBackend]:
    store = PostgresBackend(pg_url, max_size=8, lock_timeout=20.0)
    for name in ("a", "b"):
        store.open_account(*opened(name))
    yield store
    store.close()


def test_batches_on_one_account_are_served_in_the_order_they_came(store: PostgresBackend, pg_url: str) -> None:
    # Waiters for a locked row are all woken by each commit and race for it; one that keeps
    # losing starves. The queue serves them one at a time, first come first served.
    served: list[tuple[int, int]] = []

    def batch(number: int) -> None:
        served.append((number, reserve(store, "a", f"adm-{number}")))

    threads = [threading.Thread(target=batch, args=(number,)) for number in range(5)]
    with psycopg.connect(pg_url) as holder:
        # The head of "a"'s queue, taken as a batch of any process takes it.
        holder.execute("SELECT pg_advisory_xact_lock(%s)", (pg.queue_key("a"),))
        for number, thread in enumerate(threads):
            thread.start()
            wait_for(lambda: len(ledger_sessions(pg_url, QUEUED)) == number + 1, f"batch {number} to queue", 10.0)
        # Another account's batches do not queue behind "a"'s.
        assert reserve(store, "b", "adm-b") == 1
        assert served == []
    for thread in threads:
        thread.join(20)
    # Each was served after the one that came before it, and read what that one committed (the
    # chain's length it read is its place in the order; their answers may come in any order).
    assert sorted(served) == [(number, number + 1) for number in range(5)]


@pytest.fixture
def commits_noted(pg_url: str) -> Iterator[Callable[[], bool]]:
    """Notes where in the write-ahead log every chain record is written (ahead of its commit's
    record); returns a check, on a connection of its own, that the log is on disk past them all."""
    run_sql(
        pg_url,
        "CREATE TABLE noted (lsn pg_lsn);"
        " CREATE FUNCTION note_lsn() RETURNS trigger LANGUAGE plpgsql AS"
        " $$ BEGIN INSERT INTO noted VALUES (pg_current_wal_insert_lsn()); RETURN NEW; END $$;"
        " CREATE TRIGGER note_lsn AFTER INSERT ON events FOR EACH ROW EXECUTE FUNCTION note_lsn()",
    )
    watcher = psycopg.connect(pg_url, autocommit=True)

    def on_disk() -> bool:
        (flushed,) = watcher.execute("SELECT bool_and(pg_current_wal_flush_lsn() >= lsn) FROM noted").fetchone() or (None,)
        return flushed is True

    yield on_disk
    watcher.close()


@pytest.mark.parametrize("queued", [True, False], ids=["after a wait", "accounts free"])
def test_a_batch_is_answered_once_its_commit_is_on_disk(
    store: PostgresBackend, pg_url: str, commits_noted: Callable[[], bool], queued: bool
) -> None:
    # A commit that hands its locks on early (a batch that queued) is not on disk yet when it is
    # answered; the batch must wait for the disk before it returns. Checked at once after each,
    # ten times: a log writer that flushed by chance in between does not hide a batch that did
    # not wait.
    for number in range(10):
        admission_id = f"adm-{number}"
        read_length = (
            after_a_wait(pg_url, "a", lambda: reserve(store, "a", admission_id)) if queued
            else reserve(store, "a", admission_id)
        )
        assert read_length == number + 1
        assert commits_noted(), f"batch {number} returned before its commit was on disk"


@pytest.mark.parametrize(
    "read",
    [
        lambda store: store.account("a", NOW),
        lambda store: store.admission("behind"),
        lambda store: store.pending("a"),
        lambda store: store.accounts(),
        lambda store: list(store.events("a")),
        lambda store: store.open_account(*opened("a")),
    ],
    ids=["account", "admission", "pending", "accounts", "events", "open an account that exists"],
)
def test_a_read_returns_once_what_it_saw_is_on_disk(
    store: PostgresBackend, pg_url: str, commits_noted: Callable[[], bool], read: Callable[[PostgresBackend], object]
) -> None:
    # Something shown (an exported chain, say) that a crash then undid would read as tampering
    # once the chain grew again from there. Commits that did not wait for the disk, as a batch's
    # do not, made behind the ledger's back; five rounds, as for the batches above.
    with psycopg.connect(pg_url, autocommit=True) as writer:
        writer.execute("SET synchronous_commit = off")
        for number in range(5):
            with writer.transaction():
                writer.execute(
                    "INSERT INTO admissions (id, account, action_id, agent_id, cost, state, created_ns,"
                    " lease_until_ns, counted, certificate)"
                    " VALUES (%s, 'a', 'act', 'agent', 1.0, 'pending', %s, %s, false, '{}')",
                    ("behind" if number == 0 else f"behind-{number}", NOW, NOW + 10**12),
                )
                writer.execute(
                    "INSERT INTO events (account, seq, kind, admission_id, at_ns, body, prev_hash, hash)"
                    " SELECT 'a', chain_length + 1, 'pending', 'behind', %s, '{}', chain_head, %s FROM accounts"
                    " WHERE name = 'a'",
                    (NOW, f"hash-{number}"),
                )
                writer.execute(
                    "UPDATE accounts SET chain_length = chain_length + 1, chain_head = %s WHERE name = 'a'",
                    (f"hash-{number}",),
                )
            read(store)
            assert commits_noted(), f"round {number}: the read returned what a crash could still undo"


def test_a_commit_whose_wait_for_the_disk_fails_is_unavailable_and_later_stores_commit_as_before(pg_url: str) -> None:
    # A user the server does not let flush: its commits are not known to be on disk, whatever
    # the server answered them.
    user = "app_" + pg_url.split("?")[0].rsplit("/", 1)[1]
    run_sql(pg_url, f"CREATE ROLE {user} LOGIN; GRANT ALL ON SCHEMA public TO {user}")
    url = pg_url.replace("user=postgres", f"user={user}")
    store = PostgresBackend(url, max_size=1)
    store.open_account(*opened("a"))
    run_sql(pg_url, "REVOKE EXECUTE ON FUNCTION pg_logical_emit_message(boolean, text, text, boolean) FROM PUBLIC")
    with pytest.raises(LedgerUnavailable, match="may or may not have happened"):
        after_a_wait(pg_url, "a", lambda: reserve(store, "a", "unconfirmed"))
    # It did commit, and the store carries on; reads cannot confirm what they saw either.
    assert run_sql(pg_url, "SELECT id FROM admissions") == [("unconfirmed",)]
    with pytest.raises(StoreError, match="permission denied"):
        store.admission("unconfirmed")
    store.close()
    # A store opened now finds it cannot flush, and commits as a commit waits for the disk.
    reopened = PostgresBackend(url, max_size=1)
    assert after_a_wait(pg_url, "a", lambda: reserve(reopened, "a", "later")) == 2
    assert reopened.admission("later") is not None
    reopened.close()
