"""The HTTP mode end to end: the real gateway in front of the everything server, served by a real
Uvicorn on 127.0.0.1, reached with the MCP SDK's streamable HTTP client and plain httpx, every
admission read back from the SQLite ledger."""

from __future__ import annotations

import asyncio
import hashlib
import json
import secrets
import signal
import socket
import subprocess
import time
from collections.abc import Iterator, Mapping, Sequence
from contextlib import AsyncExitStack
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import anyio
import httpx
import pytest
from mcp import ClientSession
from starlette.types import ASGIApp
from mcp.client.streamable_http import streamable_http_client
from mcp.server.lowlevel import Server
from mcp.shared._httpx_utils import create_mcp_http_client
from mcp.types import LATEST_PROTOCOL_VERSION, CallToolResult, Implementation

from tolsa_gateway import Gateway
from tolsa_gateway.http import HttpError, ListenRefused, build_app, check_listen, serve_http
from tolsa_gateway.policy import Policy, load_policy
from tolsa_gateway.tokens import TokensError, add_token, load_tokens, tokens_main
from tolsa_ledger import ToolCall

from gateway_serving import AppFactory, gateway_serving
from gateway_testing import Peers, PolicyWriter, audit, gateway_command, gateway_env, text_of


def policy_file(directory: Path) -> Path:
    path = directory / "gateway.toml"
    path.write_text(
        '[gateway]\nledger = "ledger.db"\naccount = "policy-account"\n'
        "[account]\n"
        "budget_limit = 1000\nrate_limit = 1000\nwindow_seconds = 60\n"
        "[[tools]]\n"
        'match = "*"\ncost = 1.5\n'
    )
    return path


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


@dataclass
class Listener:
    """One ``build_app`` served on its own loopback socket."""

    tokens: bool = True
    allowed_origins: Sequence[str] = ()
    listen_host: str = "127.0.0.1"
    max_body_bytes: int = 4 * 1024 * 1024
    tokens_path: Path | None = None  # its own tokens file, watched without delay; else the module's
    url: str = field(default="", init=False)


@dataclass
class Served:
    ledger: Path
    tokens: dict[str, str]  # agent -> token
    listeners: dict[str, Listener]
    watched: dict[str, str]  # agent -> token, in the "watched" listener's own tokens file

    def url(self, name: str = "main") -> str:
        return self.listeners[name].url


ACCOUNTS = ("account-a", "account-b", "policy-account")


@pytest.fixture(scope="module")
def serving(tmp_path_factory: pytest.TempPathFactory, mcp_peers: Peers) -> Iterator[Served]:
    directory = tmp_path_factory.mktemp("gateway-http")
    policy = policy_file(directory)
    tokens_path = directory / "tokens.toml"
    tokens = {
        "agent-a": add_token(tokens_path, "agent-a", "account-a")[0],
        "agent-b": add_token(tokens_path, "agent-b", "account-b")[0],
    }
    watched_path = directory / "watched-tokens.toml"
    watched = {agent: add_token(watched_path, agent, "account-a")[0] for agent in ("keeper", "leaver")}
    listeners = {
        "main": Listener(allowed_origins=("https://app.example.com",)),
        "open": Listener(tokens=False),
        "wide": Listener(listen_host="0.0.0.0"),
        "small": Listener(max_body_bytes=2048),
        "watched": Listener(tokens_path=watched_path),
    }

    def app_of(listener: Listener) -> AppFactory:
        def app(gateway: Gateway) -> ASGIApp:
            tokens = load_tokens(listener.tokens_path or tokens_path) if listener.tokens else None
            return build_app(gateway, tokens, listener.allowed_origins, listen_host=listener.listen_host,
                             max_body_bytes=listener.max_body_bytes,
                             tokens_check_seconds=0.0 if listener.tokens_path else 1.0)
        return app

    apps = {name: app_of(listener) for name, listener in listeners.items()}
    with gateway_serving(policy, mcp_peers.everything(), apps) as urls:
        for name, listener in listeners.items():
            listener.url = f"{urls[name]}/mcp"
        yield Served(directory / "ledger.db", tokens, listeners, watched)


@pytest.fixture
def served(serving: Served) -> Iterator[Served]:
    """The gateway serving; after the test, its ledger verifies and holds no open reservation."""
    yield serving
    for account in ACCOUNTS:
        audit(serving.ledger, account)


@dataclass(frozen=True)
class Admitted:
    account: str
    agent: str | None
    tool: str | None
    arguments_sha256: str | None
    kinds: tuple[str, ...]


def admitted(ledger_path: Path) -> dict[str, Admitted]:
    """Every admission in the ledger by id (``audit`` checks each account on the way)."""
    return {
        admission: Admitted(account, story.agent, story.tool, story.arguments_sha256, tuple(story.kinds))
        for account in ACCOUNTS
        for admission, story in audit(ledger_path, account).admissions.items()
    }


def new_admissions(ledger_path: Path, before: Mapping[str, Admitted]) -> list[Admitted]:
    return [entry for admission, entry in admitted(ledger_path).items() if admission not in before]


def call_of(message: str) -> str:
    """The digest the ledger records for an echo of `message`."""
    return ToolCall.of("mcp-server-everything", "echo", {"message": message}).arguments_sha256


def auth(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


async def open_session(stack: AsyncExitStack, url: str, headers: Mapping[str, str],
                       client: str = "http-test") -> tuple[ClientSession, str]:
    """An initialized SDK client session over streamable HTTP, and its session id."""
    http = await stack.enter_async_context(create_mcp_http_client(headers=dict(headers)))
    read, write, session_id = await stack.enter_async_context(streamable_http_client(url, http_client=http))
    session = await stack.enter_async_context(
        ClientSession(read, write, client_info=Implementation(name=client, version="1")))
    await session.initialize()
    found = session_id()
    assert found
    return session, found


INITIALIZE = {
    "jsonrpc": "2.0", "id": 1, "method": "initialize",
    "params": {"protocolVersion": LATEST_PROTOCOL_VERSION, "capabilities": {},
               "clientInfo": {"name": "raw", "version": "1"}},
}
MCP_HEADERS = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}


def post(url: str, body: object, headers: Mapping[str, str]) -> httpx.Response:
    with httpx.Client(timeout=30) as client:
        return client.post(url, content=json.dumps(body), headers={**MCP_HEADERS, **headers})


def test_each_token_calls_as_its_agent_on_its_account(served: Served) -> None:
    before = admitted(served.ledger)

    async def main() -> list[str]:
        async with AsyncExitStack() as stack:
            # Both sessions open at once, their calls interleaved: each must keep its own caller.
            a, _ = await open_session(stack, served.url(), auth(served.tokens["agent-a"]), client="client-a")
            b, _ = await open_session(stack, served.url(), auth(served.tokens["agent-b"]), client="client-b")
            results = [await session.call_tool("echo", {"message": message})
                       for session, message in ((a, "a1"), (b, "b1"), (a, "a2"))]
        assert not any(result.isError for result in results), [text_of(r) for r in results]
        return [text_of(result) for result in results]

    assert asyncio.run(main()) == ["Echo: a1", "Echo: b1", "Echo: a2"]
    found = new_admissions(served.ledger, before)
    settled = ("admitted", "settled")
    assert sorted((entry.account, entry.agent, entry.tool, entry.arguments_sha256, entry.kinds)
                  for entry in found) == sorted([
        ("account-a", "agent-a", "echo", call_of("a1"), settled),
        ("account-a", "agent-a", "echo", call_of("a2"), settled),
        ("account-b", "agent-b", "echo", call_of("b1"), settled),
    ])


def test_without_tokens_every_client_is_the_policys_account(served: Served) -> None:
    before = admitted(served.ledger)

    async def main() -> CallToolResult:
        async with AsyncExitStack() as stack:
            # A token a client sends anyway means nothing to a listener without tokens.
            session, _ = await open_session(stack, served.url("open"), auth(served.tokens["agent-a"]),
                                            client="loopback-client")
            return await session.call_tool("echo", {"message": "open"})

    result = asyncio.run(main())
    assert text_of(result) == "Echo: open"
    assert [(entry.account, entry.agent) for entry in new_admissions(served.ledger, before)] == [
        ("policy-account", "loopback-client")]


def bad_credentials(tokens: Mapping[str, str]) -> list[list[tuple[str, str]]]:
    good = tokens["agent-a"]
    return [
        [],
        [("Authorization", "Bearer not-a-token")],
        [("Authorization", f"Bearer {good[:-1]}")],
        [("Authorization", f"Bearer {good}x")],
        [("Authorization", f"Basic {good}")],
        [("Authorization", good)],
        [("Authorization", "Bearer")],
        [("Authorization", f"Bearer {good} {good}")],
        [("Authorization", f"Bearer {good}"), ("Authorization", f"Bearer {tokens['agent-b']}")],
        [("X-Authorization", f"Bearer {good}")],
    ]


def test_requests_without_a_valid_token_get_401(served: Served) -> None:
    before = admitted(served.ledger)
    call = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
            "params": {"name": "echo", "arguments": {"message": "sneaked"}}}
    with httpx.Client(timeout=30) as client:
        for headers in bad_credentials(served.tokens):
            for body in (INITIALIZE, call):
                response = client.post(served.url(), content=json.dumps(body),
                                       headers=[*MCP_HEADERS.items(), *headers])
                assert response.status_code == 401, (headers, response.text)
                assert response.headers["www-authenticate"].startswith("Bearer"), headers
                assert "mcp-session-id" not in response.headers
        # The scheme's case does not matter; the same request with the token itself gets in.
        accepted = client.post(served.url(), content=json.dumps(INITIALIZE),
                               headers={**MCP_HEADERS, "Authorization": f"bearer {served.tokens['agent-a']}"})
        assert accepted.status_code == 200, accepted.text
        assert accepted.headers["mcp-session-id"]
    assert new_admissions(served.ledger, before) == []


def test_the_sdk_client_with_a_bad_token_gets_no_session(served: Served) -> None:
    async def main() -> None:
        with anyio.fail_after(30):
            async with AsyncExitStack() as stack:
                await open_session(stack, served.url(), auth("not-a-token"))

    with pytest.raises(ExceptionGroup) as caught:
        asyncio.run(main())
    assert caught.group_contains(httpx.HTTPStatusError, match="401 Unauthorized", depth=None)


def test_a_session_belongs_to_the_token_that_created_it(served: Served) -> None:
    before = admitted(served.ledger)
    token_a, token_b = served.tokens["agent-a"], served.tokens["agent-b"]

    async def main() -> list[str]:
        async with AsyncExitStack() as stack:
            session, session_id = await open_session(stack, served.url(), auth(token_a))
            first = await session.call_tool("echo", {"message": "before"})
            call = {"jsonrpc": "2.0", "id": 99, "method": "tools/call",
                    "params": {"name": "echo", "arguments": {"message": "hijacked"}}}
            async with httpx.AsyncClient(timeout=30) as raw:
                for token, status in ((token_b, 404), ("not-a-token", 401)):
                    headers = {**MCP_HEADERS, **auth(token), "mcp-session-id": session_id,
                               "mcp-protocol-version": LATEST_PROTOCOL_VERSION}
                    responses = [
                        await raw.post(served.url(), content=json.dumps(call), headers=headers),
                        await raw.get(served.url(), headers={**headers, "Accept": "text/event-stream"}),
                        await raw.delete(served.url(), headers=headers),
                    ]
                    assert [r.status_code for r in responses] == [status] * 3, [r.text for r in responses]
                    assert all("hijacked" not in r.text for r in responses)
            # The other token's DELETE did not end the session: its owner goes on using it.
            second = await session.call_tool("echo", {"message": "after"})
            return [text_of(first), text_of(second)]

    assert asyncio.run(main()) == ["Echo: before", "Echo: after"]
    assert [(entry.account, entry.agent, entry.arguments_sha256) for entry in new_admissions(served.ledger, before)] == [
        ("account-a", "agent-a", call_of("before")),
        ("account-a", "agent-a", call_of("after")),
    ]


# (listener, Origin, Host, expected status); "{port}" is the listener's port.
ORIGIN_AND_HOST = [
    ("main", None, None, 200),
    ("main", "http://evil.example", None, 403),
    ("main", "null", None, 403),
    ("main", "http://localhost:3000", None, 200),
    ("main", "http://127.0.0.1:{port}", None, 200),
    ("main", "http://[::1]:8080", None, 200),
    ("main", "https://app.example.com", None, 200),
    ("main", "https://app.example.com:8443", None, 403),
    ("main", "http://app.example.com", None, 403),
    ("main", "https://app.example.com.evil.example", None, 403),
    ("main", "http://localhost.evil.example", None, 403),
    ("main", "http://localhost:3000/path", None, 403),
    ("main", None, "evil.example:{port}", 421),
    ("main", None, "127.0.0.1.evil.example:{port}", 421),
    ("main", None, "localhost:{port}", 200),
    ("main", None, "[::1]:{port}", 200),
    ("open", "http://evil.example", None, 403),
    ("open", None, "evil.example:{port}", 421),
    ("open", "http://localhost:5173", "localhost:{port}", 200),
    # Beyond loopback the Host cannot be known, but a browser's Origin still is.
    ("wide", None, "gateway.example:{port}", 200),
    ("wide", "http://evil.example", "gateway.example:{port}", 403),
    ("wide", "http://0.0.0.0:{port}", None, 403),
]


@pytest.mark.parametrize(("listener", "origin", "host", "status"), ORIGIN_AND_HOST)
def test_origin_and_host_are_checked_before_anything_else(
    served: Served, listener: str, origin: str | None, host: str | None, status: int
) -> None:
    url = served.url(listener)
    port = httpx.URL(url).port
    headers = dict(auth(served.tokens["agent-a"]))
    if origin is not None:
        headers["Origin"] = origin.format(port=port)
    if host is not None:
        headers["Host"] = host.format(port=port)
    response = post(url, INITIALIZE, headers)
    assert response.status_code == status, response.text
    assert ("mcp-session-id" in response.headers) == (status == 200)
    if status == 403:
        # Refused for its origin even without a token: nothing about the token is revealed.
        del headers["Authorization"]
        assert post(url, INITIALIZE, headers).status_code == 403


def test_bodies_beyond_the_limit_are_refused(served: Served) -> None:
    url = served.url("small")
    padded = json.loads(json.dumps(INITIALIZE))
    padded["params"]["padding"] = "x" * 4096

    def chunks() -> Iterator[bytes]:
        data = json.dumps(padded).encode()
        for start in range(0, len(data), 512):
            yield data[start:start + 512]

    with httpx.Client(timeout=30) as client:
        headers = {**MCP_HEADERS, **auth(served.tokens["agent-a"])}
        declared = client.post(url, content=json.dumps(padded), headers=headers)
        streamed = client.post(url, content=chunks(), headers=headers)  # chunked: no Content-Length
        fits = client.post(url, content=json.dumps(INITIALIZE), headers=headers)
    assert [declared.status_code, streamed.status_code, fits.status_code] == [413, 413, 200]
    assert "transfer-encoding" not in declared.request.headers
    assert streamed.request.headers.get("transfer-encoding") == "chunked"


def test_the_tokens_file_is_read_again_when_it_changes(served: Served) -> None:
    listener = served.listeners["watched"]
    assert listener.tokens_path is not None
    path, url = listener.tokens_path, listener.url
    keeper, leaver = served.watched["keeper"], served.watched["leaver"]

    def statuses(*tokens: str) -> list[int]:
        return [post(url, INITIALIZE, auth(token)).status_code for token in tokens]

    def echo(message: str) -> dict[str, object]:
        return {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                "params": {"name": "echo", "arguments": {"message": message}}}

    opened = post(url, INITIALIZE, auth(leaver))
    assert opened.status_code == 200
    session = {"mcp-session-id": opened.headers["mcp-session-id"], "mcp-protocol-version": LATEST_PROTOCOL_VERSION}
    assert post(url, {"jsonrpc": "2.0", "method": "notifications/initialized"},
                {**auth(leaver), **session}).status_code == 202
    answered = post(url, echo("still mine"), {**auth(leaver), **session})
    assert answered.status_code == 200 and "Echo: still mine" in answered.text

    digest = hashlib.sha256(leaver.encode()).hexdigest()
    assert tokens_main([str(path), "remove", digest[:8]]) == 0
    # The session the removed token opened is closed to it as well.
    refused = post(url, echo("revoked"), {**auth(leaver), **session})
    assert refused.status_code == 401 and "revoked" not in refused.text
    assert statuses(keeper, leaver) == [200, 401]
    # Unusable (open to others): no one gets in, not even the keeper, until it is private again.
    path.chmod(0o644)
    assert statuses(keeper, leaver) == [503, 503]
    path.chmod(0o600)
    assert statuses(keeper, leaver) == [200, 401]
    newcomer = add_token(path, "newcomer", "account-a")[0]
    assert statuses(newcomer, keeper) == [200, 200]


@pytest.mark.parametrize(
    ("host", "allowed"),
    [("127.0.0.1", True), ("127.8.9.10", True), ("::1", True), ("[::1]", True), ("localhost", True),
     ("LOCALHOST", True), ("0.0.0.0", False), ("::", False), ("192.0.2.7", False), ("::ffff:192.0.2.7", False),
     ("gateway.example", False), ("localhost.example", False), ("128.0.0.1", False), ("", False)],
)
def test_without_tokens_only_loopback_may_be_listened_on(host: str, allowed: bool) -> None:
    if allowed:
        check_listen(host, tokens_configured=False)
    else:
        with pytest.raises(ListenRefused, match="tokens|no host"):
            check_listen(host, tokens_configured=False)
    if host:
        check_listen(host, tokens_configured=True)


@dataclass
class BareServer:
    server: Server[Any, Any] = field(default_factory=lambda: Server("bare"))


@pytest.mark.parametrize("origin", ["app.example.com", "https://app.example.com/", "ftp://app.example.com",
                                    "null", "https://user@app.example.com", "https://app.example.com:99999"])
def test_a_malformed_allowed_origin_is_refused(origin: str) -> None:
    with pytest.raises(HttpError, match="is not an origin"):
        build_app(BareServer(), None, [origin])


def wait_for_port(port: int, process: subprocess.Popen[bytes], timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert process.poll() is None, "the gateway exited before it listened"
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on port {port}")


def test_the_cli_serves_http_and_keeps_tokens_out_of_its_logs(
    tmp_path: Path, mcp_peers: Peers, write_policy: PolicyWriter, ledger_path: Path
) -> None:
    policy = write_policy(tools=[{"match": "*", "cost": 1.0}])
    tokens_path = tmp_path / "tokens.toml"
    good = add_token(tokens_path, "agent-a", "account-a")[0]
    # Tokens that look like ours but are not, and one that differs from ours in its last place.
    bad = [secrets.token_urlsafe(32), good[:-1] + ("A" if good[-1] != "A" else "B")]
    port = free_port()
    stdout, stderr = tmp_path / "stdout", tmp_path / "stderr"
    with stdout.open("wb") as out, stderr.open("wb") as err:
        process = subprocess.Popen(
            gateway_command(policy, mcp_peers.everything(), "--listen", f"127.0.0.1:{port}",
                            "--tokens", str(tokens_path), "--allow-origin", "https://console.example:8443",
                            "--verbose"),
            stdout=out, stderr=err, env=gateway_env())
    try:
        wait_for_port(port, process)
        url = f"http://127.0.0.1:{port}/mcp"

        async def main() -> str:
            async with AsyncExitStack() as stack:
                session, _ = await open_session(stack, url, auth(good))
                result = await session.call_tool("echo", {"message": "over http"})
            return text_of(result)

        assert asyncio.run(main()) == "Echo: over http"
        for token in bad:
            assert post(url, INITIALIZE, auth(token)).status_code == 401
        # --allow-origin lets that browser origin through, and no other.
        assert post(url, INITIALIZE, {**auth(good), "Origin": "https://console.example:8443"}).status_code == 200
        assert post(url, INITIALIZE, {**auth(good), "Origin": "https://evil.example:8443"}).status_code == 403
        process.send_signal(signal.SIGTERM)
        assert process.wait(30) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    logs = stderr.read_text(errors="replace")
    # The logs were captured (so their silence about tokens means something) ...
    assert f"Uvicorn running on http://127.0.0.1:{port}" in logs, logs
    assert "Traceback" not in logs, logs  # SIGTERM shut it down gracefully
    assert logs.count("refused a request with an unknown bearer token") == len(bad), logs
    # ... and name no token, good or bad, nor the Authorization header that carried them.
    for token in (good, *bad):
        assert token not in logs
    assert "bearer " + good.lower() not in logs.lower()
    assert stdout.read_text() == ""
    stories = audit(ledger_path, "account-a").admissions.values()
    assert [(story.agent, story.tool, story.kinds) for story in stories] == [("agent-a", "echo", ["admitted", "settled"])]


@dataclass
class UnstartedGateway:
    """What serve_http reads of a gateway before it listens."""

    policy: Policy
    server: Server[Any, Any] = field(default_factory=lambda: Server("unstarted"))


@pytest.mark.parametrize(
    ("listen", "tokens", "error", "message"),
    [
        ("0.0.0.0", None, ListenRefused, "listening beyond loopback .* needs bearer tokens"),
        ("::", None, ListenRefused, "listening beyond loopback .* needs bearer tokens"),
        ("192.0.2.7", None, ListenRefused, "listening beyond loopback .* needs bearer tokens"),
        ("127.0.0.1", "world-readable", TokensError, r"group or others may open it \(mode 0644\).*chmod 600"),
        ("127.0.0.1", "empty", TokensError, "holds no tokens, so no client could connect"),
        ("0.0.0.0", "broken", TokensError, r"tokens.toml:2: agent: missing"),
        ("0.0.0.0", "missing", TokensError, r"tokens.toml: no such file"),
    ],
)
def test_serve_http_refuses_to_start_unsafely(
    tmp_path: Path, write_policy: PolicyWriter, listen: str, tokens: str | None,
    error: type[Exception], message: str
) -> None:
    path = tmp_path / "tokens.toml"
    if tokens == "world-readable":
        add_token(path, "agent-a", "account-a")
        path.chmod(0o644)
    elif tokens == "empty":
        path.write_text("# none yet\n")
        path.chmod(0o600)
    elif tokens == "broken":
        path.write_text(f'\n[[tokens]]\nsha256 = "{"ab" * 32}"\naccount = "b"\n')
        path.chmod(0o600)
    port = free_port()
    gateway = UnstartedGateway(load_policy(write_policy()))
    with pytest.raises(error, match=message):
        asyncio.run(serve_http(gateway, listen, port, None if tokens is None else str(path)))
    # Refused before listening: the port is still free.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", port))


def test_the_cli_exits_2_when_told_to_listen_beyond_loopback_without_tokens(
    mcp_peers: Peers, write_policy: PolicyWriter
) -> None:
    done = subprocess.run(
        gateway_command(write_policy(), mcp_peers.everything(), "--listen", f"0.0.0.0:{free_port()}"),
        capture_output=True, text=True, env=gateway_env(), timeout=60)
    assert done.returncode == 2, done.stderr
    assert "needs bearer tokens" in done.stderr
    assert "Uvicorn running" not in done.stderr
