"""The TypeScript SDK's client (gateway/tests/peers/ts-client.mjs) through the gateway to the
filesystem server: a read admitted and answered, a write that waits for a person and runs once
approved from the ledger's command line, and one a person denies, which never runs."""

from __future__ import annotations

import json
import subprocess
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from gateway_testing import (
    ADMISSION_ID,
    ESCALATE,
    SAFE,
    LineReader,
    Peers,
    PolicyWriter,
    audit,
    gateway_command,
    gateway_env,
    ledger_cli,
)


class TsClient:
    """ts-client.mjs as a subprocess: requests as JSON lines in, answers as JSON lines out."""

    def __init__(self, peers: Peers, gateway: list[str]) -> None:
        self.process = subprocess.Popen(
            ["node", peers.script("ts-client.mjs"), *gateway],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=gateway_env(),
        )
        assert self.process.stdout is not None
        self._lines = LineReader(self.process.stdout)
        self.ready = self.read()

    def send(self, request: dict[str, Any]) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()

    def read(self, timeout: float = 60.0) -> dict[str, Any]:
        answer: dict[str, Any] = json.loads(self._lines.line(timeout))
        assert answer["op"] != "error", answer
        return answer

    def result(self) -> dict[str, Any]:
        while (answer := self.read())["op"] == "progress":
            pass
        assert answer["op"] == "result", answer
        result: dict[str, Any] = answer["result"]
        return result

    def close(self) -> None:
        self.send({"op": "close"})
        assert self.read()["op"] == "closed"
        assert self.process.wait(30) == 0


@pytest.fixture
def files(tmp_path: Path) -> Path:
    directory = tmp_path / "files"
    directory.mkdir()
    (directory / "notes.txt").write_text("kept as it was\n")
    return directory


@pytest.fixture
def ts_client(mcp_peers: Peers, write_policy: PolicyWriter, files: Path) -> Iterator[TsClient]:
    policy = write_policy(
        tools=[
            {"match": "read_text_file", "cost": 0.1, **SAFE},
            {"match": "write_file", "cost": 2.0, **ESCALATE},
        ]
    )
    client = TsClient(mcp_peers, gateway_command(policy, mcp_peers.filesystem(files)))
    yield client
    if client.process.poll() is None:
        client.process.kill()
        client.process.wait()


def text(result: dict[str, Any]) -> str:
    return "\n".join(block.get("text", "") for block in result["content"])


def test_read_is_admitted_and_answered(ts_client: TsClient, files: Path, ledger_path: Path) -> None:
    assert ts_client.ready["server"]["name"] == "tolsa-gateway"
    ts_client.send({"op": "list"})
    names = {tool["name"] for tool in ts_client.read()["tools"]}
    assert {"read_text_file", "write_file"} <= names
    ts_client.send({"op": "call", "name": "read_text_file", "arguments": {"path": str(files / "notes.txt")}})
    result = ts_client.result()
    assert not result.get("isError") and text(result) == "kept as it was\n"
    ts_client.close()
    [read] = audit(ledger_path).of_tool("read_text_file")
    assert (read.kinds, read.settled, read.agent) == (["admitted", "settled"], 0.1, "ts-agent")


@pytest.mark.parametrize("decision", ["approve", "deny"])
def test_write_waits_for_a_person_and_runs_only_when_approved(
    decision: str, ts_client: TsClient, files: Path, ledger_path: Path
) -> None:
    target = files / "notes.txt"
    ts_client.send({"op": "call", "name": "write_file", "arguments": {"path": str(target), "content": "rewritten\n"}})
    progress = ts_client.read()
    assert progress["op"] == "progress", progress
    [admission_id] = set(ADMISSION_ID.findall(progress["message"]))
    assert f"approve {admission_id}" in progress["message"]
    time.sleep(0.5)
    assert target.read_text() == "kept as it was\n"  # nothing runs while it waits

    pending = ledger_cli(ledger_path, "pending")
    assert admission_id in pending.stdout and "write_file" in pending.stdout
    decided = ledger_cli(ledger_path, decision, admission_id, "--by", "alice")
    assert decided.returncode == 0, decided.stderr
    result = ts_client.result()
    ts_client.close()

    story = audit(ledger_path).admissions[admission_id]
    if decision == "approve":
        assert not result.get("isError"), result
        assert target.read_text() == "rewritten\n"
        assert (story.kinds, story.settled) == (["pending", "approved", "settled"], 2.0)
    else:
        assert result.get("isError") and text(result).startswith("Denied") and "alice" in text(result)
        assert target.read_text() == "kept as it was\n"
        assert story.kinds == ["pending", "denied"]
