"""An admission may carry the tool call it was for (server, tool, digest of the arguments): the
decision's record holds it under the chain's hash, the store keeps it with the admission, every
read gives it back, a retry must repeat it, and verify finds a store that disagrees with its chain."""

from __future__ import annotations

import asyncio
import hashlib
import io
import json
from typing import Any

import pytest
from ledger_testing import Clock, StoreSQL, act, records

from tolsa_ledger import AsyncLedger, InvalidInput, Ledger, RequestConflict, ToolCall
from tolsa_ledger.cli import main as cli_main

DIGEST = hashlib.sha256(b'{"path":"/srv/notes.txt"}').hexdigest()
READ = ToolCall("files", "read_file", DIGEST)


def open_team(ledger: Ledger) -> None:
    ledger.open_account("team", 100.0, 10.0, 60.0)


def test_the_digest_is_of_the_arguments_canonical_json() -> None:
    call = ToolCall.of("files", "write_file", {"path": "/tmp/ä", "content": "x", "n": [1, 2.5, None, True]})
    canonical = '{"content":"x","n":[1,2.5,null,true],"path":"/tmp/ä"}'
    assert call.arguments_sha256 == hashlib.sha256(canonical.encode()).hexdigest()
    # The order the arguments come in is not part of the call; every value is.
    assert ToolCall.of("files", "write_file", {"n": [1, 2.5, None, True], "path": "/tmp/ä", "content": "x"}) == call
    assert ToolCall.of("files", "write_file", {"path": "/tmp/ä", "content": "y", "n": [1, 2.5, None, True]}) != call


@pytest.mark.parametrize(
    "arguments",
    [{"x": float("nan")}, {"x": float("inf")}, {"x": "\udc80"}, {"x": object()}, {"x": {2, 3}}, ["a", "list"]],
    ids=["nan", "infinity", "lone surrogate", "not JSON", "a set", "not an object"],
)
def test_arguments_that_are_not_a_json_object_have_no_digest(arguments: Any) -> None:
    with pytest.raises(ValueError):
        ToolCall.of("files", "write_file", arguments)


def test_a_tool_call_is_recorded_with_its_decision_and_read_back_everywhere(ledger_target: str, clock: Clock) -> None:
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        open_team(ledger)
        admitted = ledger.admit("team", act("read", scope_score=1.0), 1.0, tool_call=READ)
        pending = ledger.admit(
            "team", act("write", reversibility_score=0.2), 2.0, tool_call=ToolCall("files", "write_file", "0" * 64)
        )
        plain = ledger.admit("team", act("plain"), 1.0)
        assert pending.state == "pending"
        assert admitted.tool_call == READ and plain.tool_call is None
        assert ledger.admission(admitted.id).tool_call == READ
        assert [a.tool_call for a in ledger.pending("team")] == [ToolCall("files", "write_file", "0" * 64)]
        decisions = {r["admission"]: r for r in records(ledger, "team") if r["kind"] in ("admitted", "pending")}
        assert decisions[admitted.id]["tool_call"] == {"server": "files", "tool": "read_file", "arguments_sha256": DIGEST}
        assert "tool_call" not in decisions[plain.id]
        admitted.settle(1.0)
        assert ledger.admission(admitted.id).tool_call == READ  # kept once closed
        assert ledger.verify().ok

        out = io.StringIO()
        assert cli_main([ledger_target, "pending"], out) == 0
        assert f"tool 'write_file' on server 'files', arguments sha256 {'0' * 64}" in out.getvalue()


def test_the_async_ledger_records_the_tool_call_alike(ledger_target: str, clock: Clock) -> None:
    async def main() -> None:
        async with await AsyncLedger.connect(ledger_target, clock=clock) as ledger:
            await ledger.open_account("team", 100.0, 10.0, 60.0)
            admission = await ledger.admit("team", act("read"), 1.0, tool_call=READ, request_id="req-1")
            again = await ledger.admit("team", act("read"), 1.0, tool_call=READ, request_id="req-1")
            assert again.id == admission.id and again.tool_call == READ
            assert (await ledger.admission(admission.id)).tool_call == READ
            assert (await ledger.verify()).ok

    asyncio.run(main())


@pytest.mark.parametrize(
    "other",
    [None, ToolCall("files", "write_file", DIGEST), ToolCall("files", "read_file", "1" * 64)],
    ids=["without the call", "another tool", "other arguments"],
)
def test_a_retry_must_repeat_the_tool_call(ledger_target: str, clock: Clock, other: ToolCall | None) -> None:
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        open_team(ledger)
        first = ledger.admit("team", act("read"), 1.0, tool_call=READ, request_id="req-1")
        length = ledger.account("team").chain_length
        with pytest.raises(RequestConflict, match="tool call"):
            ledger.admit("team", act("read"), 1.0, tool_call=other, request_id="req-1")
        assert ledger.admit("team", act("read"), 1.0, tool_call=READ, request_id="req-1").id == first.id
        assert ledger.account("team").chain_length == length


class Shifty(ToolCall):
    """A tool call whose server reads differently at each look: what is checked must be what is stored."""

    __slots__ = ("_looks",)

    def __init__(self) -> None:
        super().__init__("files", "read_file", DIGEST)
        object.__setattr__(self, "_looks", 0)

    def __getattribute__(self, name: str) -> Any:
        if name == "server":
            looks = object.__getattribute__(self, "_looks")
            object.__setattr__(self, "_looks", looks + 1)
            return "files" if looks == 0 else "x\0y"
        return super().__getattribute__(name)


@pytest.mark.parametrize(
    "tool_call",
    [
        {"server": "files", "tool": "read_file", "arguments_sha256": DIGEST},
        ToolCall("", "read_file", DIGEST),
        ToolCall("files", "", DIGEST),
        ToolCall("files", "read_file", DIGEST.upper()),
        ToolCall("files", "read_file", DIGEST[:-1]),
        ToolCall("files\0", "read_file", DIGEST),
        ToolCall("files", "read_\udc80", DIGEST),
        ToolCall("s" * 257, "read_file", DIGEST),
        ToolCall("files", 7, DIGEST),  # type: ignore[arg-type]
    ],
    ids=["a dict", "no server", "no tool", "upper-case digest", "short digest", "NUL", "lone surrogate", "too long", "not text"],
)
def test_a_malformed_tool_call_is_refused_and_nothing_written(
    ledger_target: str, clock: Clock, tool_call: Any
) -> None:
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        open_team(ledger)
        with pytest.raises(InvalidInput):
            ledger.admit("team", act("read"), 1.0, tool_call=tool_call)
        assert ledger.account("team").chain_length == 1  # the opening record only


def test_the_tool_call_stored_is_the_one_checked(ledger_target: str, clock: Clock) -> None:
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        open_team(ledger)
        admission = ledger.admit("team", act("read"), 1.0, tool_call=Shifty())
        assert type(admission.tool_call) is ToolCall and admission.tool_call == READ
        assert ledger.admission(admission.id).tool_call == READ
        assert ledger.verify().ok


def test_a_store_whose_tool_call_differs_from_its_chain_fails_verify(
    ledger_target: str, clock: Clock, store_sql: StoreSQL
) -> None:
    with Ledger.connect(ledger_target, clock=clock) as ledger:
        open_team(ledger)
        pending = ledger.admit("team", act("write", reversibility_score=0.2), 2.0, tool_call=READ)
        assert pending.state == "pending"
        swapped = ToolCall("files", "delete_file", DIGEST).to_json()
        store_sql("UPDATE admissions SET tool_call = ? WHERE id = ?", swapped, pending.id)
        report = ledger.verify()
        assert not report.ok and report.failure is not None
        assert f"admission {pending.id} is stored otherwise than its chain has it" in report.failure.reason
        decision = next(r for r in records(ledger, "team") if r["admission"] == pending.id)
        assert json.dumps(decision["tool_call"], sort_keys=True) == json.dumps(
            {"arguments_sha256": DIGEST, "server": "files", "tool": "read_file"}, sort_keys=True
        )
