"""One call's checks and texts: arguments against size, depth and the tool's schema; the action
certified through a real ledger; and the texts the client reads."""

from __future__ import annotations

import http.server
import json
import math
import os
import re
import shlex
import subprocess
import sys
import threading
from collections.abc import Iterator
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st
from tolsa_ledger import Ledger, ToolCall
from tolsa_safety import CertifierConfig

from tolsa_gateway.calls import (
    MAX_ARGUMENT_DEPTH,
    CallRefused,
    blocked_text,
    check_arguments,
    closed_text,
    escalation_text,
    unavailable_text,
    upstream_failed_text,
)
from tolsa_gateway.rating import Rating, action_for

DRAFT7 = "http://json-schema.org/draft-07/schema#"
NOW_NS = 1_765_000_000 * 10**9  # 2025-12-06 05:46:40 UTC


def compact_size(value: object) -> int:
    return len(json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode())


def nested(depth: int) -> dict[str, object]:
    """An arguments object whose containers nest `depth` deep, the object itself the first."""
    inner: object = []
    for _ in range(depth - 2):
        inner = [inner]
    return {"a": inner} if depth > 1 else {}


# -- arguments


@pytest.mark.parametrize(
    "arguments",
    [
        {"path": "/tmp/x", "n": 3, "f": -0.5, "ok": True, "no": False, "none": None},
        {"text": 'quote " backslash \\ newline \n tab \t bell \x07', "ü": "€ 😀"},
        {"deep": [[1, [2, {"k": [3.25e-7, 1e300]}]], {}, []], "big": 2**80},
    ],
)
def test_the_size_limit_is_the_compact_utf8_json_exactly(arguments: dict[str, object]) -> None:
    size = compact_size(arguments)
    assert check_arguments(arguments, {}, size) == arguments
    with pytest.raises(CallRefused, match=f"larger than the {size - 1} bytes of JSON allowed"):
        check_arguments(arguments, {}, size - 1)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=4), inner, max_size=4),
    max_leaves=20,
)


@given(st.dictionaries(st.text(max_size=6), json_values, max_size=5), st.integers(min_value=2, max_value=400))
def test_what_passes_is_what_the_ledger_digests_within_the_limit(arguments: dict[str, object], limit: int) -> None:
    try:
        checked = check_arguments(arguments, {}, limit)
    except CallRefused as refused:
        assert compact_size(arguments) > limit, refused
        return
    assert checked == arguments
    assert compact_size(checked) <= limit
    ToolCall.of("fs", "write", checked)  # type: ignore[arg-type]  # raises for anything not JSON


def test_none_is_an_empty_object_and_the_result_is_a_copy() -> None:
    assert check_arguments(None, {"type": "object"}, 2) == {}
    given: dict[str, object] = {"items": [1, {"k": "v"}]}
    checked = check_arguments(given, {}, 100)
    given["items"].append(2)  # type: ignore[attr-defined]
    given["items"][1]["k"] = "changed"  # type: ignore[index]
    assert checked == {"items": [1, {"k": "v"}]}


@pytest.mark.parametrize(("arguments", "shown"), [([1, 2], "an array"), ("x", "a string"), (3, "a number"),
                                                   (True, "a boolean")])
def test_arguments_that_are_not_an_object_are_refused(arguments: object, shown: str) -> None:
    with pytest.raises(CallRefused, match=f"must be a JSON object, not {shown}"):
        check_arguments(arguments, {}, 1000)


@pytest.mark.parametrize(
    ("arguments", "words"),
    [
        ({"x": math.nan}, "a number JSON cannot hold"),
        ({"x": [math.inf]}, "a number JSON cannot hold"),
        ({"x": "\ud800"}, "lone surrogate"),
        ({"\udfff": 1}, "lone surrogate"),
        ({"x": {1: 2}}, "a key that is not text"),
        ({"x": (1, 2)}, "a value JSON does not have"),
        ({"x": b"bytes"}, "a value JSON does not have"),
        ({"x": type("Text", (str,), {})("looks like text")}, "a value JSON does not have"),
    ],
)
def test_values_that_json_cannot_carry_are_refused(arguments: dict[object, object], words: str) -> None:
    with pytest.raises(CallRefused, match=words):
        check_arguments(arguments, {}, 1 << 20)


def test_nesting_is_limited_and_a_bomb_is_refused_for_its_size_first() -> None:
    assert check_arguments(nested(MAX_ARGUMENT_DEPTH), {}, 1 << 20) == nested(MAX_ARGUMENT_DEPTH)
    with pytest.raises(CallRefused, match=f"nested deeper than {MAX_ARGUMENT_DEPTH} levels"):
        check_arguments(nested(MAX_ARGUMENT_DEPTH + 1), {}, 1 << 20)
    # Far deeper than any recursion could follow: refused by size, with no RecursionError.
    bomb = nested(200_000)
    with pytest.raises(CallRefused, match="larger than the 1000 bytes"):
        check_arguments(bomb, {}, 1000)
    with pytest.raises(CallRefused, match="nested deeper"):
        check_arguments(bomb, {"$ref": "#"}, 1 << 20)


@pytest.mark.parametrize(
    ("schema", "arguments", "words"),
    [
        ({"type": "object", "properties": {"n": {"type": "integer"}}}, {"n": "3"},
         'at $.n, the value must be of type "integer", not a string'),
        ({"required": ["path", "mode"]}, {"path": "/x"}, 'the required argument "mode" is missing'),
        ({"properties": {"a": {}}, "additionalProperties": False}, {"a": 1, "evil": 2}, "does not allow"),
        ({"properties": {"xs": {"items": {"maximum": 5}}}}, {"xs": [1, 9]}, 'at $.xs[1], the value fails the schema\'s maximum of 5'),
    ],
)
def test_arguments_the_schema_refuses_name_where_and_why(
    schema: dict[str, object], arguments: dict[str, object], words: str
) -> None:
    with pytest.raises(CallRefused) as refused:
        check_arguments(arguments, schema, 1 << 20)
    assert words in str(refused.value)
    assert "do not match the tool's input schema" in str(refused.value)


def test_the_schema_dialect_follows_its_dollar_schema() -> None:
    tuple_items: dict[str, object] = {"properties": {"xs": {"items": [{"type": "string"}]}}}
    # Draft 7 reads an array of "items" positionally ...
    draft7 = {"$schema": DRAFT7, **tuple_items}
    assert check_arguments({"xs": ["a", 1]}, draft7, 1000) == {"xs": ["a", 1]}
    with pytest.raises(CallRefused, match="do not match"):
        check_arguments({"xs": [1]}, draft7, 1000)
    # ... which without "$schema" (Draft 2020-12) is no valid schema at all ...
    with pytest.raises(CallRefused, match="not a valid JSON Schema"):
        check_arguments({"xs": ["a"]}, tuple_items, 1000)
    # ... where "prefixItems" holds, which Draft 7 would ignore.
    prefix: dict[str, object] = {"properties": {"xs": {"prefixItems": [{"type": "string"}]}}}
    with pytest.raises(CallRefused, match="do not match"):
        check_arguments({"xs": [1]}, prefix, 1000)
    assert check_arguments({"xs": [1]}, {"$schema": DRAFT7, **prefix}, 1000) == {"xs": [1]}


@pytest.mark.parametrize(
    ("schema", "words"),
    [
        ({"type": 5}, "not a valid JSON Schema"),
        ({"properties": {"a": {"pattern": "("}}}, "not a valid JSON Schema"),
        ({"$schema": "https://example.com/my-dialect"}, "draft not known here"),
        ({"$schema": ["not", "a", "uri"]}, "draft not known here"),
        ({"$ref": "#"}, "refers to itself without end"),
        ({"$ref": "#/$defs/missing"}, "could not be applied"),
        ([{"type": "object"}], "is not a JSON object"),
    ],
)
def test_a_schema_that_cannot_be_used_refuses_the_call(schema: object, words: str) -> None:
    with pytest.raises(CallRefused, match=re.escape(words)):
        check_arguments({"a": "x"}, schema, 1000)  # type: ignore[arg-type]


@pytest.fixture
def http_hits() -> Iterator[tuple[str, list[str]]]:
    """A real HTTP server on localhost that records every request it gets."""
    hits: list[str] = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:
            hits.append(self.path)
            body = b'{"type": "object"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args: object) -> None:
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", hits
    finally:
        server.shutdown()
        server.server_close()


def test_a_remote_ref_is_never_fetched(http_hits: tuple[str, list[str]]) -> None:
    base, hits = http_hits
    schema = {"properties": {"a": {"$ref": f"{base}/schema.json"}}}
    with pytest.raises(CallRefused, match="could not be applied"):
        check_arguments({"a": 1}, schema, 1000)
    assert hits == []


# -- the action, certified by a real ledger


@pytest.fixture
def ledger(tmp_path: Path) -> Iterator[Ledger]:
    with Ledger.connect(tmp_path / "gw ledger.db", clock=lambda: NOW_NS) as opened:
        opened.open_account("support", budget_limit=10.0, rate_limit=10, window_seconds=60)
        yield opened


@pytest.mark.parametrize(
    ("rating", "state"),
    [
        (Rating(0.5, 1.0, 0.9, 0.8, "default"), "admitted"),
        (Rating(0.5, 0.4, 0.5, 0.5, "default"), "admitted"),
        (Rating(0.5, 0.25, 0.8, 0.7, "annotations"), "pending"),
        (Rating(0.5, 0.9, 0.05, 0.8, "policy rule 'x'"), "refused"),
    ],
)
def test_the_action_carries_each_score_on_its_own_channel(ledger: Ledger, rating: Rating, state: str) -> None:
    admission = ledger.admit("support", action_for("call-9", "bot", rating), rating.cost)
    assert admission.state == state
    certificate = admission.certificate
    assert (certificate.action_id, certificate.agent_id) == ("call-9", "bot")
    margins = certificate.margins
    assert (margins["reversibility"], margins["scope"], margins["data_sensitivity"]) == (
        rating.reversibility_score,
        rating.scope_score,
        rating.sensitivity_score,
    )


# -- texts


def assert_plain(text: str) -> None:
    """One or two plain sentences: no Python repr, no control character."""
    assert all(c.isprintable() for c in text), text
    for repr_mark in ("{", "}", "AccountSnapshot(", "SafetyCertificate", "StoredCertificate", "<", "None"):
        assert repr_mark not in text, text


def test_blocked_text_names_decision_constraint_margin_and_why(ledger: Ledger) -> None:
    admission = ledger.admit("support", action_for("c1", "bot", Rating(1.0, 0.05, 0.9, 0.9, "x")), 1.0)
    assert admission.state == "refused"
    text = blocked_text(admission.certificate, admission.id, ledger.account("support"), NOW_NS)
    assert_plain(text)
    assert text.startswith(f"Blocked: the tool call was not run (admission {admission.id}).")
    assert "binding constraint is reversibility" in text
    assert "margin 0.0500" in text
    assert "trying again will not change it" in text


def test_blocked_text_for_a_full_rate_window_says_when_it_has_room(ledger: Ledger) -> None:
    harmless = Rating(0.1, 1.0, 1.0, 1.0, "x")
    for n in range(5):
        ledger.admit("support", action_for(f"c{n}", "bot", harmless), harmless.cost).settle(0.1)
    # A strict block threshold makes the sixth call (rate margin 0.4) a block on the rate limit.
    strict = CertifierConfig(safe_threshold=0.9, caution_threshold=0.7, block_threshold=0.45)
    admission = ledger.admit("support", action_for("c5", "bot", harmless), harmless.cost, strict)
    assert admission.state == "refused"
    text = blocked_text(admission.certificate, admission.id, ledger.account("support"), NOW_NS)
    assert_plain(text)
    assert "binding constraint is rate_limit (the account's rate limit) with margin 0.4000" in text
    assert "5 actions of the 10 allowed" in text
    assert "within 60 s (by 2025-12-06 05:47:40 UTC at the latest)" in text


def test_blocked_text_for_the_budget_says_what_is_left(ledger: Ledger) -> None:
    ledger.admit("support", action_for("c0", "bot", Rating(0.0, 1.0, 1.0, 1.0, "x")), 2.5).settle(2.5)
    strict = CertifierConfig(safe_threshold=0.9, caution_threshold=0.7, block_threshold=0.5)
    admission = ledger.admit("support", action_for("c1", "bot", Rating(0.0, 1.0, 1.0, 1.0, "x")), 3.0, strict)
    assert admission.state == "refused"
    text = blocked_text(admission.certificate, admission.id, ledger.account("support"), NOW_NS)
    assert_plain(text)
    assert "budget (the account's budget) with margin 0.4500" in text
    assert "spent 2.5 and reserved 0 of its budget of 10, so 7.5 is left" in text


def test_the_escalation_text_gives_a_command_that_approves(tmp_path: Path) -> None:
    target = str(tmp_path / "gw ledger.db")  # a space, as a shell must be told
    ledger = Ledger.connect(target)  # on the real clock, as the command line is
    ledger.open_account("support", budget_limit=10.0, rate_limit=10, window_seconds=60)
    admission = ledger.admit("support", action_for("c1", "bot", Rating(0.5, 0.25, 0.9, 0.9, "x")), 0.5)
    assert admission.state == "pending"
    text = escalation_text(admission.id, target, 300)
    assert_plain(text)
    assert text.startswith(f"EscalateToHuman: the tool call waits for a person's approval (admission {admission.id}).")
    assert "within 300 s" in text
    command = re.search(r"`([^`]*)`", text)
    assert command is not None
    argv = shlex.split(command.group(1).replace("NAME", "alice"))
    assert argv[:3] == ["python", "-m", "tolsa_ledger"]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, *argv[1:]], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert ledger.admission(admission.id).state == "admitted"
    ledger.close()


@pytest.mark.parametrize(
    ("state", "start"),
    [
        ("denied", "Denied: alice\\x1b[31m\\n denied the tool call"),
        ("expired", "Expired: no one decided"),
        ("timed out", "Timed out: no one approved the tool call within the time the gateway waits"),
        ("withdrawn", "Withdrawn: the tool call was withdrawn"),
        ("odd\nstate", "The tool call was not run: its admission ended as odd\\nstate"),
    ],
)
def test_closed_text_names_how_the_call_ended(state: str, start: str) -> None:
    text = closed_text(state, "adm-1", "alice\x1b[31m\n")
    assert_plain(text)
    assert text.startswith(start)
    assert "not run" in text and "(admission adm-1)" in text
    assert closed_text("denied", "adm-1", None).startswith("Denied: a person denied the tool call")


def test_unavailable_and_upstream_failure_texts_say_what_happened() -> None:
    text = unavailable_text("connection refused\r\nInjected: yes")
    assert_plain(text)
    assert "ledger that admits tool calls is unavailable (connection refused\\r\\nInjected: yes)" in text
    assert "Nothing was forwarded" in text
    charged = upstream_failed_text("fs", "exited with status 1", True)
    free = upstream_failed_text("", "timed out", False)
    for text in (charged, free):
        assert_plain(text)
    assert "the server fs failed to answer it (exited with status 1); its cost was charged" in charged
    assert "the upstream server failed to answer it (timed out); nothing was charged" in free
