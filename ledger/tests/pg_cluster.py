"""A throwaway PostgreSQL cluster for the tests.

One cluster per test session: ``initdb`` into a temporary folder, a server that listens on a Unix
socket inside that folder and on 127.0.0.1 (for clients that come over TCP), fsync off (the data
dies with the session; commits still reach the operating system before they are acknowledged, so
an immediate restart loses nothing committed). Each test that asks for ``pg_url`` gets a new
database, made from ``template0``. The server is stopped and the folder removed when the session
ends, failed tests or not; an ``atexit`` hook covers sessions that end without running their
finalizers. The helpers at the end act on a database behind the ledger's back.

PostgreSQL refuses to run as root, so under root (the devenv) the server runs as the ``postgres``
system user that Debian's package creates. The binaries are the newest under
/usr/lib/postgresql/*/bin, or those on PATH, or those in ``TOLSA_PG_BINDIR``. Without them the
tests that need a server are skipped, except under CI, where that is an error.
"""

from __future__ import annotations

import atexit
import itertools
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Literal
from urllib.parse import quote

import psycopg
import pytest
from psycopg import sql
from psycopg.pq import Trace
from psycopg.pq.abc import PGconn

ShutdownMode = Literal["smart", "fast", "immediate"]

SUPERUSER = "postgres"

# Appended to postgresql.conf, so that a restart keeps it.
SERVER_SETTINGS = """
listen_addresses = '127.0.0.1'
unix_socket_directories = '{socket_dir}'
port = {port}
fsync = off
full_page_writes = off
max_connections = 120
log_min_messages = warning
log_min_error_statement = panic
"""


def find_bindir() -> Path | None:
    if configured := os.environ.get("TOLSA_PG_BINDIR"):
        return Path(configured)
    versions = sorted(
        Path("/usr/lib/postgresql").glob("*/bin/pg_ctl"),
        key=lambda path: int(path.parent.parent.name) if path.parent.parent.name.isdigit() else 0,
    )
    if versions:
        return versions[-1].parent
    on_path = shutil.which("pg_ctl")
    return Path(on_path).parent if on_path else None


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


class PgCluster:
    """A running throwaway cluster and the few administrative acts the tests need."""

    def __init__(self, bindir: Path) -> None:
        self.bindir = bindir
        self._owner_pid = os.getpid()
        self._database_numbers = itertools.count(1)
        self._run_as: pwd.struct_passwd | None = pwd.getpwnam(SUPERUSER) if os.geteuid() == 0 else None
        self.root = Path(tempfile.mkdtemp(prefix="tolsa-pg-"))
        self.data = self.root / "data"
        self.log = self.root / "server.log"
        self.port = free_port()
        self._running = False
        if self._run_as is not None:
            os.chown(self.root, self._run_as.pw_uid, self._run_as.pw_gid)
        self.url = self.database_url("postgres")

    # -- lifecycle ------------------------------------------------------------------------------

    def create(self) -> None:
        self._run(
            "initdb", "--pgdata", str(self.data), "--auth", "trust", "--username", SUPERUSER,
            "--encoding", "UTF8", "--locale", "C.UTF-8", "--no-sync", "--no-instructions",
        )
        with (self.data / "postgresql.conf").open("a", encoding="utf-8") as conf:
            conf.write(SERVER_SETTINGS.format(socket_dir=self.root, port=self.port))
        self.start()

    def start(self) -> None:
        self._run("pg_ctl", "start", "--pgdata", str(self.data), "--log", str(self.log), "--wait", "--timeout", "60")
        self._running = True

    def stop(self, mode: ShutdownMode = "fast") -> None:
        self._run("pg_ctl", "stop", "--pgdata", str(self.data), "--mode", mode, "--wait", "--timeout", "60")
        self._running = False

    def restart(self, mode: ShutdownMode = "immediate") -> None:
        """Stops the server in ``mode`` and starts it again on the same socket."""
        self.stop(mode)
        self.start()

    def remove(self) -> None:
        """Stops the server if it runs and deletes the folder. Safe to call twice and from any
        process: only the process that made the cluster acts."""
        if os.getpid() != self._owner_pid or not self.root.exists():
            return
        try:
            if self._running:
                try:
                    self.stop("fast")
                except subprocess.CalledProcessError:
                    self.stop("immediate")
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    # -- databases and statements -----------------------------------------------------------------

    def database_url(self, dbname: str, *, tcp: bool = False, **params: str) -> str:
        """A URL of `dbname` through the Unix socket, or through 127.0.0.1 if `tcp`, with `params`
        added to its query."""
        host = "127.0.0.1" if tcp else str(self.root)
        query = "&".join(
            f"{key}={quote(value, safe='/')}"
            for key, value in {"host": host, "port": str(self.port), "user": SUPERUSER, **params}.items()
        )
        return f"postgresql:///{quote(dbname)}?{query}"

    def create_database(self) -> str:
        """A new empty database; returns its name."""
        name = f"test_{next(self._database_numbers)}"
        self.execute(sql.SQL("CREATE DATABASE {} TEMPLATE template0 STRATEGY file_copy").format(sql.Identifier(name)))
        return name

    def drop_database(self, name: str) -> None:
        self.execute(sql.SQL("DROP DATABASE IF EXISTS {} WITH (FORCE)").format(sql.Identifier(name)))

    def execute(
        self, statement: sql.Composed | str, params: Sequence[Any] = (), dbname: str = "postgres"
    ) -> list[tuple[Any, ...]]:
        """Runs one statement as the superuser in autocommit mode and returns its rows."""
        return run_sql(self.database_url(dbname), statement, params)

    def log_tail(self, lines: int = 40) -> str:
        try:
            return "\n".join(self.log.read_text(encoding="utf-8", errors="replace").splitlines()[-lines:])
        except OSError:
            return "(no server log)"

    # -- running the server's programs -------------------------------------------------------------

    def _run(self, program: str, *args: str) -> None:
        owner = self._run_as
        try:
            subprocess.run(
                [str(self.bindir / program), *args],
                check=True,
                capture_output=True,
                text=True,
                cwd=self.root,
                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "TZ": "UTC"},
                user=owner.pw_uid if owner else None,
                group=owner.pw_gid if owner else None,
                extra_groups=[] if owner else None,
            )
        except subprocess.CalledProcessError as failure:
            raise RuntimeError(
                f"{program} {' '.join(args)} failed ({failure.returncode}):\n{failure.stdout}{failure.stderr}\n"
                f"server log:\n{self.log_tail()}"
            ) from failure


# -- acting on a database behind the ledger's back -----------------------------------------------


def run_sql(url: str, statement: sql.Composed | str, params: Sequence[Any] = ()) -> list[tuple[Any, ...]]:
    """Runs one statement on a connection of its own, committed, and returns its rows."""
    with psycopg.connect(url, autocommit=True) as conn:
        cursor = conn.execute(statement, params)
        return cursor.fetchall() if cursor.description is not None else []


def wait_for(condition: Callable[[], object], what: str, seconds: float = 60.0) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.01)


# Conditions on pg_stat_activity for ``ledger_sessions``.
WAITING_FOR_LOCK = "wait_event_type = 'Lock'"
IDLE_IN_TRANSACTION = "state = 'idle in transaction'"
SLEEPING_IN_A_TRIGGER = "wait_event = 'PgSleep'"  # see slow_event_inserts


def ledger_sessions(url: str, condition: str) -> list[int]:
    """The process ids of the ledger's server sessions that meet `condition`."""
    rows = run_sql(url, f"SELECT pid FROM pg_stat_activity WHERE application_name = 'tolsa_ledger' AND {condition}")
    return [int(pid) for (pid,) in rows]


@contextmanager
def slow_event_inserts(url: str, seconds: float) -> Iterator[None]:
    """Makes every insert of a chain record sleep `seconds` on the server, so that a commit can
    be caught in flight or made to run out of time."""
    run_sql(
        url,
        "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS"
        f" $$ BEGIN PERFORM pg_sleep({float(seconds)}); RETURN NEW; END $$;"
        " CREATE TRIGGER slow_insert BEFORE INSERT ON events FOR EACH ROW EXECUTE FUNCTION slow_insert()",
    )
    try:
        yield
    finally:
        run_sql(url, "DROP TRIGGER slow_insert ON events; DROP FUNCTION slow_insert()")


class RoundTrips:
    """Counts the round trips made on one connection inside a ``with`` block: the turns from
    messages sent by the client (F in libpq's trace) to messages from the server (B)."""

    def __init__(self, pgconn: PGconn) -> None:
        self._pgconn = pgconn
        self._folder = tempfile.TemporaryDirectory()
        self.count = 0

    def __enter__(self) -> RoundTrips:
        path = Path(self._folder.name) / "trace"
        self._pgconn.trace(os.open(path, os.O_WRONLY | os.O_CREAT))
        self._pgconn.set_trace_flags(Trace.SUPPRESS_TIMESTAMPS)
        return self

    def __exit__(self, *exc: object) -> None:
        self._pgconn.untrace()  # closes the file, flushing it
        with self._folder as folder:
            lines = (Path(folder) / "trace").read_text().splitlines()
        directions = [line[0] for line in lines if line[:1] in ("F", "B")]
        self.count = sum(1 for sent, answered in zip(directions, directions[1:]) if (sent, answered) == ("F", "B"))


# -- fixtures ----------------------------------------------------------------------------------------


def _missing_server(reason: str) -> None:
    if os.environ.get("CI"):
        pytest.fail(f"PostgreSQL tests cannot run: {reason}", pytrace=False)
    pytest.skip(f"PostgreSQL tests skipped: {reason}")


@pytest.fixture(scope="session")
def pg_cluster() -> Iterator[PgCluster]:
    """The session's cluster; its ``url`` reaches the ``postgres`` database as the superuser."""
    bindir = find_bindir()
    if bindir is None:
        _missing_server("no PostgreSQL server binaries (install postgresql-18 or set TOLSA_PG_BINDIR)")
    assert bindir is not None
    if os.geteuid() == 0:
        try:
            pwd.getpwnam(SUPERUSER)
        except KeyError:
            _missing_server(f"running as root and there is no {SUPERUSER!r} user to run the server as")
    cluster = PgCluster(bindir)
    atexit.register(cluster.remove)
    try:
        cluster.create()
        yield cluster
    finally:
        cluster.remove()
        atexit.unregister(cluster.remove)


@pytest.fixture
def pg_url(pg_cluster: PgCluster) -> Iterator[str]:
    """The URL of a new empty database of the session's cluster, dropped after the test."""
    name = pg_cluster.create_database()
    yield pg_cluster.database_url(name)
    pg_cluster.drop_database(name)


@pytest.fixture(params=["sqlite", "postgresql"])
def ledger_target(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[str]:
    """A target for ``Ledger.connect`` that no ledger uses yet, on each store: an SQLite file's
    path, or a new database of the session's cluster."""
    if request.param == "postgresql":
        yield request.getfixturevalue("pg_url")
        return
    yield str(tmp_path / "ledger.db")
