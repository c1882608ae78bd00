"""What the gateway's tests share: the MCP peers from npm (the reference servers and the
TypeScript SDK), a policy writer, the gateway as a subprocess (through the Python SDK's stdio
client, or on raw pipes), and an audit of the ledger a test leaves. Tests import the helpers from
here by name; conftest.py registers the fixtures."""

from __future__ import annotations

import json
import math
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import AsyncIterator, Callable, Iterator, Mapping, Sequence
from contextlib import asynccontextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any, TextIO

import pytest
import tolsa_safety
from mcp import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client
from tolsa_ledger import AccountSnapshot, Ledger

ROOT = Path(__file__).resolve().parents[2]
PEERS_SOURCE = ROOT / "gateway" / "tests" / "peers"
GATEWAY_DIR = ROOT / "gateway"
LEDGER_DIR = ROOT / "ledger"


@pytest.fixture
def anyio_backend() -> str:
    return "asyncio"


# -- the npm peers


@dataclass(frozen=True)
class Peers:
    """The installed peers: ``node_modules`` with the reference servers and the TypeScript SDK, and
    the test scripts of gateway/tests/peers beside it (so that their imports resolve)."""

    directory: Path

    def bin(self, name: str) -> str:
        return str(self.directory / "node_modules" / ".bin" / name)

    def everything(self) -> list[str]:
        return ["node", self.bin("mcp-server-everything")]

    def filesystem(self, root: Path) -> list[str]:
        return ["node", self.bin("mcp-server-filesystem"), str(root)]

    def script(self, name: str) -> str:
        return str(self.directory / name)


@pytest.fixture(scope="session")
def mcp_peers() -> Peers:
    """Installs the pinned peers once (``tools/mcp-peers``: ``npm ci`` into the build tree)."""
    if shutil.which("node") is None or shutil.which("npm") is None:
        pytest.fail("node and npm are needed for the gateway's tests (run them through tools/devenv)")
    done = subprocess.run(
        ["bash", str(ROOT / "tools" / "mcp-peers")], cwd=ROOT, capture_output=True, text=True, timeout=900
    )
    if done.returncode != 0:
        pytest.fail(f"tools/mcp-peers failed:\n{done.stderr[-3000:]}")
    directory = Path(done.stdout.strip().splitlines()[-1])
    for script in PEERS_SOURCE.glob("*.mjs"):
        # Written whole, then renamed: another test process may be running the old copy.
        with tempfile.NamedTemporaryFile("wb", dir=directory, delete=False, suffix=".tmp") as copy:
            copy.write(script.read_bytes())
        os.replace(copy.name, directory / script.name)
    return Peers(directory)


# -- policies


def toml_value(value: object) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int | float):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value)  # a TOML basic string takes JSON's escapes
    if isinstance(value, Sequence):
        return "[" + ", ".join(toml_value(item) for item in value) + "]"
    if isinstance(value, Mapping):
        return "{" + ", ".join(f"{json.dumps(str(k))} = {toml_value(v)}" for k, v in value.items()) + "}"
    raise TypeError(f"no TOML for {type(value).__name__}")


PolicyWriter = Callable[..., Path]


@pytest.fixture
def ledger_path(tmp_path: Path) -> Path:
    return tmp_path / "ledger.db"


@pytest.fixture
def write_policy(tmp_path: Path, ledger_path: Path) -> PolicyWriter:
    """Writes a policy file and returns its path. Keyword arguments: the keys of its [gateway]
    table (`ledger` defaults to the test's ledger_path, `account` to "team"), `limits` (a dict of
    [account] keys over the defaults), `tools` and `servers` (lists of dicts, each a [[tools]] or
    [[servers]] table)."""

    def write(
        *,
        limits: Mapping[str, object] | None = None,
        tools: Sequence[Mapping[str, object]] = (),
        servers: Sequence[Mapping[str, object]] = (),
        file_name: str = "policy.toml",
        **gateway: object,
    ) -> Path:
        gateway.setdefault("ledger", str(ledger_path))
        gateway.setdefault("account", "team")
        account: dict[str, object] = {"budget_limit": 100.0, "rate_limit": 100.0, "window_seconds": 60.0}
        account.update(limits or {})
        lines = ["[gateway]"] + [f"{key} = {toml_value(value)}" for key, value in gateway.items()]
        lines += ["", "[account]"] + [f"{key} = {toml_value(value)}" for key, value in account.items()]
        for array, entries in (("tools", tools), ("servers", servers)):
            for entry in entries:
                lines += ["", f"[[{array}]]"] + [f"{key} = {toml_value(value)}" for key, value in entry.items()]
        path = tmp_path / file_name
        path.write_text("\n".join(lines) + "\n")
        return path

    return write


# An admission's id, as the texts of the gateway and the ledger show it.
ADMISSION_ID = re.compile(r"adm-[0-9a-f]+")

# A rule's scores that the default thresholds certify outright, escalate to a person, or block.
SAFE = {"reversibility_score": 1.0, "scope_score": 1.0, "sensitivity_score": 1.0}
ESCALATE = {"reversibility_score": 0.2, "scope_score": 1.0, "sensitivity_score": 1.0}
BLOCK = {"reversibility_score": 0.05, "scope_score": 1.0, "sensitivity_score": 1.0}


# -- the gateway as a subprocess


def python_path() -> str:
    """The PYTHONPATH of a gateway or ledger subprocess: the module as this run imports it, the
    ledger and the gateway from the checkout."""
    return os.pathsep.join([str(Path(tolsa_safety.__file__).resolve().parent), str(LEDGER_DIR), str(GATEWAY_DIR)])


def gateway_env(**extra: str) -> dict[str, str]:
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/root"),
        "LANG": "C.UTF-8",
        "PYTHONPATH": python_path(),
    }
    env.update(extra)
    return env


def gateway_command(policy: Path, upstream: Sequence[str] = (), *options: str) -> list[str]:
    command = [sys.executable, "-m", "tolsa_gateway", "--policy", str(policy), *options]
    return command + (["--", *upstream] if upstream else [])


@asynccontextmanager
async def gateway_session(
    policy: Path,
    upstream: Sequence[str] = (),
    *options: str,
    env: Mapping[str, str] | None = None,
    stderr: TextIO | None = None,
    client_name: str = "pytest-agent",
) -> AsyncIterator[ClientSession]:
    """The Python SDK's client, initialized, on a gateway subprocess; its stderr to `stderr`."""
    from mcp import types

    command = gateway_command(policy, upstream, *options)
    params = StdioServerParameters(command=command[0], args=command[1:], env=dict(env or gateway_env()))
    async with stdio_client(params, errlog=stderr or sys.stderr) as (read, write):
        async with ClientSession(read, write, client_info=types.Implementation(name=client_name, version="1")) as session:
            await session.initialize()
            yield session


@asynccontextmanager
async def direct_session(upstream: Sequence[str]) -> AsyncIterator[ClientSession]:
    """The Python SDK's client on the upstream itself, for comparison."""
    params = StdioServerParameters(command=upstream[0], args=list(upstream[1:]), env=gateway_env())
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            yield session


class LineReader:
    """Lines from a child's pipe, with a timeout. Cut from bytes read straight from the pipe: a
    buffered readline could hold the next line in its buffer while select() waits on the pipe."""

    def __init__(self, stream: IO[Any]) -> None:
        self._fd = stream.fileno()
        self._pending = b""

    def line(self, timeout: float) -> bytes:
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("nothing was written in time")
            ready, _, _ = select.select([self._fd], [], [], remaining)
            if ready:
                chunk = os.read(self._fd, 65536)
                if not chunk:
                    raise EOFError("the pipe was closed")
                self._pending += chunk
        line, _, self._pending = self._pending.partition(b"\n")
        return line


class RawGateway:
    """The gateway on raw pipes: JSON-RPC lines written and read by hand (or any bytes at all)."""

    def __init__(self, command: Sequence[str], env: Mapping[str, str] | None = None) -> None:
        # Its stderr goes to a file: a pipe nobody reads could fill and stall the gateway.
        self._stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            list(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr, env=dict(env or gateway_env())
        )
        self._next_id = 1
        assert self.process.stdout is not None
        self._lines = LineReader(self.process.stdout)

    def write_bytes(self, data: bytes) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def send(self, message: Mapping[str, object]) -> None:
        self.write_bytes(json.dumps(message).encode() + b"\n")

    def request(self, method: str, params: Mapping[str, object] | None = None) -> int:
        request_id = self._next_id
        self._next_id += 1
        message: dict[str, object] = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = dict(params)
        self.send(message)
        return request_id

    def read(self, timeout: float = 30.0) -> dict[str, Any]:
        """The next message the gateway writes (every line it writes must be JSON-RPC)."""
        try:
            line = self._lines.line(timeout)
        except (TimeoutError, EOFError) as err:
            raise type(err)(f"{err}; the gateway's stderr:\n{self.stderr_text()[-3000:]}") from None
        message: dict[str, Any] = json.loads(line)
        assert message.get("jsonrpc") == "2.0", line
        return message

    def response(self, request_id: int, timeout: float = 30.0, seen: list[dict[str, Any]] | None = None) -> dict[str, Any]:
        """The response to `request_id`; the messages before it go to `seen`."""
        while True:
            message = self.read(timeout)
            if message.get("id") == request_id and ("result" in message or "error" in message):
                return message
            if seen is not None:
                seen.append(message)

    def initialize(self, client_name: str = "raw-agent") -> dict[str, Any]:
        request_id = self.request(
            "initialize",
            {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": client_name, "version": "1"}},
        )
        response = self.response(request_id)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return response

    def close(self, timeout: float = 20.0) -> int:
        """Closes the gateway's stdin (the client goes away) and waits for it to exit."""
        if self.process.stdin is not None and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            return self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            if self.process.stdout is not None:
                self.process.stdout.close()

    def dispose(self) -> None:
        for stream in (self.process.stdin, self.process.stdout, self._stderr):
            if stream is not None and not stream.closed:
                stream.close()

    def stderr_text(self) -> str:
        """What the gateway wrote to its stderr so far."""
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")


@pytest.fixture
def raw_gateway() -> Iterator[Callable[..., RawGateway]]:
    """Starts gateways on raw pipes; each is stopped when the test ends."""
    started: list[RawGateway] = []

    def start(command: Sequence[str], env: Mapping[str, str] | None = None) -> RawGateway:
        gateway = RawGateway(command, env)
        started.append(gateway)
        return gateway

    yield start
    for gateway in started:
        if gateway.process.poll() is None:
            gateway.close()
        gateway.dispose()


def processes(marker: str) -> list[int]:
    """The pids of processes whose command line holds `marker`."""
    found: list[int] = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if marker in cmdline and int(entry.name) != os.getpid():
            found.append(int(entry.name))
    return found


def children(pid: int) -> list[int]:
    """The pids of `pid`'s child processes."""
    found: list[int] = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The command name sits in parentheses and may hold spaces: the parent is after the last ")".
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry.name))
    return found


def ledger_cli(ledger: Path | str, *args: str) -> subprocess.CompletedProcess[str]:
    """``python -m tolsa_ledger LEDGER ARGS...`` as a person runs it."""
    return subprocess.run(
        [sys.executable, "-m", "tolsa_ledger", str(ledger), *args],
        capture_output=True,
        text=True,
        env=gateway_env(),
        timeout=60,
    )


# -- the ledger a test leaves


@dataclass
class AdmissionStory:
    """One admission's records, in order."""

    kinds: list[str] = field(default_factory=list)
    tool: str | None = None
    server: str | None = None
    arguments_sha256: str | None = None
    cost: float | None = None
    settled: float | None = None
    agent: str | None = None


@dataclass
class Audit:
    account: AccountSnapshot | None
    admissions: dict[str, AdmissionStory]

    def of_tool(self, tool: str) -> list[AdmissionStory]:
        return [story for story in self.admissions.values() if story.tool == tool]


def audit(ledger: Path | str, account: str = "team") -> Audit:
    """Checks the ledger a test left (a file's path or a PostgreSQL URL): ``verify`` passes, no
    reservation is left open, and the account's spent is the sum of its settlements. Returns
    each admission's records."""
    if isinstance(ledger, Path) and not ledger.exists():
        return Audit(None, {})
    with Ledger.connect(ledger, create=False) as opened:
        report = opened.verify()
        assert report.ok, str(report)
        names = [snapshot.name for snapshot in opened.accounts()]
        snapshot = opened.account(account) if account in names else None
        stories: dict[str, AdmissionStory] = {}
        for line in opened.export_lines():
            record = json.loads(line)
            if record["type"] != "record" or record["account"] != account or not record["admission"]:
                continue
            assert "body_text" not in record, f"record {record['seq']}: its body is not the canonical text of an object"
            body = record["body"]
            story = stories.setdefault(record["admission"], AdmissionStory())
            story.kinds.append(record["kind"])
            if "tool_call" in body and body["tool_call"] is not None:
                story.tool = body["tool_call"]["tool"]
                story.server = body["tool_call"]["server"]
                story.arguments_sha256 = body["tool_call"]["arguments_sha256"]
            if "action" in body:
                story.agent = body["action"]["agent_id"]
                story.cost = body["cost"]
            if record["kind"] == "settled":
                story.settled = body["amount"]
    if snapshot is not None:
        assert snapshot.reserved == 0.0, f"reservations left open: {snapshot}"
        settled = math.fsum(story.settled for story in stories.values() if story.settled is not None)
        assert snapshot.spent == pytest.approx(settled), (snapshot.spent, settled)
    return Audit(snapshot, stories)


def text_of(result: Any) -> str:
    """The text of a tool result's content."""
    return "\n".join(getattr(block, "text", "") for block in result.content)
