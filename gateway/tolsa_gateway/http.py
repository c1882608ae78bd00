"""The gateway's streamable HTTP mode: many clients on one listening socket, at ``/mcp`` (and the
gateway's metrics at ``/metrics``, see ``telemetry``).

In front of the MCP SDK's session manager sits one ASGI layer that, for every request and before
any session is created or found:
- checks ``Host`` on a loopback listen, so a web page whose name was rebound to 127.0.0.1 is turned
  away (421), and ``Origin`` always: a browser page from any host but the listen host, loopback,
  or an allowed origin gets 403;
- with a tokens file, requires ``Authorization: Bearer TOKEN`` (else 401 with
  ``WWW-Authenticate: Bearer``), and hands the token's caller to the gate as
  ``scope["tolsa_caller"]``. The session manager binds each session to the token that created it
  (``scope["user"]``): another token presenting the session id is told no such session exists.
  The tokens file is read again when it changes, so a token removed from it stops working
  within a second; while the file is unusable (broken, open to others) every request gets 503;
- refuses a request body larger than the gateway could ever forward (413).

The SDK's own ``TransportSecuritySettings`` is not used: it checks inside the transport, after the
session manager has already started a session for the request, and it can check ``Origin`` only
together with ``Host``, which a listen beyond loopback cannot name.

Without a tokens file the gateway listens on loopback only, and every client is the policy's
account and agent.
"""

from __future__ import annotations

import contextlib
import ipaddress
import logging
import re
from collections.abc import AsyncIterator, Iterable, Sequence
from typing import Any, Final, Protocol
from urllib.parse import urlsplit

import uvicorn
from mcp.server.auth.middleware.bearer_auth import AuthenticatedUser
from mcp.server.auth.provider import AccessToken
from mcp.server.lowlevel.server import Server
from mcp.server.streamable_http_manager import StreamableHTTPSessionManager
from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from .policy import Policy
from .telemetry import METRICS
from .tokens import Caller, Tokens, TokensError, WatchedTokens, load_tokens

__all__ = [
    "DEFAULT_MAX_BODY_BYTES",
    "CALLER_SCOPE_KEY",
    "HttpError",
    "ListenRefused",
    "ServeFailed",
    "build_app",
    "check_listen",
    "is_loopback",
    "prepare_listen",
    "serve_http",
]

logger = logging.getLogger("tolsa_gateway.http")

CALLER_SCOPE_KEY: Final = "tolsa_caller"
# A request body larger than this is refused before anything reads it as JSON-RPC.
DEFAULT_MAX_BODY_BYTES: Final = 4 * 1024 * 1024
# A session no request has touched for this long is closed; a call in flight keeps its own request.
DEFAULT_SESSION_IDLE_SECONDS: Final = 3600.0
MCP_PATH: Final = "/mcp"
# The gateway's metrics (``telemetry.METRICS``), behind the same checks as /mcp: with tokens, any
# valid token may read them (they name tools, never accounts or arguments); without, they are
# open to loopback like /mcp. Served beside the session manager, never through it.
METRICS_PATH: Final = "/metrics"
_DIGITS: Final = re.compile(r"[0-9]{1,20}")


class HttpError(Exception):
    """The HTTP mode cannot start as asked; ``str(e)`` says why (the CLI exits 2)."""


class ListenRefused(HttpError):
    pass


class ServeFailed(HttpError):
    pass


class ServesMcp(Protocol):
    """What ``build_app`` needs of the gateway: its MCP server."""

    @property
    def server(self) -> Server[Any, Any]: ...


class ServesPolicy(ServesMcp, Protocol):
    """What ``serve_http`` needs of the gateway: its MCP server and its policy."""

    @property
    def policy(self) -> Policy: ...


def is_loopback(host: str) -> bool:
    """Whether ``host`` (a name or address, IPv6 with or without brackets) is this machine only:
    ``localhost``, 127.0.0.0/8 or ::1."""
    name = host.lower()
    if name.startswith("[") and name.endswith("]"):
        name = name[1:-1]
    if name == "localhost":
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


def check_listen(host: str, tokens_configured: bool) -> None:
    """Refuse to listen beyond loopback without tokens: anyone who could reach the port could
    otherwise spend the account."""
    if not host:
        raise ListenRefused("--listen: no host given; use 127.0.0.1:PORT")
    if not tokens_configured and not is_loopback(host):
        raise ListenRefused(
            f"--listen {host}: listening beyond loopback (127.0.0.0/8, ::1, localhost) needs bearer tokens; "
            "make a tokens file with `tolsa-gateway tokens FILE add --agent A --account B` and pass "
            "it with --tokens FILE, or listen on 127.0.0.1"
        )


def prepare_listen(host: str, tokens_path: str | None) -> Tokens | None:
    """Everything ``serve_http`` checks before it listens: the listen address against the tokens
    (``check_listen``) and the tokens file, which must hold a token. A command line calls it
    before starting anything else, to refuse early; ``serve_http`` calls it again."""
    check_listen(host, tokens_path is not None)
    if tokens_path is None:
        return None
    tokens = load_tokens(tokens_path)
    if not tokens.entries:
        raise TokensError(f"{tokens.path}: holds no tokens, so no client could connect; add one with "
                          f"`tolsa-gateway tokens {tokens_path} add --agent A --account B`")
    return tokens


def _split_origin(value: str) -> tuple[str, str, int] | None:
    """``(scheme, host, port)`` of a serialized origin, or None when it is not one (``null``,
    a path, a user name...)."""
    try:
        parts = urlsplit(value)
        port = parts.port
    except ValueError:
        return None
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https") or not parts.hostname:
        return None
    if parts.path or parts.query or parts.fragment or parts.username is not None or parts.password is not None:
        return None
    return scheme, parts.hostname.lower(), port if port is not None else (443 if scheme == "https" else 80)


def _host_name(value: str) -> str | None:
    """The host of a ``Host`` header (``name[:port]``, ``[v6][:port]``), or None when malformed."""
    try:
        parts = urlsplit("//" + value)
        _ = parts.port
    except ValueError:
        return None
    if parts.path or parts.query or parts.fragment or parts.username is not None or not parts.hostname:
        return None
    return parts.hostname.lower()


def _parse_origins(origins: Iterable[str]) -> frozenset[tuple[str, str, int]]:
    parsed: set[tuple[str, str, int]] = set()
    for origin in origins:
        split = _split_origin(origin)
        if split is None:
            raise HttpError(f"allowed origin {origin!r} is not an origin like https://host[:port]")
        parsed.add(split)
    return frozenset(parsed)


def _header_values(scope: Scope, name: bytes) -> list[str]:
    return [value.decode("latin-1") for key, value in scope["headers"] if key.lower() == name]


class _Guard:
    """The ASGI layer in front of the whole application (see the module's docstring)."""

    def __init__(self, app: ASGIApp, *, tokens: WatchedTokens | None,
                 allowed_origins: frozenset[tuple[str, str, int]], listen_host: str, max_body_bytes: int) -> None:
        self.app = app
        self.tokens = tokens
        self.tokens_error: str | None = None  # the last complaint logged about the tokens file
        self.check_host = is_loopback(listen_host)
        listen = listen_host.lower().removeprefix("[").removesuffix("]")
        try:
            wildcard = ipaddress.ip_address(listen).is_unspecified
        except ValueError:
            wildcard = False
        self.listen_name = None if wildcard else listen
        self.allowed_origins = allowed_origins
        self.max_body_bytes = max_body_bytes

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            await self.app(scope, receive, send)
            return
        if scope["type"] != "http":
            # No WebSocket endpoint: close before the application sees it.
            if await receive() == {"type": "websocket.connect"}:
                await send({"type": "websocket.close", "code": 1008})
            return
        refusal = self._refusal(scope)
        if refusal is not None:
            await refusal(scope, receive, send)
            return
        try:
            caller = self._caller(scope)
        except TokensError as error:
            if str(error) != self.tokens_error:
                self.tokens_error = str(error)
                logger.error("the tokens file cannot be used; every request is refused until it is fixed: %s", error)
            await JSONResponse({"error": "the gateway's tokens file cannot be used; ask its operator"},
                               status_code=503)(scope, receive, send)
            return
        if caller is None and self.tokens is not None:
            await self._unauthorized(scope, receive, send)
            return
        body = await self._read_body(scope, receive, send)
        if body is None:
            return
        scope = dict(scope)
        if caller is not None:
            digest, who = caller
            scope[CALLER_SCOPE_KEY] = who
            # The session manager binds a session to the credential that created it.
            scope["user"] = AuthenticatedUser(AccessToken(token=digest, client_id=digest, scopes=[]))
        await self.app(scope, _replay(body, receive), send)

    def _refusal(self, scope: Scope) -> JSONResponse | None:
        if self.check_host:
            hosts = _header_values(scope, b"host")
            name = _host_name(hosts[0]) if len(hosts) == 1 else None
            if name is None or not (is_loopback(name) or name == self.listen_name):
                logger.warning("refused a request whose Host header names no loopback host (DNS rebinding?)")
                return JSONResponse({"error": "the Host header must name this loopback listener"},
                                    status_code=421)
        origins = _header_values(scope, b"origin")
        if origins:
            parsed = _split_origin(origins[0]) if len(origins) == 1 else None
            if parsed is None or not (is_loopback(parsed[1]) or parsed[1] == self.listen_name
                                      or parsed in self.allowed_origins):
                logger.warning("refused a request from a web origin that is not allowed")
                return JSONResponse({"error": "this origin may not use the gateway"}, status_code=403)
        return None

    def _caller(self, scope: Scope) -> tuple[str, Caller] | None:
        """The presented token's digest and caller; None without a valid token. ``TokensError``
        when the tokens file has become unusable."""
        if self.tokens is None:
            return None
        tokens = self.tokens.current()
        self.tokens_error = None
        values = _header_values(scope, b"authorization")
        if len(values) != 1:
            return None
        scheme, _, token = values[0].strip().partition(" ")
        token = token.strip()
        if scheme.lower() != "bearer" or not token or any(char.isspace() for char in token):
            return None
        entry = tokens.lookup(token)
        if entry is None:
            return None
        return entry.sha256, entry.caller

    async def _unauthorized(self, scope: Scope, receive: Receive, send: Send) -> None:
        presented = bool(_header_values(scope, b"authorization"))
        challenge = 'Bearer realm="tolsa-gateway"'
        if presented:
            challenge += ', error="invalid_token"'
            # Never the token itself, nor anything derived from it.
            logger.warning("refused a request with an unknown bearer token")
        response = JSONResponse({"error": "a valid bearer token is required"}, status_code=401,
                                headers={"WWW-Authenticate": challenge})
        await response(scope, receive, send)

    async def _read_body(self, scope: Scope, receive: Receive, send: Send) -> bytes | None:
        """The whole request body; None once a 413 has been sent for one that is too large, or
        when the client left before the end of it."""
        declared = _header_values(scope, b"content-length")
        too_large = JSONResponse({"error": f"the request body is larger than {self.max_body_bytes} bytes"},
                                 status_code=413)
        if any(not _DIGITS.fullmatch(value.strip()) or int(value) > self.max_body_bytes for value in declared):
            await too_large(scope, receive, send)
            return None
        chunks: list[bytes] = []
        size = 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                return None  # the client went away before it finished: no one to answer
            chunk = message.get("body", b"")
            size += len(chunk)
            if size > self.max_body_bytes:
                await too_large(scope, receive, send)
                return None
            chunks.append(chunk)
            if not message.get("more_body", False):
                return b"".join(chunks)


def _replay(body: bytes, receive: Receive) -> Receive:
    """A ``receive`` that gives the body already read, then whatever the connection says next."""
    sent = False

    async def replay() -> Message:
        nonlocal sent
        if not sent:
            sent = True
            return {"type": "http.request", "body": body, "more_body": False}
        return await receive()

    return replay


class _Endpoint:
    """The session manager as a plain ASGI application (Starlette would wrap a bound method as a
    request/response function)."""

    def __init__(self, manager: StreamableHTTPSessionManager) -> None:
        self.manager = manager

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        await self.manager.handle_request(scope, receive, send)


async def _metrics(request: Request) -> Response:
    if METRICS is None:
        return JSONResponse({"error": "metrics need prometheus_client, which is not installed"}, status_code=404)
    body, content_type = METRICS.exposition()
    return Response(body, media_type=content_type, headers={"Cache-Control": "no-store"})


def build_app(gateway: ServesMcp, tokens: Tokens | None, allowed_origins: Sequence[str], *,
              listen_host: str = "127.0.0.1", max_body_bytes: int = DEFAULT_MAX_BODY_BYTES,
              session_idle_seconds: float = DEFAULT_SESSION_IDLE_SECONDS,
              tokens_check_seconds: float = 1.0) -> Starlette:
    """The ASGI application of the HTTP mode, serving MCP at ``/mcp``. ``tokens`` None: no
    authentication (loopback only; see ``check_listen``); a ``Tokens`` with no entries lets no
    one in; the tokens' file is read again when it changes (looked at every
    ``tokens_check_seconds`` at most). ``allowed_origins``: browser origins
    (``https://host[:port]``) allowed besides the listen host and loopback. The metrics are at
    ``/metrics`` (``METRICS_PATH``), behind the same checks."""
    origins = _parse_origins(allowed_origins)
    manager = StreamableHTTPSessionManager(app=gateway.server, session_idle_timeout=session_idle_seconds)

    @contextlib.asynccontextmanager
    async def lifespan(_: Starlette) -> AsyncIterator[None]:
        async with manager.run():
            yield

    return Starlette(
        routes=[Route(MCP_PATH, endpoint=_Endpoint(manager)), Route(METRICS_PATH, endpoint=_metrics, methods=["GET"])],
        middleware=[Middleware(_Guard, tokens=None if tokens is None else WatchedTokens(tokens, tokens_check_seconds),
                               allowed_origins=origins,
                               listen_host=listen_host, max_body_bytes=max_body_bytes)],
        lifespan=lifespan,
    )


def _log_config(level: str) -> dict[str, Any]:
    # Uvicorn's own messages to stderr; no access log (it would show request lines, and nothing
    # here should ever be tempted to show headers). The gateway's loggers are the CLI's to set.
    return {
        "version": 1,
        "disable_existing_loggers": False,
        "formatters": {"default": {"()": "uvicorn.logging.DefaultFormatter",
                                   "fmt": "%(levelprefix)s %(message)s", "use_colors": False}},
        "handlers": {"stderr": {"formatter": "default", "class": "logging.StreamHandler",
                                "stream": "ext://sys.stderr"}},
        "loggers": {
            "uvicorn": {"handlers": ["stderr"], "level": level, "propagate": False},
            "uvicorn.error": {"level": level},
            "uvicorn.access": {"handlers": [], "level": "CRITICAL", "propagate": False},
        },
    }


async def serve_http(gateway: ServesPolicy, host: str, port: int, tokens_path: str | None, *,
                     allowed_origins: Sequence[str] = (), log_level: str = "info") -> None:
    """Serve the gateway over streamable HTTP on ``host:port`` until told to stop (SIGINT or
    SIGTERM). ``HttpError`` (or ``TokensError``) when it cannot start as asked."""
    tokens = prepare_listen(host, tokens_path)
    policy = gateway.policy
    # Room for the largest arguments the policy lets through, even written with escapes, and
    # the JSON-RPC around them; anything larger would be refused by the gate anyway.
    max_body_bytes = max(DEFAULT_MAX_BODY_BYTES, 2 * policy.max_argument_bytes + 65536)
    # A call waiting for a person keeps its request open, but the client may send nothing else
    # meanwhile: its session must outlive the longest wait.
    idle_seconds = max(DEFAULT_SESSION_IDLE_SECONDS, 2 * policy.approval_timeout_seconds)
    app = build_app(gateway, tokens, allowed_origins, listen_host=host, max_body_bytes=max_body_bytes,
                    session_idle_seconds=idle_seconds)
    config = uvicorn.Config(
        app, host=host.removeprefix("[").removesuffix("]"), port=port, lifespan="on",
        log_config=_log_config(log_level.upper()), access_log=False,
        proxy_headers=False, server_header=False, ws="none", timeout_graceful_shutdown=5,
    )
    server = uvicorn.Server(config)
    await server.serve()
    if not server.started:
        raise ServeFailed(f"the HTTP listener on {host}:{port} did not start (see the messages above)")
