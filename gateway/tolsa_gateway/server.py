"""``Gateway``: an MCP server in front of upstream MCP servers, every tool call admitted through the
ledger first.

One ``Gateway`` holds the policy, one ``AsyncLedger``, the upstreams and one low-level MCP
``Server`` (``gateway.server``) whose handlers:

- list the upstreams' tools under the names the client sees (``SERVER__TOOL`` with the policy's
  ``[[servers]]``, the upstream's own names for the single upstream given on the command line),
  their schemas and annotations as the upstream listed them;
- pass resources (list, templates, read) and prompts (list, get) through, routed by the URI or
  name each upstream listed (the first server in the policy's order wins a name two list);
- handle ``tools/call`` through the gate (``gate.py``).

Stdio (``serve_stdio``) serves one client on the process's stdin and stdout; the HTTP mode runs the
same ``server`` under streamable HTTP with ``initialization_options()``, putting each caller into
the request's scope as ``scope["tolsa_caller"]`` (with ``.agent`` and ``.account``).

Protocol revisions: whatever the MCP SDK in use negotiates, with the client and with every
upstream alike: with mcp 1.28, 2024-11-05, 2025-03-26, 2025-06-18 and 2025-11-25 (the latest,
offered first); ``PROTOCOL_VERSIONS`` and ``LATEST_PROTOCOL_VERSION`` here say which at run time.
"""

from __future__ import annotations

import logging
import re
from collections.abc import Awaitable, Callable
from contextlib import AsyncExitStack
from types import TracebackType
from typing import Any, Self, TextIO

import anyio
import mcp.types as types
from mcp.server.lowlevel import NotificationOptions, Server
from mcp.server.models import InitializationOptions
from mcp.server.stdio import stdio_server
from mcp.shared.exceptions import McpError
from mcp.shared.version import SUPPORTED_PROTOCOL_VERSIONS
from tolsa_ledger import AsyncLedger, LedgerError

from .gate import DEFAULT_PROGRESS_INTERVAL_SECONDS, Caller, Gate, Notify, RoutedTool, printable
from .policy import Policy, ServerSpec
from .upstream import DEFAULT_CALL_TIMEOUT_SECONDS, DEFAULT_START_TIMEOUT_SECONDS, Upstream, UpstreamFailed

__all__ = [
    "LATEST_PROTOCOL_VERSION",
    "PROTOCOL_VERSIONS",
    "Gateway",
    "GatewayError",
]

log = logging.getLogger("tolsa_gateway.server")

LATEST_PROTOCOL_VERSION: str = types.LATEST_PROTOCOL_VERSION
PROTOCOL_VERSIONS: tuple[str, ...] = tuple(SUPPORTED_PROTOCOL_VERSIONS)

SERVER_NAME = "tolsa-gateway"
# The longest a gateway takes to stop: its upstreams' grace periods, then the ledger's close.
SHUTDOWN_SECONDS = 15.0
SEPARATOR = "__"
# The agent id of a stdio client that gives no name and for which the policy names none.
ANONYMOUS_AGENT = "mcp-client"


class GatewayError(Exception):
    """The gateway cannot start: its ledger cannot be opened or an upstream cannot be started."""


def _resource_error(text: str) -> McpError:
    return McpError(types.ErrorData(code=types.INVALID_PARAMS, message=text))


def _template_pattern(template: str) -> re.Pattern[str]:
    """A URI template's pattern: a simple ``{name}`` takes one path segment, a ``{+name}`` or
    ``{#name}`` anything; the rest must match literally."""
    parts: list[str] = []
    for literal, expression in re.findall(r"([^{]*)(\{[^}]*\}|$)", template):
        parts.append(re.escape(literal))
        if expression:
            parts.append(".*" if expression[1:2] in ("+", "#") else "[^/?#]*")
    return re.compile("".join(parts))


class Gateway:
    """The gateway: ``async with Gateway(policy, upstream) as gateway: await gateway.serve_stdio()``.

    `upstream` is the single server given on the command line; a policy with ``[[servers]]``
    takes none. Entering starts the ledger and every upstream (``GatewayError`` when one cannot
    be started); leaving stops them.
    """

    def __init__(
        self,
        policy: Policy,
        upstream: ServerSpec | None = None,
        *,
        call_timeout_seconds: float = DEFAULT_CALL_TIMEOUT_SECONDS,
        start_timeout_seconds: float = DEFAULT_START_TIMEOUT_SECONDS,
        progress_interval_seconds: float = DEFAULT_PROGRESS_INTERVAL_SECONDS,
        errlog: TextIO | None = None,
    ) -> None:
        if policy.servers and upstream is not None:
            raise GatewayError(
                f"{policy.path} lists [[servers]]; give either those or one upstream command after --, not both"
            )
        if not policy.servers and upstream is None:
            raise GatewayError(f"{policy.path} lists no [[servers]]; give the upstream command after --")
        self.policy = policy
        self._specs: tuple[ServerSpec, ...] = policy.servers if policy.servers else (upstream,)  # type: ignore[assignment]
        self._call_timeout = call_timeout_seconds
        self._start_timeout = start_timeout_seconds
        self._progress_interval = progress_interval_seconds
        self._errlog = errlog
        self._stack: AsyncExitStack | None = None
        self._ledger: AsyncLedger | None = None
        self._gate: Gate | None = None
        self.upstreams: list[Upstream] = []
        self.server: Server[Any, Any] = Server(
            SERVER_NAME,
            instructions=(
                "Every tool call passes through a ledger that certifies it against the account's budget and "
                "rate limits first. A call may wait for a person's approval; progress notifications say so."
            ),
        )
        self._register()

    # -- life cycle

    @property
    def ledger(self) -> AsyncLedger:
        if self._ledger is None:
            raise RuntimeError("the gateway is not running")
        return self._ledger

    @property
    def gate(self) -> Gate:
        if self._gate is None:
            raise RuntimeError("the gateway is not running")
        return self._gate

    async def __aenter__(self) -> Self:
        stack = AsyncExitStack()
        await stack.__aenter__()
        try:
            try:
                self._ledger = await AsyncLedger.connect(self.policy.ledger, create=True)
            except LedgerError as err:
                raise GatewayError(f"the ledger cannot be opened: {err}") from None
            stack.push_async_callback(self._close_ledger)
            task_group = await stack.enter_async_context(anyio.create_task_group())
            stack.callback(task_group.cancel_scope.cancel)
            self.upstreams = [
                Upstream(
                    spec,
                    task_group,
                    call_timeout_seconds=self._call_timeout,
                    start_timeout_seconds=self._start_timeout,
                    errlog=self._errlog,
                )
                for spec in self._specs
            ]
            stack.push_async_callback(self._close_upstreams)
            for upstream in self.upstreams:
                try:
                    await upstream.start()
                except UpstreamFailed as failure:
                    name = f'upstream "{upstream.spec.name}"' if upstream.spec.name else "the upstream"
                    raise GatewayError(f"{name} ({upstream.label}) cannot be started: {failure.reason}") from None
            self._gate = Gate(self.policy, self._ledger, progress_interval_seconds=self._progress_interval)
        except BaseException:
            await stack.aclose()
            raise
        self._stack = stack
        return self

    async def _close_upstreams(self) -> None:
        # Shielded, for a bounded time (each step here): a gateway stopped by a signal (a
        # cancellation) still stops its upstreams and closes its ledger.
        with anyio.CancelScope(shield=True, deadline=anyio.current_time() + SHUTDOWN_SECONDS):
            async with anyio.create_task_group() as group:
                for upstream in self.upstreams:
                    group.start_soon(upstream.close)

    async def _close_ledger(self) -> None:
        if self._ledger is not None:
            with anyio.CancelScope(shield=True, deadline=anyio.current_time() + SHUTDOWN_SECONDS):
                await self._ledger.close()

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        stack, self._stack = self._stack, None
        if stack is not None:
            await stack.aclose()

    def initialization_options(self) -> InitializationOptions:
        """What the gateway tells a client at initialization: its name, instructions and
        capabilities (tools, resources and prompts)."""
        return self.server.create_initialization_options(NotificationOptions())

    async def serve_stdio(self) -> None:
        """Serves one client on this process's stdin and stdout until it closes stdin."""
        async with stdio_server() as (read_stream, write_stream):
            await self.server.run(read_stream, write_stream, self.initialization_options())

    # -- routing

    def tools(self) -> list[RoutedTool]:
        """Every tool as the client sees it, from the upstreams' latest listings."""
        return [route for route, _ in self._routes().values()]

    def _routes(self) -> dict[str, tuple[RoutedTool, Upstream]]:
        several = bool(self.policy.servers)
        routes: dict[str, tuple[RoutedTool, Upstream]] = {}
        for upstream in self.upstreams:
            for tool in upstream.listing.tools:
                name = f"{upstream.spec.name}{SEPARATOR}{tool.name}" if several else tool.name
                if name in routes:
                    log.warning("upstream %s lists tool %s twice; the first is kept", upstream.label, printable(name, 120))
                    continue
                routes[name] = (RoutedTool(name, tool.name, upstream.label, tool, upstream.spec.trusted), upstream)
        return routes

    async def _relist(self) -> None:
        for upstream in self.upstreams:
            try:
                await upstream.relist()
            except UpstreamFailed as failure:
                log.warning("upstream %s could not be listed: %s", upstream.label, failure.reason)

    def _upstream_for_uri(self, uri: str) -> Upstream:
        for upstream in self.upstreams:
            if any(str(resource.uri) == uri for resource in upstream.listing.resources):
                return upstream
        for upstream in self.upstreams:
            if any(_template_pattern(t.uriTemplate).fullmatch(uri) for t in upstream.listing.resource_templates):
                return upstream
        raise _resource_error(f"no upstream lists the resource {printable(uri, 200)}")

    def _upstream_for_prompt(self, name: str) -> Upstream:
        for upstream in self.upstreams:
            if any(prompt.name == name for prompt in upstream.listing.prompts):
                return upstream
        raise _resource_error(f"no upstream lists the prompt {printable(name, 120)}")

    # -- the caller

    def _caller(self) -> Caller:
        """Who makes the current request: the HTTP layer's caller when there is one, else the
        policy's account and agent (the client's own name when the policy names no agent)."""
        context = self.server.request_context
        request = context.request
        scope = getattr(request, "scope", None) if request is not None else None
        caller = scope.get("tolsa_caller") if isinstance(scope, dict) else None
        if caller is not None:
            agent, account = getattr(caller, "agent", None), getattr(caller, "account", None)
            if not isinstance(agent, str) or not isinstance(account, str) or not agent or not account:
                raise RuntimeError("the HTTP layer put a caller without an agent and an account into the scope")
            return Caller(agent, account)
        agent = self.policy.agent
        if agent is None:
            params = context.session.client_params
            agent = printable(params.clientInfo.name, 128) if params is not None else ""
        return Caller(agent or ANONYMOUS_AGENT, self.policy.account)

    # -- handlers

    def _register(self) -> None:
        handlers: dict[type, Callable[[Any], Awaitable[types.ServerResult]]] = {
            types.ListToolsRequest: self._list_tools,
            types.CallToolRequest: self._call_tool,
            types.ListResourcesRequest: self._list_resources,
            types.ListResourceTemplatesRequest: self._list_resource_templates,
            types.ReadResourceRequest: self._read_resource,
            types.ListPromptsRequest: self._list_prompts,
            types.GetPromptRequest: self._get_prompt,
        }
        self.server.request_handlers.update(handlers)

    async def _list_tools(self, request: types.ListToolsRequest) -> types.ServerResult:
        await self._relist()
        tools = [route.tool.model_copy(update={"name": route.name}) for route in self.tools()]
        return types.ServerResult(types.ListToolsResult(tools=tools))

    async def _call_tool(self, request: types.CallToolRequest) -> types.ServerResult:
        context = self.server.request_context
        caller = self._caller()
        name = request.params.name
        found = self._routes().get(name)
        if found is None:
            await self._relist()  # the upstream may have added it since it was last listed
            found = self._routes().get(name)
        meta = request.params.meta
        token = meta.progressToken if meta is not None else None
        session = context.session
        related = str(context.request_id)

        async def notify(message: str, waited: float, total: float) -> None:
            if token is not None:
                await session.send_progress_notification(token, waited, total, message, related_request_id=related)

        async def relay_progress(progress: float, total: float | None = None, message: str | None = None) -> None:
            # The upstream's own progress on a call that runs, passed on under the client's token.
            if token is not None:
                await session.send_progress_notification(token, progress, total, message, related_request_id=related)

        route, upstream = found if found is not None else (None, None)

        async def forward(arguments: dict[str, object], sent: anyio.Event) -> types.CallToolResult:
            assert route is not None and upstream is not None
            return await upstream.call_tool(
                route.upstream_name, arguments, sent=sent, on_progress=relay_progress if token is not None else None
            )

        gate_notify: Notify | None = notify if token is not None else None
        result = await self.gate.call(caller, name, route, request.params.arguments, context.request_id, forward, gate_notify)
        return types.ServerResult(result)

    async def _list_resources(self, request: types.ListResourcesRequest) -> types.ServerResult:
        await self._relist()
        resources = [resource for upstream in self.upstreams for resource in upstream.listing.resources]
        return types.ServerResult(types.ListResourcesResult(resources=resources))

    async def _list_resource_templates(self, request: types.ListResourceTemplatesRequest) -> types.ServerResult:
        templates = [t for upstream in self.upstreams for t in upstream.listing.resource_templates]
        return types.ServerResult(types.ListResourceTemplatesResult(resourceTemplates=templates))

    async def _read_resource(self, request: types.ReadResourceRequest) -> types.ServerResult:
        upstream = self._upstream_for_uri(str(request.params.uri))
        try:
            return types.ServerResult(await upstream.read_resource(request.params.uri))
        except UpstreamFailed as failure:
            raise _resource_error(f"the upstream {upstream.label} failed: {failure.reason}") from None

    async def _list_prompts(self, request: types.ListPromptsRequest) -> types.ServerResult:
        prompts = [prompt for upstream in self.upstreams for prompt in upstream.listing.prompts]
        return types.ServerResult(types.ListPromptsResult(prompts=prompts))

    async def _get_prompt(self, request: types.GetPromptRequest) -> types.ServerResult:
        upstream = self._upstream_for_prompt(request.params.name)
        try:
            return types.ServerResult(await upstream.get_prompt(request.params.name, request.params.arguments))
        except UpstreamFailed as failure:
            raise _resource_error(f"the upstream {upstream.label} failed: {failure.reason}") from None
