"""The gateway in stdio mode, driven by the Python SDK's client, in front of the real reference
servers: what passes through unchanged, what the ledger records, and the command line."""

from __future__ import annotations

import json
import re
import shlex
import socket
import subprocess
import sys
from pathlib import Path
from typing import Any

import anyio
import pytest
from tolsa_gateway.gate import shown_target
from tolsa_ledger import ToolCall

from gateway_testing import (
    BLOCK,
    ESCALATE,
    SAFE,
    Peers,
    PolicyWriter,
    audit,
    direct_session,
    gateway_command,
    gateway_env,
    gateway_session,
    text_of,
)

pytestmark = pytest.mark.anyio

CALLS: list[tuple[str, dict[str, Any]]] = [
    ("echo", {"message": "through the gateway"}),
    ("get-sum", {"a": 2, "b": 40}),
    ("get-structured-content", {"location": "Chicago"}),
    ("get-tiny-image", {}),
]


async def test_tools_and_results_pass_through_unchanged(
    mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path
) -> None:
    everything = mcp_peers.everything()
    policy = write_policy(tools=[{"match": "*", "cost": 0.25, **SAFE}])
    async with direct_session(everything) as direct:
        expected_tools = (await direct.list_tools()).tools
        expected = [await direct.call_tool(name, arguments) for name, arguments in CALLS]
    async with gateway_session(policy, everything) as session:
        tools = (await session.list_tools()).tools
        results = [await session.call_tool(name, arguments) for name, arguments in CALLS]

    # Names, descriptions, schemas and annotations as the upstream lists them.
    assert [tool.model_dump() for tool in tools] == [tool.model_dump() for tool in expected_tools]
    for got, want in zip(results, expected, strict=True):
        assert not got.isError
        assert got.model_dump() == want.model_dump()

    story = audit(ledger_path)
    for name, arguments in CALLS:
        [call] = story.of_tool(name)
        assert call.kinds == ["admitted", "settled"]
        assert call.settled == 0.25
        assert call.server == "mcp-server-everything"
        assert call.agent == "pytest-agent"  # the client's own name: the policy names no agent
        assert call.arguments_sha256 == ToolCall.of("any", name, arguments).arguments_sha256


async def test_servers_are_prefixed_routed_and_get_only_their_own_environment(
    mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path, tmp_path: Path
) -> None:
    files = tmp_path / "files"
    files.mkdir()
    everything, filesystem = mcp_peers.everything(), mcp_peers.filesystem(files)
    policy = write_policy(
        agent="policy-agent",
        tools=[{"match": "*", "cost": 1.0, **SAFE}],
        servers=[
            {"name": "ev", "command": everything[0], "args": everything[1:], "env": {"GATEWAY_TEST_SETTING": "from-policy"}},
            {"name": "fs", "command": filesystem[0], "args": filesystem[1:]},
        ],
    )
    async with direct_session(everything) as direct:
        ev_names = {tool.name for tool in (await direct.list_tools()).tools}
    async with direct_session(filesystem) as direct:
        fs_names = {tool.name for tool in (await direct.list_tools()).tools}
    secret = "hunter2-gateway-secret"
    async with gateway_session(policy, env=gateway_env(GATEWAY_SECRET_TOKEN=secret)) as session:
        names = {tool.name for tool in (await session.list_tools()).tools}
        environment = json.loads(text_of(await session.call_tool("ev__get-env", {})))
        written = await session.call_tool("fs__write_file", {"path": str(files / "a.txt"), "content": "routed"})
        unprefixed = await session.call_tool("echo", {"message": "x"})

    assert names == {f"ev__{name}" for name in ev_names} | {f"fs__{name}" for name in fs_names}
    assert environment["GATEWAY_TEST_SETTING"] == "from-policy"
    assert secret not in json.dumps(environment)
    assert not written.isError and (files / "a.txt").read_text() == "routed"
    assert unprefixed.isError and '"echo"' in text_of(unprefixed)

    story = audit(ledger_path)
    assert {(c.server, c.tool, c.agent) for c in story.admissions.values()} == {
        ("ev", "get-env", "policy-agent"),
        ("fs", "write_file", "policy-agent"),
    }
    assert story.account is not None and story.account.spent == 2.0


async def test_streamable_http_upstream(mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path) -> None:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(
        [*mcp_peers.everything(), "streamableHttp"], stderr=subprocess.PIPE, text=True, env=gateway_env(PORT=str(port))
    )
    try:
        assert server.stderr is not None
        while "listening on port" not in (line := server.stderr.readline()):
            assert line, "the everything server did not start"
        policy = write_policy(
            tools=[{"match": "*", "cost": 0.5, **SAFE}], servers=[{"name": "web", "url": f"http://127.0.0.1:{port}/mcp"}]
        )
        async with gateway_session(policy) as session:
            names = {tool.name for tool in (await session.list_tools()).tools}
            result = await session.call_tool("web__get-sum", {"a": 20, "b": 22})
    finally:
        server.terminate()
        server.wait(10)
    assert "web__echo" in names
    assert text_of(result) == "The sum of 20 and 22 is 42."
    [call] = audit(ledger_path).of_tool("get-sum")
    assert (call.server, call.kinds, call.settled) == ("web", ["admitted", "settled"], 0.5)


async def test_resources_and_prompts_pass_through_ungated(
    mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path
) -> None:
    everything = mcp_peers.everything()
    policy = write_policy()

    async def observe(session: object) -> list[object]:
        from mcp import ClientSession
        from pydantic import AnyUrl

        assert isinstance(session, ClientSession)
        resources = (await session.list_resources()).resources
        templates = (await session.list_resource_templates()).resourceTemplates
        prompts = (await session.list_prompts()).prompts
        read = await session.read_resource(resources[0].uri)
        templated = await session.read_resource(AnyUrl("demo://resource/dynamic/text/2"))
        prompt = await session.get_prompt("args-prompt", {"city": "Oslo", "state": "Viken"})
        return [resources, templates, prompts, read, templated, prompt]

    async with direct_session(everything) as direct:
        expected = await observe(direct)
    async with gateway_session(policy, everything) as session:
        got = await observe(session)
        with pytest.raises(Exception, match="no upstream lists the resource"):
            await session.read_resource("other://not/listed")  # type: ignore[arg-type]

    def dumped(values: list[object]) -> str:
        text = json.dumps(values, default=lambda v: v.model_dump(mode="json"), sort_keys=True)
        return re.sub(r"\d{1,2}:\d{2}:\d{2} [AP]M", "TIME", text)  # a dynamic resource tells the time

    assert dumped(got) == dumped(expected)
    assert audit(ledger_path).admissions == {}  # resources and prompts are not tool calls


async def test_blocked_call_is_refused_and_not_run(
    mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path, tmp_path: Path
) -> None:
    files = tmp_path / "files"
    files.mkdir()
    policy = write_policy(tools=[{"match": "write_file", "cost": 1.0, **BLOCK}])
    async with gateway_session(policy, mcp_peers.filesystem(files)) as session:
        result = await session.call_tool("write_file", {"path": str(files / "x.txt"), "content": "no"})
    assert result.isError
    assert text_of(result).startswith("Blocked")
    assert "reversibility" in text_of(result) and "0.0500" in text_of(result)
    assert not (files / "x.txt").exists()
    [call] = audit(ledger_path).of_tool("write_file")
    assert call.kinds == ["refused"]


async def test_escalation_without_a_decision_times_out_reporting_progress(
    mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path, tmp_path: Path
) -> None:
    files = tmp_path / "files"
    files.mkdir()
    policy = write_policy(approval_timeout_seconds=2.5, tools=[{"match": "write_file", "cost": 1.0, **ESCALATE}])
    messages: list[tuple[float, float | None, str | None]] = []

    async def on_progress(progress: float, total: float | None, message: str | None) -> None:
        messages.append((progress, total, message))

    async with gateway_session(policy, mcp_peers.filesystem(files)) as session:
        with anyio.fail_after(30):
            result = await session.call_tool(
                "write_file", {"path": str(files / "x.txt"), "content": "late"}, progress_callback=on_progress
            )
    assert result.isError and text_of(result).startswith("Timed out")
    assert not (files / "x.txt").exists()
    [(admission_id, call)] = audit(ledger_path).admissions.items()
    assert call.kinds == ["pending", "withdrawn"]
    # Told at once and then every few seconds, each time how to approve this very admission.
    assert messages and all(total == 2.5 and message and admission_id in message for _, total, message in messages)
    assert str(ledger_path) in (messages[0][2] or "")
    assert [value for value, _, _ in messages] == sorted(value for value, _, _ in messages)


async def test_on_postgresql_the_person_approves_with_the_command_shown_which_holds_no_password(
    mcp_peers: Peers, write_policy: PolicyWriter, pg_url: str, tmp_path: Path
) -> None:
    files = tmp_path / "files"
    files.mkdir()
    password = "hunter2-in-the-url"
    ledger = f"{pg_url}&password={password}"  # the test cluster trusts local users: ignored there
    policy = write_policy(ledger=ledger, tools=[{"match": "write_file", "cost": 3.0, **ESCALATE}])
    shown: list[str] = []
    asked = anyio.Event()

    async def on_progress(progress: float, total: float | None, message: str | None) -> None:
        shown.append(message or "")
        asked.set()

    async def approve_as_shown() -> None:
        await asked.wait()
        # The command as the message gives it, run as a person would paste it.
        [command] = re.findall(r"`(python -m tolsa_ledger [^`]*)`", shown[0])
        argv = shlex.split(command.replace("NAME", "alice"))
        done = await anyio.to_thread.run_sync(
            lambda: subprocess.run([sys.executable, *argv[1:]], capture_output=True, text=True, env=gateway_env(), timeout=60)
        )
        assert done.returncode == 0, done.stderr

    async with gateway_session(policy, mcp_peers.filesystem(files)) as session:
        with anyio.fail_after(60):
            async with anyio.create_task_group() as group:
                group.start_soon(approve_as_shown)
                result = await session.call_tool(
                    "write_file", {"path": str(files / "pg.txt"), "content": "approved"}, progress_callback=on_progress
                )
    assert not result.isError, text_of(result)
    assert (files / "pg.txt").read_text() == "approved"
    assert shown and not any(password in message for message in shown)
    [(admission_id, call)] = audit(ledger).admissions.items()
    assert admission_id in shown[0]
    assert (call.kinds, call.settled) == (["pending", "approved", "settled"], 3.0)


@pytest.mark.parametrize(
    ("target", "shown"),
    [
        ("/srv/ledger.db", "/srv/ledger.db"),
        ("postgresql://gw:s3cret@db.internal:5433/fleet?pool_max_size=8", "postgresql://gw@db.internal:5433/fleet?pool_max_size=8"),
        ("postgres://db/fleet?password=s3cret&sslpassword=s3cret&port=5433", "postgres://db/fleet?port=5433"),
        ("postgresql:///fleet?host=/run/pg&dbname=postgresql://u:s3cret@h/d", "postgresql:///fleet?host=/run/pg"),
        ("postgresql://u:s3cret@h/host%3Dh%20password%3Ds3cret", "postgresql://u@h/"),
    ],
)
def test_the_ledger_is_shown_without_a_password(target: str, shown: str) -> None:
    assert shown_target(target) == shown


# -- the command line


def run_gateway(command: list[str], stdin: str = "") -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, input=stdin, capture_output=True, text=True, env=gateway_env(), timeout=60)


def test_help_tells_a_newcomer_what_it_does() -> None:
    done = run_gateway([sys.executable, "-m", "tolsa_gateway", "--help"])
    assert done.returncode == 0
    for fact in ("--policy FILE", "--listen HOST:PORT", "-- COMMAND", "approve", 'section "Gateway"', "exit codes"):
        assert fact in done.stdout


@pytest.mark.parametrize(
    ("case", "code", "stderr"),
    [
        ("malformed policy", 2, r"policy\.toml:\d+: "),
        ("upstream missing", 1, r"cannot be started: it could not be started"),
        ("upstream exits", 1, r"cannot be started"),
        ("ledger directory missing", 1, r"the ledger cannot be opened"),
        ("no upstream", 2, r"give the upstream command after --"),
        ("tokens without listen", 2, r"--tokens needs --listen"),
        ("listen beyond loopback without tokens", 2, r"needs bearer tokens"),
    ],
)
def test_start_failures_exit_with_a_message_and_nothing_on_stdout(
    case: str, code: int, stderr: str, mcp_peers: Peers, write_policy: PolicyWriter, tmp_path: Path
) -> None:
    upstream = mcp_peers.everything()
    options: list[str] = []
    if case == "malformed policy":
        policy = write_policy(approval_timeout_seconds="soon")
    elif case == "ledger directory missing":
        policy = write_policy(ledger=str(tmp_path / "missing" / "ledger.db"))
    else:
        policy = write_policy()
    if case == "upstream missing":
        upstream = [str(tmp_path / "no-such-server")]
    elif case == "upstream exits":
        upstream = ["node", "-e", "process.exit(5)"]
    elif case == "no upstream":
        upstream = []
    elif case == "tokens without listen":
        options = ["--tokens", str(tmp_path / "tokens.toml")]
    elif case == "listen beyond loopback without tokens":
        options = ["--listen", "0.0.0.0:8750"]
    done = run_gateway(gateway_command(policy, upstream, *options))
    assert done.returncode == code, done.stderr
    assert re.search(stderr, done.stderr), done.stderr
    assert done.stdout == ""
    assert "Traceback" not in done.stderr
