"""What a ledger is opened on and what it takes: targets, the errors that say what to fix, the
documented maxima, timeouts, and passwords that no message repeats."""

from __future__ import annotations

import asyncio
import itertools
import math
import os
import sqlite3
import subprocess
import sys
import time
import traceback
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any
from urllib.parse import quote

import psycopg
import pytest
from ledger_testing import account_locked, act
from pg_cluster import PgCluster, wait_for
from psycopg import sql

from tolsa_ledger import (
    MAX_NAME_LENGTH,
    MAX_TIMEOUT_SECONDS,
    AccessDenied,
    AsyncLedger,
    CannotOpen,
    InvalidInput,
    InvalidTarget,
    Ledger,
    LedgerUnavailable,
    MissingDirectory,
    NoSuchDatabase,
    NotALedger,
    StoreError,
    TargetIsADirectory,
    UnknownAccount,
)
from tolsa_ledger import postgres_common as pg

# What Python makes of a byte that is not UTF-8 on a command line or in a file name.
NOT_TEXT = "adm-\udc80"
PENDING = object()  # stands for the id of the test's pending admission


def is_postgres(target: str) -> bool:
    return target.startswith("postgresql://")


def call(ledger: Ledger | AsyncLedger, method: str, args: tuple[Any, ...]) -> Any:
    """`ledger.method(*args)`, run to its end whichever kind of ledger it is."""
    result = getattr(ledger, method)(*args)
    if isinstance(ledger, AsyncLedger):
        return asyncio.run(result)
    return result


# -- ids and names ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("method", "args"),
    [
        ("approve", (NOT_TEXT, "alice")),
        ("deny", (NOT_TEXT, "alice")),
        ("admission", (NOT_TEXT,)),
        ("approve", (PENDING, "al\udc80ice")),
        ("pending", ("te\udc80am",)),
        ("open_account", ("n" * (MAX_NAME_LENGTH + 1), 1.0, 1.0, 1.0)),
        # Past what PostgreSQL's index on account names takes: refused alike on both stores.
        ("open_account", ("n" * 3000, 1.0, 1.0, 1.0)),
        ("approve", (PENDING, "b" * (MAX_NAME_LENGTH + 1))),
    ],
    ids=[
        "approve: id not UTF-8", "deny: id not UTF-8", "admission: id not UTF-8", "approver not UTF-8",
        "pending: account not UTF-8", "account name one too long", "account name past the index", "approver too long",
    ],
)
@pytest.mark.parametrize("kind", [Ledger, AsyncLedger], ids=["Ledger", "AsyncLedger"])
def test_ids_and_names_a_store_cannot_hold_are_invalid_input_and_change_nothing(
    ledger: Ledger, ledger_target: str, kind: type[Ledger | AsyncLedger], method: str, args: tuple[Any, ...]
) -> None:
    pending = ledger.admit("team", act("p", scope_score=0.2), 20.0)
    assert pending.state == "pending"
    before = (ledger.heads(), [a.name for a in ledger.accounts()])
    args = tuple(pending.id if arg is PENDING else arg for arg in args)
    if kind is Ledger:
        with pytest.raises(InvalidInput):
            call(ledger, method, args)
    else:

        async def run() -> None:
            async with await AsyncLedger.connect(ledger_target) as async_ledger:
                with pytest.raises(InvalidInput):
                    await getattr(async_ledger, method)(*args)

        asyncio.run(run())
    assert (ledger.heads(), [a.name for a in ledger.accounts()]) == before
    assert ledger.admission(pending.id).state == "pending"


def test_names_of_the_longest_length_work_alike_on_both_stores(ledger: Ledger) -> None:
    # Four bytes of UTF-8 a character: the most an index entry of a name of the longest length holds.
    name = "\N{GRINNING FACE}" * MAX_NAME_LENGTH
    ledger.open_account(name, 100.0, 10.0, 60.0)
    ledger.admit(name, act(), 1.0).settle(1.0)
    approver = "b" * MAX_NAME_LENGTH
    decided = ledger.approve(ledger.admit(name, act("p", scope_score=0.2), 20.0).id, approver)
    assert (decided.state, decided.decided_by) == ("admitted", approver)
    assert ledger.account(name).spent == 1.0 and ledger.verify().ok


# -- options ------------------------------------------------------------------------------------


def test_a_timeout_of_zero_does_not_wait_for_a_locked_account(ledger_target: str) -> None:
    # PostgreSQL reads a lock_timeout of 0 as no limit: the call would wait for the statement timeout.
    with Ledger.connect(ledger_target, timeout_s=0) as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0)
        with account_locked(ledger_target, "team"):
            started = time.monotonic()
            with pytest.raises(LedgerUnavailable, match="lock timeout|database is locked"):
                ledger.admit("team", act(), 1.0)
            assert time.monotonic() - started < 5.0
        assert ledger.admit("team", act(), 1.0).state == "admitted"
        assert ledger.account("team").chain_length == ledger.heads()[0].length


@pytest.mark.parametrize(
    ("option", "value"),
    [
        ("timeout_s", 10**400),  # too large for a float
        ("timeout_s", MAX_TIMEOUT_SECONDS + 0.001),  # too large for the server's milliseconds
        ("timeout_s", -0.5),
        ("timeout_s", math.nan),
        ("timeout_s", math.inf),
        ("lease_seconds", 1e300),
        ("lease_seconds", 10**400),
        ("lease_seconds", 2**62 / 1e9 * 1.01),  # past the 2**62 ns a ledger keeps
    ],
)
def test_options_out_of_range_are_invalid_input_before_anything_is_opened(
    ledger_target: str, option: str, value: float
) -> None:
    options: dict[str, Any] = {option: value}
    with pytest.raises(InvalidInput, match=option):
        Ledger.connect(ledger_target, **options)
    with pytest.raises(InvalidInput, match=option):
        asyncio.run(AsyncLedger.connect(ledger_target, **options))
    if not is_postgres(ledger_target):
        assert not Path(ledger_target).exists()


def test_the_longest_timeout_is_taken_by_both_stores(ledger_target: str) -> None:
    with Ledger.connect(ledger_target, timeout_s=MAX_TIMEOUT_SECONDS) as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0)
        assert ledger.admit("team", act(), 1.0).state == "admitted"


# -- targets that are not ledgers, or cannot be opened as given -----------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda p: p.write_bytes(b""),
        lambda p: p.write_text("not a ledger, only notes\n"),
        lambda p: sqlite3.connect(p).execute("PRAGMA user_version = 7").connection.close(),
        lambda p: sqlite3.connect(p).execute("CREATE TABLE invoices (id INTEGER)").connection.close(),
    ],
    ids=["empty file", "text file", "SQLite file without tables", "another program's SQLite file"],
)
def test_a_file_that_is_not_a_ledger_is_left_untouched_when_not_to_be_created(
    tmp_path: Path, make: Callable[[Path], object]
) -> None:
    path = tmp_path / "other.db"
    make(path)
    before = path.read_bytes()
    with pytest.raises(NotALedger):
        Ledger.connect(path, create=False)
    with pytest.raises(NotALedger):
        asyncio.run(AsyncLedger.connect(path, create=False))
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["other.db"]


@pytest.mark.parametrize(
    ("where", "create", "error", "message"),
    [
        ("no-such-dir/ledger.db", True, MissingDirectory, "no-such-dir; create it"),
        (".", True, TargetIsADirectory, "is a directory"),
        (".", False, TargetIsADirectory, "is a directory"),
    ],
    ids=["missing directory", "a directory", "a directory, not to be created"],
)
def test_sqlite_paths_no_retry_can_mend_say_what_to_fix(
    tmp_path: Path, where: str, create: bool, error: type[CannotOpen], message: str
) -> None:
    target = tmp_path / where
    with pytest.raises(error, match=message) as refused:
        Ledger.connect(target, create=create)
    assert not isinstance(refused.value, StoreError)
    with pytest.raises(error, match=message):
        asyncio.run(AsyncLedger.connect(target, create=create))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "target",
    [
        "postgressql://ledger:Zq7-secret@db.internal/fleet",
        "mysql://ledger:Zq7-secret@db.internal/fleet",
        "POSTGRESQL://ledger:Zq7-secret@db.internal/fleet",
        "sqlite:///fleet.db",
        "sqlite:fleet.db",
        "file:///Zq7-secret/fleet.db",
    ],
)
def test_targets_of_an_unknown_scheme_are_refused_without_their_password(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, target: str
) -> None:
    monkeypatch.chdir(tmp_path)  # where a target taken as a file's path would be made
    with pytest.raises(InvalidTarget, match="postgresql://") as refused:
        Ledger.connect(target)
    assert "Zq7" not in "".join(traceback.format_exception(refused.value))
    with pytest.raises(InvalidTarget):
        asyncio.run(AsyncLedger.connect(Path(target) if target.startswith("sqlite:") else target))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    ("query", "named", "suggested"),
    [
        ("pool_max_sise=8", "'pool_max_sise'", "pool_max_size"),
        ("sslmod=require", "'sslmod'", "sslmode"),
        ("lock_timeout=Zq7", "'lock_timeout'", None),  # a server setting: it goes in options
        ("Zq7%20secret=1", "a parameter whose name is not a word", None),
    ],
)
def test_url_parameters_neither_libpq_nor_the_pool_knows_are_named(query: str, named: str, suggested: str | None) -> None:
    url = f"postgresql://ledger:Zq7-secret@127.0.0.1:1/fleet?pool_min_size=1&{query}"
    with pytest.raises(InvalidTarget) as refused:
        Ledger.connect(url)
    message = str(refused.value)
    assert named in message and "pool_min_size, pool_max_size, pool_timeout" in message and "sslmode" in message
    assert suggested is None or f"did you mean {suggested}?" in message
    assert "Zq7" not in "".join(traceback.format_exception(refused.value))


def test_a_database_that_does_not_exist_is_not_a_ledger_and_not_retryable(pg_cluster: PgCluster) -> None:
    url = pg_cluster.database_url("no_such_ledger")
    with pytest.raises(NoSuchDatabase, match="no such database") as refused:
        Ledger.connect(url)
    assert "no_such_ledger" in str(refused.value)
    assert isinstance(refused.value, NotALedger) and not isinstance(refused.value, StoreError)
    with pytest.raises(NoSuchDatabase):
        asyncio.run(AsyncLedger.connect(url))


_ROLES = itertools.count(1)


@pytest.fixture
def password_role(pg_cluster: PgCluster) -> Iterator[str]:
    """A role that must give its password, "right", to connect; the cluster trusts everyone else."""
    role = f"ledger_password_{os.getpid()}_{next(_ROLES)}"
    hba = pg_cluster.data / "pg_hba.conf"
    trusting = hba.read_text()
    pg_cluster.execute(sql.SQL("CREATE ROLE {} LOGIN PASSWORD 'right'").format(sql.Identifier(role)))
    # The first line that matches decides; written in place, the file keeps its owner.
    hba.write_text(f"local all {role} scram-sha-256\nhost all {role} 127.0.0.1/32 scram-sha-256\n{trusting}")
    pg_cluster.execute("SELECT pg_reload_conf()")

    def asks_for_the_password() -> bool:
        try:
            psycopg.connect(pg_cluster.database_url("postgres", user=role)).close()
        except psycopg.OperationalError:
            return True
        return False

    wait_for(asks_for_the_password, "the server to read its new pg_hba.conf")
    try:
        yield role
    finally:
        hba.write_text(trusting)
        pg_cluster.execute("SELECT pg_reload_conf()")
        pg_cluster.execute(sql.SQL("DROP ROLE {}").format(sql.Identifier(role)))


def test_credentials_the_server_refuses_are_access_denied(pg_cluster: PgCluster, password_role: str) -> None:
    database = pg_cluster.create_database()
    try:
        refused = [
            (pg_cluster.database_url(database, user=password_role, password="wrong-Zq7"), "password"),
            (pg_cluster.database_url(database, user="no_such_role"), "no_such_role"),
            # The right password, but no right to make the ledger's tables in someone else's database.
            (pg_cluster.database_url(database, user=password_role, password="right"), "permission denied"),
        ]
        for url, reason in refused:
            with pytest.raises(AccessDenied, match=reason) as denied:
                Ledger.connect(url)
            assert not isinstance(denied.value, StoreError)
            assert "Zq7" not in "".join(traceback.format_exception(denied.value))
            with pytest.raises(AccessDenied):
                asyncio.run(AsyncLedger.connect(url))
        pg_cluster.execute(
            sql.SQL("ALTER DATABASE {} OWNER TO {}").format(sql.Identifier(database), sql.Identifier(password_role))
        )
        with Ledger.connect(pg_cluster.database_url(database, user=password_role, password="right")) as ledger:
            ledger.open_account("team", 100.0, 10.0, 60.0)
    finally:
        pg_cluster.drop_database(database)


# -- passwords ------------------------------------------------------------------------------------

# Characters a URL must encode, and a mark that every form of it (decoded, encoded once or twice)
# begins with.
PASSWORD = "Zq7pa55:w@rd/ü% x"


def _socket(cluster: PgCluster) -> str:
    return f"host={quote(str(cluster.root), safe='/')}&port={cluster.port}"


PASSWORD_PLACES: dict[str, Callable[[PgCluster], str]] = {
    "userinfo": lambda c: f"postgresql://postgres:{quote(PASSWORD, safe='')}@/no_such_db?{_socket(c)}",
    "password parameter": lambda c: c.database_url("no_such_db", password=PASSWORD),
    "sslpassword parameter": lambda c: c.database_url("no_such_db", sslpassword=PASSWORD),
    "dbname that is a URL": lambda c: c.database_url(f"postgresql://ledger:{quote(PASSWORD, safe='')}@db/fleet"),
    "dbname that is a URL with a password parameter": lambda c: c.database_url(
        f"postgresql://db/fleet?password={quote(PASSWORD, safe='')}"
    ),
    "dbname that is a connection string": lambda c: c.database_url(f"password='{PASSWORD}' dbname=fleet"),
}


@pytest.mark.parametrize("place", PASSWORD_PLACES.values(), ids=PASSWORD_PLACES.keys())
def test_no_message_shows_a_password_wherever_the_url_holds_it(
    pg_cluster: PgCluster, place: Callable[[PgCluster], str]
) -> None:
    url = place(pg_cluster)
    texts = [pg.describe(url), repr(pg.connection_settings(url, {}))]
    # Every database named here is missing, and the server repeats the name in its message.
    with pytest.raises(NoSuchDatabase) as refused:
        Ledger.connect(url)
    texts.append("".join(traceback.format_exception(refused.value)))
    with pytest.raises(NoSuchDatabase) as refused:
        asyncio.run(AsyncLedger.connect(url))
    texts.append("".join(traceback.format_exception(refused.value)))
    assert texts[0].startswith("dbname=") and "host=" in texts[0]
    assert not [text for text in texts if "zq7" in text.lower()]


# -- pending ------------------------------------------------------------------------------------


def test_pending_of_an_account_that_does_not_exist_is_unknown_account(ledger: Ledger, ledger_target: str) -> None:
    assert ledger.pending("team") == []
    with pytest.raises(UnknownAccount, match="nobody"):
        ledger.pending("nobody")

    async def run() -> None:
        async with await AsyncLedger.connect(ledger_target) as async_ledger:
            assert await async_ledger.pending("team") == []
            with pytest.raises(UnknownAccount, match="nobody"):
                await async_ledger.pending("nobody")

    asyncio.run(run())


# -- closing ------------------------------------------------------------------------------------


def test_a_ledger_left_open_at_exit_closes_quietly(pg_url: str) -> None:
    # A pool closed only as the interpreter finalizes cannot join its threads, and says so.
    program = (
        "from tolsa_ledger import Ledger\n"
        f"ledger = Ledger.connect({pg_url!r})\n"
        "ledger.open_account('team', 100.0, 10.0, 60.0)\n"
        "forgotten = Ledger.connect(" + repr(pg_url) + ")\n"
    )
    assert run_python(program) == (0, "", "")


def test_a_forked_child_that_exits_leaves_its_parents_connections_alone(pg_url: str) -> None:
    # The child holds copies of the parent's sockets: closing its copy of the pool at exit would
    # end the parent's server sessions.
    program = (
        "import os, sys, time, psycopg\n"
        "from tolsa_ledger import Ledger\n"
        "def sessions():\n"
        f"    with psycopg.connect({pg_url!r}) as conn:\n"
        "        return conn.execute(\"SELECT pid FROM pg_stat_activity WHERE application_name = 'tolsa_ledger'\").fetchall()\n"
        f"ledger = Ledger.connect({pg_url!r})\n"
        "ledger.open_account('team', 100.0, 10.0, 60.0)\n"
        "before = sessions()\n"
        "if os.fork() == 0:\n"
        "    sys.exit(0)\n"
        "os.wait()\n"
        "time.sleep(0.2)\n"
        "print(len(before), sessions() == before)\n"
    )
    assert run_python(program, "-W", "ignore::DeprecationWarning") == (0, "1 True\n", "")


def run_python(program: str, *options: str) -> tuple[int, str, str]:
    """Runs `program` in a child interpreter that imports what this one does."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run(
        [sys.executable, *options, "-c", program], capture_output=True, text=True, env=env, timeout=120, check=False
    )
    return done.returncode, done.stdout, done.stderr

