"""Webhooks: a real receiver of the tests' own on loopback (Starlette under Uvicorn) that checks
every signature, a console in this process or as a real subprocess, and real ledgers."""

from __future__ import annotations

import asyncio
import fcntl
import hashlib
import hmac
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from datetime import datetime
from pathlib import Path
from typing import Any

import httpx
import pytest
import uvicorn
from conftest import ACCOUNT, Served, csrf_of, escalate, sign_in
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route

from tolsa_ledger import Ledger, ToolCall
from tolsa_safety import SimpleAction, StateDelta

from tolsa_console.cli import serve_main
from tolsa_console.notify import NotifyConfig, new_records, signature

SECRET = b"a-shared-secret-of-the-tests-0123456789"
EVENT_OF = {"pending": "escalated", "approved": "approved", "denied": "denied", "expired": "expired",
            "withdrawn": "withdrawn"}


def expected_signature(secret: bytes, body: bytes) -> str:
    return "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()


class Receiver:
    """A webhook receiver on 127.0.0.1 that takes documents whose signature verifies. Its first
    `fail_first` requests fail as `mode` says: "500", "redirect", "slow" (a 500 after `hang_s`),
    or "down" (nothing listens until `down_s` after start)."""

    def __init__(self, secret: bytes = SECRET, fail_first: int = 0, mode: str = "500",
                 hang_s: float = 0.0, down_s: float = 0.0) -> None:
        self.secret, self.fail_first, self.mode, self.hang_s = secret, fail_first, mode, hang_s
        self.got: list[dict[str, Any]] = []
        self.raw: list[tuple[bytes, str]] = []
        self.attempts: list[float] = []
        self.bad_signatures = 0
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._socket.getsockname()[1]}/hook?token=receiver-token-xyz"
        app = Starlette(routes=[Route("/hook", self._hook, methods=["POST"])])
        self.server = uvicorn.Server(uvicorn.Config(app, log_level="critical", timeout_graceful_shutdown=1))
        self._thread = threading.Thread(target=self._run, args=(down_s,), daemon=True)
        self._thread.start()

    def _run(self, down_s: float) -> None:
        time.sleep(down_s)  # bound but not listening: connections are refused meanwhile
        self.server.run(sockets=[self._socket])

    async def _hook(self, request: Request) -> Response:
        body = await request.body()
        self.attempts.append(time.monotonic())
        if len(self.attempts) <= self.fail_first:
            if self.mode == "redirect":
                return Response(status_code=307, headers={"location": "/elsewhere"})
            if self.mode == "slow":
                await asyncio.sleep(self.hang_s)  # past the console's timeout: this answer reaches nobody
            return Response("not now", status_code=500)
        signature = request.headers.get("x-tolsa-signature", "")
        if not hmac.compare_digest(signature, expected_signature(self.secret, body)):
            self.bad_signatures += 1
            return Response(status_code=401)
        self.got.append(json.loads(body))
        self.raw.append((body, signature))
        return Response(status_code=204)

    def wait_for(self, count: int, timeout: float = 20.0) -> list[dict[str, Any]]:
        deadline = time.monotonic() + timeout
        while len(self.got) < count:
            assert time.monotonic() < deadline, f"the receiver got {len(self.got)} of {count}: {self.got}"
            time.sleep(0.02)
        return self.got

    def close(self) -> None:
        self.server.should_exit = True
        self._thread.join(10)
        self._socket.close()


@pytest.fixture
def receivers() -> Iterator[Callable[..., Receiver]]:
    started: list[Receiver] = []

    def start(**options: Any) -> Receiver:
        receiver = Receiver(**options)
        started.append(receiver)
        return receiver

    yield start
    for receiver in started:
        receiver.close()


def config(tmp_path: Path, *urls: str, **options: Any) -> NotifyConfig:
    fast: dict[str, Any] = {"first_retry_s": 0.05, "max_retry_s": 1.0, "poll_s": 0.05, "timeout_s": 2.0}
    return NotifyConfig(receivers=urls, secret=SECRET, state_path=tmp_path / "notify.state",
                        link="https://console.example/pending", **{**fast, **options})


def announced(ledger: Ledger, after: dict[str, int] | None = None) -> list[tuple[str, int, str, str]]:
    """(account, seq, event, admission) of every record a receiver is to get, from the chains."""
    out = []
    for line in ledger.export_lines():
        record = json.loads(line)
        if record["type"] == "record" and record["kind"] in EVENT_OF and record["seq"] > (after or {}).get(record["account"], 0):
            out.append((record["account"], record["seq"], EVENT_OF[record["kind"]], record["admission"]))
    return out


def received(receiver: Receiver) -> list[tuple[str, int, str, str]]:
    return [(d["account"], d["seq"], d["event"], d["admission"]) for d in receiver.got]


def test_escalations_and_their_outcomes_are_announced_signed(
    serve: Callable[..., Served], receivers: Callable[..., Receiver], ledger_target: str, tmp_path: Path
) -> None:
    receiver = receivers()
    with Ledger.connect(ledger_target) as before:
        before.open_account(ACCOUNT, 100.0, 50.0, 60.0)
        earlier = escalate(before, "before-start")  # from before the first start: not announced
    served = serve(ledger_target, notify=config(tmp_path, receiver.url))
    ledger = served.ledger
    call = ToolCall.of("files", "delete", {"path": "/srv/report.pdf"})
    first = escalate(ledger, "act-1", tool_call=call)
    with ledger.admit(ACCOUNT, SimpleAction("quiet", "support-bot", [StateDelta("scope_score", 1.0, 0.9)]), cost=1.0):
        pass  # admitted and settled: nothing for a person, nothing announced
    client = sign_in(served, "alice")
    token = csrf_of(client.get("/pending").text)
    assert client.post("/decide", data={"csrf": token, "id": first.id, "verdict": "approve", "reason": ""}).status_code == 303
    denied = escalate(ledger, "act-2")
    ledger.deny(denied.id, "bob")
    withdrawn = escalate(ledger, "act-3")
    withdrawn.release()
    expired = escalate(ledger, "act-4", lease_seconds=0.05)
    time.sleep(0.1)
    assert ledger.expire_leases() == 1

    docs = receiver.wait_for(8)
    time.sleep(0.3)
    assert received(receiver) == announced(ledger)[1:]  # all but the escalation from before the start
    assert [(d["event"], d["action"]) for d in docs] == [
        ("escalated", "act-1"), ("approved", "act-1"), ("escalated", "act-2"), ("denied", "act-2"),
        ("escalated", "act-3"), ("withdrawn", "act-3"), ("escalated", "act-4"), ("expired", "act-4"),
    ]
    assert earlier.id not in {d["admission"] for d in docs}
    assert receiver.bad_signatures == 0
    escalated, approved = docs[0], docs[1]
    call_fields = {"server": "files", "tool": "delete", "arguments_sha256": call.arguments_sha256}
    assert escalated == {
        "event": "escalated", "account": ACCOUNT, "admission": first.id, "agent": "support-bot", "action": "act-1",
        "margins": dict(first.certificate.margins), "binding_constraint": "scope", "decided_by": None,
        "at": escalated["at"], "seq": escalated["seq"], "tool_call": call_fields,
        "link": "https://console.example/pending",
    }
    assert escalated["margins"]["scope"] == 0.25
    assert approved["decided_by"] == "alice" and approved["tool_call"] == call_fields
    assert docs[3]["decided_by"] == "bob" and docs[3]["tool_call"] is None
    at = datetime.fromisoformat(approved["at"][:26] + "+00:00").timestamp()
    assert abs(at - time.time()) < 60

    # The signature is bound to the secret and to every byte of the body.
    for body, header in receiver.raw:
        assert header == expected_signature(SECRET, body)
        assert not hmac.compare_digest(header, expected_signature(b"another-secret-of-16-bytes", body))
        assert not hmac.compare_digest(header, expected_signature(SECRET, body.replace(b"act-", b"act_")))


@pytest.mark.parametrize("mode", ["500", "redirect", "slow", "down"])
def test_a_receiver_that_fails_first_gets_everything_in_order(
    serve: Callable[..., Served], receivers: Callable[..., Receiver], sqlite_target: str, tmp_path: Path, mode: str
) -> None:
    receiver = receivers(fail_first=3, mode=mode, hang_s=1.0, down_s=1.5 if mode == "down" else 0.0)
    served = serve(sqlite_target, notify=config(tmp_path, receiver.url, first_retry_s=0.2, max_retry_s=5.0,
                                                timeout_s=0.3))
    for i in range(3):
        decided = escalate(served.ledger, f"act-{i}")
        served.ledger.deny(decided.id, "alice")
    receiver.wait_for(6, timeout=30)
    time.sleep(0.3)
    assert received(receiver) == announced(served.ledger)  # in chain order, each once
    if mode != "down":
        # The pauses between tries grow (0.2 s, 0.4 s, 0.8 s), beyond any timeout of the try.
        first, second, third = (b - a for a, b in zip(receiver.attempts, receiver.attempts[1:4], strict=False))
        assert second >= first + 0.1 and third >= second + 0.25, receiver.attempts


def test_a_hanging_receiver_holds_back_neither_pages_nor_admissions(
    serve: Callable[..., Served], receivers: Callable[..., Receiver], sqlite_target: str, tmp_path: Path
) -> None:
    receiver = receivers(fail_first=1000, mode="slow", hang_s=30.0)
    served = serve(sqlite_target, notify=config(tmp_path, receiver.url, timeout_s=5.0))
    escalate(served.ledger, "act-0")
    client = sign_in(served, "alice")
    deadline = time.monotonic() + 10
    while not receiver.attempts:
        assert time.monotonic() < deadline
        time.sleep(0.02)
    # The receiver now holds the console's request open.
    for i in range(1, 6):
        started = time.monotonic()
        escalate(served.ledger, f"act-{i}")
        page = client.get("/pending")
        assert page.status_code == 200 and f"act-{i}" in page.text
        assert time.monotonic() - started < 1.0
    assert len(receiver.attempts) == 1 and receiver.got == []


def test_reading_the_chains_after_a_cursor_skips_nothing(sqlite_target: str) -> None:
    # Names that JSON escapes, and chains before and after the ones read: the quick reading of
    # the lines (account and seq without the body) and its early stop must miss nothing.
    names = ['a "quoted" \\ name', "bé\u2028", "middle", "zz-last"]
    with Ledger.connect(sqlite_target) as ledger:
        for name in names:
            ledger.open_account(name, 100.0, 50.0, 60.0)
        for round_ in range(3):
            for name in names:
                admission = ledger.admit(name, SimpleAction(f"{name}-{round_}", "bot",
                                                            [StateDelta("scope_score", 1.0, 0.25)]), cost=1.0)
                ledger.deny(admission.id, "alice")
        every = [json.loads(line) for line in ledger.export_lines()]
        cursor = {names[0]: 3, names[1]: 7, names[2]: 0}  # the last account has none: read from its start
        for behind in ([names[1]], [names[0], names[3]], names):
            got = [(r.account, r.seq, r.kind) for r in new_records(ledger.export_lines(), cursor, behind)]
            assert got == [(r["account"], r["seq"], r["kind"]) for r in every
                           if r["type"] == "record" and r["account"] in behind and r["seq"] > cursor.get(r["account"], 0)]
        # A line of another form than the usual is read in full, not skipped.
        odd = json.dumps(every[1], indent=1)
        assert [r.seq for r in new_records(iter([odd]), {}, [every[1]["account"]])] == [every[1]["seq"]]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


class ConsoleProcess:
    """``python -m tolsa_console LEDGER serve`` as a real subprocess."""

    def __init__(self, target: str, reviewers_file: Path, *options: str) -> None:
        self.url = f"http://127.0.0.1:{free_port()}"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tolsa_console", target, "serve", "--reviewers", str(reviewers_file),
             "--listen", self.url.removeprefix("http://"), *options],
            stderr=subprocess.PIPE, text=True,
        )
        deadline = time.monotonic() + 30
        while True:
            assert self.process.poll() is None, self.process.communicate()[1]
            assert time.monotonic() < deadline, "the console did not start"
            try:
                if httpx.get(self.url + "/metrics", timeout=2).status_code == 200:
                    return
            except httpx.TransportError:
                time.sleep(0.05)

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(10)
        assert self.process.stderr is not None
        self.process.stderr.close()


def test_a_killed_console_resumes_where_it_stopped(
    receivers: Callable[..., Receiver], reviewers_file: Path, sqlite_target: str, tmp_path: Path
) -> None:
    receiver = receivers()
    secret_file = tmp_path / "webhook.secret"
    secret_file.write_bytes(SECRET + b"\n")
    secret_file.chmod(0o600)
    state_file = tmp_path / "webhook.secret.state"  # beside the secret by default
    options = ["--metrics", "--notify", receiver.url, "--notify-secret", str(secret_file)]
    ledger = Ledger.connect(sqlite_target)
    ledger.open_account(ACCOUNT, 100.0, 50.0, 60.0)
    escalate(ledger, "before-start")
    console = ConsoleProcess(sqlite_target, reviewers_file, *options)
    first_url = console.url
    try:
        assert json.loads(state_file.read_text())["receivers"] != {}
        one, two = escalate(ledger, "act-1"), escalate(ledger, "act-2")
        ledger.approve(one.id, "alice")
        receiver.wait_for(3)
        last_seq = receiver.got[-1]["seq"]
        key = hashlib.sha256(receiver.url.encode()).hexdigest()
        deadline = time.monotonic() + 10
        while json.loads(state_file.read_text())["receivers"][key][ACCOUNT] < last_seq:
            assert time.monotonic() < deadline, "the delivery was not written down"
            time.sleep(0.02)
    finally:
        console.kill()
    # What happens while the console is down is announced after it starts again.
    ledger.deny(two.id, "bob")
    escalate(ledger, "act-3").release()
    assert os.stat(state_file).st_mode & 0o077 == 0
    assert b"receiver-token-xyz" not in state_file.read_bytes() and SECRET not in state_file.read_bytes()

    console = ConsoleProcess(sqlite_target, reviewers_file, *options)
    try:
        receiver.wait_for(6)
        time.sleep(0.5)  # anything sent twice would have come by now
        # The link is the Pending page of the console that sent it (by default from --listen).
        assert [d["link"] for d in receiver.got] == [first_url + "/pending"] * 3 + [console.url + "/pending"] * 3
        assert received(receiver) == announced(ledger)[1:]
        assert [(d["event"], d["action"]) for d in receiver.got] == [
            ("escalated", "act-1"), ("escalated", "act-2"), ("approved", "act-1"),
            ("denied", "act-2"), ("escalated", "act-3"), ("withdrawn", "act-3"),
        ]
        metrics = httpx.get(console.url + "/metrics", timeout=10).text
        assert 'tolsa_decisions_total{kind="pending"} 4.0' in metrics
    finally:
        console.kill()
        ledger.close()


@pytest.mark.parametrize(("case", "message"), [
    ("no secret", "--notify needs --notify-secret"),
    ("secret alone", "go with --notify"),
    ("ftp receiver", "http:// or https://"),
    ("readable secret", "chmod 600"),
    ("short secret", "16 to 4096 bytes"),
    ("two lines", "more than one line"),
    ("symlinked secret", "cannot be opened"),
    ("broken state", "is not a notification state"),
    ("state in use", "in use by another console"),
])
def test_unusable_notify_options_are_refused(
    reviewers_file: Path, sqlite_target: str, tmp_path: Path, capsys: pytest.CaptureFixture[str],
    case: str, message: str,
) -> None:
    with Ledger.connect(sqlite_target) as ledger:
        ledger.open_account(ACCOUNT, 100.0, 50.0, 60.0)
    secret = tmp_path / "secret"
    text = "a-secret-nobody-may-see-0000"
    secret.write_text(text + "\n")
    secret.chmod(0o600)
    url = "http://127.0.0.1:9/hook"
    argv = ["--reviewers", str(reviewers_file), "--listen", f"127.0.0.1:{free_port()}",
            "--notify", url, "--notify-secret", str(secret)]
    match case:
        case "no secret":
            argv = argv[:-2]
        case "secret alone":
            argv = argv[:4] + argv[6:]
        case "ftp receiver":
            argv[5] = "ftp://127.0.0.1/hook"
        case "readable secret":
            secret.chmod(0o640)
        case "short secret":
            text = "short"
            secret.write_text(text + "\n")
        case "two lines":
            secret.write_text(text + "\nsecond-line-of-the-secret\n")
        case "symlinked secret":
            (tmp_path / "link").symlink_to(secret)
            argv[-1] = str(tmp_path / "link")
        case "broken state":
            (tmp_path / "secret.state").write_text('{"version": 1, "receivers": {"x": {"support": "3"}}}')
        case "state in use":
            held = os.open(tmp_path / "secret.state.lock", os.O_RDWR | os.O_CREAT, 0o600)
            fcntl.flock(held, fcntl.LOCK_EX)  # as another console's would be
    try:
        status = serve_main(sqlite_target, argv)
    except SystemExit as stop:
        status = stop.code  # type: ignore[assignment]
    finally:
        if case == "state in use":
            os.close(held)
    err = capsys.readouterr().err
    assert status == 2 and message in err, err
    assert text not in err


def test_the_readmes_receiver_check_accepts_our_signature_and_nothing_else() -> None:
    """README's snippet for receivers, run as written, against what the console sends."""
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("### Notifications") :]
    snippet = section[section.index("```python\n") + len("```python\n") :]
    namespace: dict[str, Any] = {}
    exec(snippet[: snippet.index("```\n")], namespace)
    verified = namespace["verified"]
    secret, body = b"s" * 32, b'{"event":"escalated","seq":7}'
    assert verified(secret, body, signature(secret, body))
    assert not verified(secret, body + b" ", signature(secret, body))
    assert not verified(b"t" * 32, body, signature(secret, body))
