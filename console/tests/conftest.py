"""Fixtures of the console's tests: a real ledger (an SQLite file, or a database of the
throwaway PostgreSQL cluster of the ledger's tests), a reviewers file, the console served by a
real Uvicorn on an ephemeral loopback port, and clients signed in to it."""

from __future__ import annotations

import os
import re
import socket
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import httpx
import pytest
import uvicorn

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "ledger" / "tests"))
# The console's command line runs in child interpreters too: they import what this one imports
# (the module's build, the ledger and the console from the checkout, or the installed wheel).
os.environ["PYTHONPATH"] = os.pathsep.join(path for path in sys.path if path)

# Fixtures: a throwaway PostgreSQL cluster, and a ledger target on each store.
from pg_cluster import ledger_target, pg_cluster, pg_url  # noqa: E402,F401

from tolsa_ledger import Admission, Ledger  # noqa: E402
from tolsa_safety import SimpleAction, StateDelta  # noqa: E402

from tolsa_console import create_app  # noqa: E402
from tolsa_console import reviewers as rv  # noqa: E402
from tolsa_console.reviewers import Reviewers  # noqa: E402

PASSWORDS = {"alice": "alice-password-1", "bob": "bob-password-22"}
ACCOUNT = "support"


@pytest.fixture
def sqlite_target(tmp_path: Path) -> str:
    return str(tmp_path / "ledger.db")


@pytest.fixture(scope="session")
def reviewer_entries() -> dict[str, rv.Entry]:
    # scrypt costs about 50 ms each: made once for the session.
    return {name: rv.new_entry(name, password) for name, password in PASSWORDS.items()}


@pytest.fixture
def reviewers_file(tmp_path: Path, reviewer_entries: dict[str, rv.Entry]) -> Path:
    path = tmp_path / "reviewers.txt"
    rv.write(path, dict(reviewer_entries))
    return path


def escalate(ledger: Ledger, action_id: str = "act-1", agent: str = "support-bot", score: float = 0.25,
             **admit: Any) -> Admission:
    """Admits an action whose scope score asks for a person: it comes back pending."""
    admission = ledger.admit(ACCOUNT, SimpleAction(action_id, agent, [StateDelta("scope_score", 1.0, score)]),
                             cost=1.0, **admit)
    assert admission.state == "pending", admission
    return admission


class Served:
    """The console over a ledger at `target`, served by Uvicorn on 127.0.0.1, in a thread."""

    def __init__(self, target: str, reviewers_path: Path, **options: Any) -> None:
        self.target = target
        self.clients: list[httpx.Client] = []
        self.ledger = Ledger.connect(target)
        self.ledger.open_account(ACCOUNT, 100.0, 50.0, 60.0)
        self.app = create_app(self.ledger, Reviewers(reviewers_path), target=target, **options)
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        config = uvicorn.Config(self.app, log_level="warning", access_log=False, timeout_graceful_shutdown=1,
                                lifespan="on")
        self.server = uvicorn.Server(config)
        self._thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self._socket]}, daemon=True)
        self._thread.start()
        deadline = time.monotonic() + 20
        while not self.server.started:
            assert self._thread.is_alive() and time.monotonic() < deadline, "the console did not start"
            time.sleep(0.01)

    def close(self) -> None:
        for client in self.clients:
            client.close()
        self.app.close_streams()
        self.server.should_exit = True
        self._thread.join(15)
        self._socket.close()
        self.ledger.close()


@pytest.fixture
def serve(reviewers_file: Path) -> Iterator[Callable[..., Served]]:
    """Starts consoles (``serve(target, **create_app options)``), stopped after the test."""
    started: list[Served] = []

    def start(target: str, **options: Any) -> Served:
        served = Served(target, reviewers_file, **options)
        started.append(served)
        return served

    yield start
    for served in reversed(started):
        served.close()


@pytest.fixture
def console(serve: Callable[..., Served], sqlite_target: str) -> Served:
    return serve(sqlite_target)


CSRF = re.compile(r'name="csrf" value="([0-9a-f]{64})"')


def csrf_of(html: str) -> str:
    match = CSRF.search(html)
    assert match is not None, "no CSRF token on the page"
    return match.group(1)


def sign_in(served: Served, name: str, password: str | None = None) -> httpx.Client:
    """A client signed in as `name` (closed with the console); fails the test when the sign-in
    does not take."""
    client = httpx.Client(base_url=served.url, timeout=30)
    served.clients.append(client)
    page = client.get("/signin")
    response = client.post("/signin", data={
        "csrf": csrf_of(page.text), "name": name, "password": PASSWORDS[name] if password is None else password,
    })
    assert response.status_code == 303 and response.headers["location"] == "/pending", response.text
    return client
