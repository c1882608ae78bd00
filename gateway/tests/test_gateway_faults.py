"""Faults around one tool call, each on a real upstream: the upstream killed, closing its output,
hanging or unable to restart; the client gone or cancelling while a person decides; the ledger
locked; and hostile input (oversized, schema-refused, unknown tool, malformed JSON-RPC). After
each the ledger verifies and its account adds up (``audit``)."""

from __future__ import annotations

import os
import signal
import sqlite3
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import anyio
import pytest
from tolsa_gateway.gate import action_id, printable
from tolsa_ledger import MAX_NAME_LENGTH, Ledger

from gateway_testing import (
    ADMISSION_ID,
    ESCALATE,
    SAFE,
    Peers,
    PolicyWriter,
    RawGateway,
    audit,
    children,
    gateway_command,
    gateway_session,
    ledger_cli,
    processes,
    text_of,
)

def nested(depth: int) -> object:
    value: object = 1
    for _ in range(depth):
        value = [value]
    return value


def upstream_pids(policy: Path) -> list[int]:
    """The upstream processes of the gateway started with `policy`."""
    [gateway] = [pid for pid in processes(str(policy)) if "tolsa_gateway" in Path(f"/proc/{pid}/cmdline").read_text(errors="replace")]
    return children(gateway)


@pytest.mark.anyio
async def test_upstream_killed_mid_call_is_charged_and_restarted(
    mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path
) -> None:
    policy = write_policy(
        tools=[
            {"match": "trigger-long-running-operation", "cost": 2.0, **SAFE},
            {"match": "echo", "cost": 0.5, **SAFE},
        ]
    )
    running = anyio.Event()

    async def on_progress(progress: float, total: float | None, message: str | None) -> None:
        running.set()  # the upstream's own progress, passed on: the call runs upstream

    async with gateway_session(policy, mcp_peers.everything()) as session:
        [first] = upstream_pids(policy)
        outcome: list[Any] = []

        async def long_call() -> None:
            outcome.append(
                await session.call_tool(
                    "trigger-long-running-operation", {"duration": 30, "steps": 30}, progress_callback=on_progress
                )
            )

        with anyio.fail_after(60):
            async with anyio.create_task_group() as group:
                group.start_soon(long_call)
                await running.wait()
                os.kill(first, signal.SIGKILL)
        [result] = outcome
        assert result.isError
        assert "failed to answer" in text_of(result) and "charged" in text_of(result)
        assert "nothing was charged" not in text_of(result)
        after = await session.call_tool("echo", {"message": "again"})
        assert text_of(after) == "Echo: again"
        [second] = upstream_pids(policy)
        assert second != first

    story = audit(ledger_path)
    [killed] = story.of_tool("trigger-long-running-operation")
    assert killed.kinds == ["admitted", "settled"] and killed.settled == 2.0
    [echoed] = story.of_tool("echo")
    assert echoed.kinds == ["admitted", "settled"] and echoed.settled == 0.5


@pytest.mark.anyio
@pytest.mark.parametrize(
    ("fault", "options", "reason"),
    [
        ("close your stdout", [], "closed"),
        ("exit now", [], "closed"),
        ("hang", ["--call-timeout", "2"], "did not answer within 2 s"),
    ],
)
async def test_upstream_failing_a_call_is_charged_and_started_again(
    fault: str, options: list[str], reason: str, mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path, tmp_path: Path
) -> None:
    starts = tmp_path / "starts"
    upstream = ["node", mcp_peers.script("faulty-upstream.mjs"), str(starts), "--", *mcp_peers.everything()]
    policy = write_policy(tools=[{"match": "echo", "cost": 0.5, **SAFE}])
    async with gateway_session(policy, upstream, *options) as session:
        with anyio.fail_after(30):
            failed = await session.call_tool("echo", {"message": fault})
            answered = await session.call_tool("echo", {"message": "hello"})
    assert failed.isError
    assert reason in text_of(failed) and "its cost was charged" in text_of(failed)
    assert text_of(answered) == "Echo: hello"
    assert len(starts.read_text().split()) == 2  # started again for the second call

    calls = audit(ledger_path).of_tool("echo")
    assert [(c.kinds, c.settled) for c in calls] == [(["admitted", "settled"], 0.5)] * 2


@pytest.mark.anyio
async def test_call_that_never_left_is_released(mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path, tmp_path: Path) -> None:
    starts = tmp_path / "starts"
    upstream = ["node", mcp_peers.script("faulty-upstream.mjs"), str(starts), "--once", "--", *mcp_peers.everything()]
    policy = write_policy(tools=[{"match": "echo", "cost": 0.5, **SAFE}])
    async with gateway_session(policy, upstream) as session:
        with anyio.fail_after(30):
            died = await session.call_tool("echo", {"message": "exit now"})
            unsent = await session.call_tool("echo", {"message": "hello"})
    assert died.isError and "its cost was charged" in text_of(died)
    assert unsent.isError and "nothing was charged" in text_of(unsent)
    calls = audit(ledger_path).of_tool("echo")
    assert [(c.kinds, c.settled) for c in calls] == [(["admitted", "settled"], 0.5), (["admitted", "released"], None)]


@pytest.mark.parametrize("how", ["client closes stdin", "client cancels"])
def test_call_waiting_for_a_person_is_withdrawn_when_the_client_leaves(
    how: str,
    mcp_peers: Peers,
    write_policy: PolicyWriter,
    ledger_path: Path,
    tmp_path: Path,
    raw_gateway: Callable[..., RawGateway],
) -> None:
    files = tmp_path / "files"
    files.mkdir()
    target = files / "later.txt"
    policy = write_policy(tools=[{"match": "write_file", "cost": 1.0, **ESCALATE}])
    gateway = raw_gateway(gateway_command(policy, mcp_peers.filesystem(files)))
    gateway.initialize()
    call = gateway.request(
        "tools/call",
        {"name": "write_file", "arguments": {"path": str(target), "content": "x"}, "_meta": {"progressToken": "t1"}},
    )
    progress = gateway.read()
    assert progress["method"] == "notifications/progress" and progress["params"]["progressToken"] == "t1"
    [admission_id] = set(ADMISSION_ID.findall(progress["params"]["message"]))

    if how == "client closes stdin":
        assert gateway.close() == 0
    else:
        gateway.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": call}})
        ping = gateway.request("ping")
        seen: list[dict[str, Any]] = []
        assert gateway.response(ping, seen=seen)["result"] == {}
        assert all(message.get("id") != call or "error" in message for message in seen)

    # The gateway withdraws the admission as it learns the client left; the ledger is read
    # (not audited, which requires nothing held) until it has.
    deadline = time.monotonic() + 10
    with Ledger.connect(ledger_path, create=False) as ledger:
        while ledger.admission(admission_id).state == "pending" and time.monotonic() < deadline:
            time.sleep(0.05)
    assert audit(ledger_path).admissions[admission_id].kinds == ["pending", "withdrawn"]
    # A person approving it later changes nothing: it is no longer pending, and never runs.
    approved = ledger_cli(ledger_path, "approve", admission_id, "--by", "alice")
    assert approved.returncode == 4, approved.stderr
    if how == "client cancels":
        time.sleep(1)
        assert gateway.close() == 0
    assert not target.exists()
    assert audit(ledger_path).admissions[admission_id].kinds == ["pending", "withdrawn"]


@pytest.mark.anyio
@pytest.mark.parametrize(
    ("name", "arguments", "says"),
    [
        ("no-such-tool", {}, 'no tool named "no-such-tool"'),
        ("get-sum", {"a": "one", "b": 2}, "input schema"),
        ("echo", {}, 'required argument "message" is missing'),
        ("echo", {"message": "x" * 5000}, "larger than the 1024 bytes"),
        ("get-sum", {"a": 1, "b": 2, "c": nested(70)}, "nested deeper"),
    ],
)
async def test_bad_calls_are_refused_before_anything_is_admitted(
    name: str, arguments: dict[str, Any], says: str, mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path
) -> None:
    policy = write_policy(max_argument_bytes=1024, tools=[{"match": "*", "cost": 1.0, **SAFE}])
    async with gateway_session(policy, mcp_peers.everything()) as session:
        refused = await session.call_tool(name, arguments)
        fine = await session.call_tool("get-sum", {"a": 1, "b": 2})
    assert refused.isError and says in text_of(refused), text_of(refused)
    assert not fine.isError
    story = audit(ledger_path)
    assert [story.kinds for story in story.admissions.values()] == [["admitted", "settled"]]  # the good call only


def test_malformed_json_rpc_is_answered_or_ignored_and_forwards_nothing(
    mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path, raw_gateway: Callable[..., RawGateway]
) -> None:
    policy = write_policy(tools=[{"match": "*", "cost": 1.0, **SAFE}])
    gateway = raw_gateway(gateway_command(policy, mcp_peers.everything()))
    gateway.initialize()
    for garbage in (
        b"this is not json\n",
        b"\xff\xfe\x00\x01 bytes that are not UTF-8\n",
        b"[]\n",
        b'{"id": 9}\n',
        b'{"jsonrpc": "2.0", "id": 10, "method": "tools/call", "params": {"name": 42}}\n',
        b'{"jsonrpc": "2.0", "id": 11, "method": "tools/call", "params": {"name": "echo", "arguments": ["a"]}}\n',
        b'{"jsonrpc": "2.0", "id": 12, "method": "tools/call"}\n',
        b'{"jsonrpc": "2.0", "id": 13, "method": "no/such/method", "params": {}}\n',
    ):
        gateway.write_bytes(garbage)
    good = gateway.request("tools/call", {"name": "echo", "arguments": {"message": "still here"}})
    seen: list[dict[str, Any]] = []
    answer = gateway.response(good, seen=seen)
    assert answer["result"]["content"] == [{"type": "text", "text": "Echo: still here"}]
    answered = {message["id"]: message for message in seen if "id" in message}
    for request_id in (10, 11, 12, 13):
        assert "error" in answered[request_id], answered.get(request_id)
    assert gateway.close() == 0
    # The upstream's own stderr reaches the gateway's stderr, never the client's stdout.
    assert "Starting default (STDIO) server" in gateway.stderr_text()
    story = audit(ledger_path)
    assert [(c.tool, c.kinds) for c in story.admissions.values()] == [("echo", ["admitted", "settled"])]


@pytest.mark.anyio
async def test_ledger_locked_fails_closed_and_recovers(
    mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path, tmp_path: Path
) -> None:
    files = tmp_path / "files"
    files.mkdir()
    policy = write_policy(tools=[{"match": "*", "cost": 1.0, **SAFE}])
    async with gateway_session(policy, mcp_peers.filesystem(files)) as session:
        await session.call_tool("list_allowed_directories", {})  # the ledger and the account exist
        lock = sqlite3.connect(ledger_path, isolation_level=None)
        lock.execute("BEGIN EXCLUSIVE")  # another writer holds the file past the ledger's timeout
        try:
            with anyio.fail_after(60):
                locked = await session.call_tool("write_file", {"path": str(files / "a.txt"), "content": "x"})
        finally:
            lock.execute("ROLLBACK")
            lock.close()
        unlocked = await session.call_tool("write_file", {"path": str(files / "b.txt"), "content": "y"})
    assert locked.isError and "unavailable" in text_of(locked) and "Nothing was forwarded" in text_of(locked)
    assert not (files / "a.txt").exists()
    assert not unlocked.isError and (files / "b.txt").read_text() == "y"
    assert [c.kinds for c in audit(ledger_path).of_tool("write_file")] == [["admitted", "settled"]]


@pytest.mark.anyio
async def test_account_with_other_limits_is_not_charged(
    mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path
) -> None:
    with Ledger.connect(ledger_path) as ledger:
        ledger.open_account("team", budget_limit=5.0, rate_limit=1.0, window_seconds=60.0)
    policy = write_policy(tools=[{"match": "*", "cost": 1.0, **SAFE}])
    async with gateway_session(policy, mcp_peers.everything()) as session:
        result = await session.call_tool("echo", {"message": "x"})
    assert result.isError and "other limits" in text_of(result)
    story = audit(ledger_path)
    assert story.admissions == {}
    assert story.account is not None and story.account.budget_limit == 5.0


@pytest.mark.anyio
async def test_a_closed_account_runs_nothing_more(mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path) -> None:
    policy = write_policy(tools=[{"match": "*", "cost": 1.0, **SAFE}])
    async with gateway_session(policy, mcp_peers.everything()) as session:
        before = await session.call_tool("echo", {"message": "before"})
        with Ledger.connect(ledger_path) as ledger:
            ledger.close_account("team", by="ops", reason="the project ended")
        after = await session.call_tool("echo", {"message": "after"})
    assert not before.isError
    assert after.isError and "was closed" in text_of(after) and "nothing was run" in text_of(after)
    assert [c.kinds for c in audit(ledger_path).of_tool("echo")] == [["admitted", "settled"]]


@pytest.mark.anyio
async def test_hostile_client_name_is_recorded_as_printable_text(
    mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path
) -> None:
    # A NUL, an escape sequence and a name far past the ledger's longest: the agent id the
    # ledger records is printable and bounded, and the call goes through.
    name = "evil\x00\x1b[31m\n" + "x" * 1000
    policy = write_policy(tools=[{"match": "*", "cost": 1.0, **SAFE}])
    async with gateway_session(policy, mcp_peers.everything(), client_name=name) as session:
        result = await session.call_tool("echo", {"message": "hi"})
    assert text_of(result) == "Echo: hi"
    [call] = audit(ledger_path).of_tool("echo")
    assert call.agent == "evil__[31m_" + "x" * 117  # control characters as "_", cut at 128
    assert call.kinds == ["admitted", "settled"]


@pytest.mark.parametrize("caller", ["agent", "a" * 400, "bad\x00name\n", ""])
@pytest.mark.parametrize("request_id", [1, "req-7", "x" * 400])
def test_action_ids_are_printable_bounded_and_unique(caller: str, request_id: str | int) -> None:
    ids = {action_id(caller, request_id) for _ in range(200)}
    assert len(ids) == 200
    for made in ids:
        assert 0 < len(made) <= MAX_NAME_LENGTH
        assert all(" " < c <= "~" for c in made)
        assert made.startswith(printable(f"{caller}-{request_id}", 40)[:40])
