"""A connection to one upstream MCP server, through the MCP SDK's client.

An ``Upstream`` starts its server (a child process spoken to over stdin/stdout, or a streamable
HTTP endpoint), initializes it and lists its tools, resources and prompts. A connection lives in
a task of the gateway's own task group, since the SDK's transports must be entered and left in one
task; calls from any task go through its ``ClientSession``. A connection that dies (the process
exits, closes its stdout, or a call to it times out) is marked lost and a new one is started on the
next call.

Whether a tool call "reached" the upstream decides whether its cost is charged when the upstream
fails: a request that the transport took (written to the child's stdin, handed to the HTTP client)
may have been carried out, so it counts as reached; one that never left this process does not.
"""

from __future__ import annotations

import logging
import os
import re
import sys
from collections.abc import Awaitable, Callable, Mapping
from contextlib import AsyncExitStack
from dataclasses import dataclass, field
from typing import Any, TextIO

import anyio
import anyio.abc
import httpx
import mcp.types as types
from anyio.streams.memory import MemoryObjectReceiveStream, MemoryObjectSendStream
from mcp.client.session import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client
from mcp.client.streamable_http import streamable_http_client
from mcp.shared.exceptions import McpError
from mcp.shared.message import ClientMessageMetadata, SessionMessage
from mcp.shared.session import ProgressFnT
from pydantic import AnyUrl

from .policy import ServerSpec

__all__ = [
    "DEFAULT_CALL_TIMEOUT_SECONDS",
    "DEFAULT_START_TIMEOUT_SECONDS",
    "MINIMAL_ENVIRONMENT_KEYS",
    "Upstream",
    "UpstreamFailed",
    "upstream_environment",
]

log = logging.getLogger("tolsa_gateway.upstream")

DEFAULT_CALL_TIMEOUT_SECONDS = 600.0
DEFAULT_START_TIMEOUT_SECONDS = 30.0
# The most pages and entries taken from one listing: a hostile upstream could page forever.
MAX_LIST_PAGES = 100
MAX_LIST_ENTRIES = 10_000
# What a child process inherits from the gateway's environment; its server's `env` is added. The
# SDK adds its own short list of the same kind (HOME, LOGNAME, PATH, SHELL, TERM, USER).
MINIMAL_ENVIRONMENT_KEYS = ("PATH", "HOME", "LANG")

# Commands that run another program named in their arguments.
_LAUNCHER = re.compile(r"node|nodejs|npx|deno|bun|uvx|pipx|python[0-9.]*")

type ProgressCallback = ProgressFnT  # (progress, total, message) of the upstream's progress


class UpstreamFailed(Exception):
    """The upstream did not answer: it could not be started, died, closed its output, timed out,
    or answered with a protocol error. `reached` says whether the request may have been carried
    out (the transport took it)."""

    def __init__(self, reason: str, *, reached: bool) -> None:
        super().__init__(reason)
        self.reason = reason
        self.reached = reached


def upstream_environment(spec_env: Mapping[str, str], parent: Mapping[str, str] | None = None) -> dict[str, str]:
    """The environment of an upstream child: PATH, HOME and LANG from the gateway's, then the
    server's own `env` from the policy. Nothing else of the gateway's environment (its secrets)."""
    source = os.environ if parent is None else parent
    env = {key: source[key] for key in MINIMAL_ENVIRONMENT_KEYS if key in source}
    env.update(spec_env)
    return env


@dataclass
class _Sent(ClientMessageMetadata):
    """Rides on a request's message to the transport: set once the transport took it."""

    event: anyio.Event = field(default_factory=anyio.Event)


@dataclass
class Listing:
    """What an upstream offered when it was last listed."""

    tools: list[types.Tool] = field(default_factory=list)
    resources: list[types.Resource] = field(default_factory=list)
    resource_templates: list[types.ResourceTemplate] = field(default_factory=list)
    prompts: list[types.Prompt] = field(default_factory=list)
    server_name: str = ""


class _Connection:
    """One started upstream: its session, and whether it was lost."""

    def __init__(self) -> None:
        self.session: ClientSession | None = None
        self.lost = anyio.Event()
        self.ended = anyio.Event()  # its task is done: the transport closed, the process gone
        self.listing = Listing()
        self.error: str | None = None


class Upstream:
    """One upstream MCP server. ``start`` within the gateway's task group; every other call may
    come from any task of it. A lost connection is started again by the next operation."""

    def __init__(
        self,
        spec: ServerSpec,
        task_group: anyio.abc.TaskGroup,
        *,
        call_timeout_seconds: float = DEFAULT_CALL_TIMEOUT_SECONDS,
        start_timeout_seconds: float = DEFAULT_START_TIMEOUT_SECONDS,
        errlog: TextIO | None = None,
    ) -> None:
        self.spec = spec
        self._task_group = task_group
        self._call_timeout = call_timeout_seconds
        self._start_timeout = start_timeout_seconds
        self._errlog = errlog
        self._connection: _Connection | None = None
        self._starting = anyio.Lock()
        self._closed = False
        self.starts = 0  # how many connections were started (the first one included)

    @property
    def label(self) -> str:
        """The server's name as the ledger records it for a tool call: the policy's name, or for
        the single upstream the basename of its command (or its URL's host): what the operator
        chose, never what the upstream says of itself."""
        if self.spec.name:
            return self.spec.name
        if self.spec.command is not None:
            label = os.path.basename(self.spec.command)
            if _LAUNCHER.fullmatch(label):
                # `node server.js`, `npx -y @scope/server`: the program run says more than its launcher.
                program = next((arg for arg in self.spec.args if not arg.startswith("-")), "")
                label = os.path.basename(program.rstrip("/")) or label
            return printable_label(label)
        from urllib.parse import urlsplit

        return printable_label(urlsplit(self.spec.url or "").hostname or "upstream")

    @property
    def listing(self) -> Listing:
        """What the upstream offered when last listed (empty before it started)."""
        return self._connection.listing if self._connection is not None else Listing()

    @property
    def alive(self) -> bool:
        connection = self._connection
        return connection is not None and connection.session is not None and not connection.lost.is_set()

    async def start(self) -> None:
        """Starts the upstream unless it runs; ``UpstreamFailed`` (not reached) when it cannot."""
        await self._session()

    async def close(self, timeout: float = 5.0) -> None:
        """Stops the upstream: a child's stdin is closed, and it is given the SDK's grace period
        before it is terminated. Waits up to `timeout` seconds for that."""
        self._closed = True
        connection = self._connection
        if connection is not None:
            connection.lost.set()
            with anyio.move_on_after(timeout):
                await connection.ended.wait()

    async def _session(self) -> tuple[ClientSession, _Connection]:
        async with self._starting:
            if self._closed:
                raise UpstreamFailed("the gateway is shutting down", reached=False)
            connection = self._connection
            if connection is None or connection.session is None or connection.lost.is_set():
                connection = _Connection()
                self._connection = connection
                self.starts += 1
                await self._task_group.start(self._run, connection)
                if connection.session is None:
                    raise UpstreamFailed(connection.error or "the upstream did not start", reached=False)
            assert connection.session is not None
            return connection.session, connection

    async def _transport(self, stack: AsyncExitStack) -> tuple[Any, ...]:
        spec = self.spec
        if spec.command is not None:
            params = StdioServerParameters(
                command=spec.command, args=list(spec.args), env=upstream_environment(spec.env)
            )
            return await stack.enter_async_context(stdio_client(params, errlog=self._errlog or sys.stderr))
        assert spec.url is not None
        # No redirects: the policy names the upstream, and a redirect must not take calls elsewhere.
        client = await stack.enter_async_context(
            httpx.AsyncClient(follow_redirects=False, timeout=httpx.Timeout(30.0, read=self._call_timeout))
        )
        return await stack.enter_async_context(streamable_http_client(spec.url, http_client=client))

    async def _run(self, connection: _Connection, *, task_status: anyio.abc.TaskStatus[None]) -> None:
        started = False
        try:
            async with AsyncExitStack() as stack:
                streams = await self._transport(stack)
                transport_read: MemoryObjectReceiveStream[SessionMessage | Exception] = streams[0]
                transport_write: MemoryObjectSendStream[SessionMessage] = streams[1]
                # Relays between the session and the transport: the read side notices the end of
                # the upstream's output, the write side when the transport took a request.
                to_session, session_read = anyio.create_memory_object_stream[SessionMessage | Exception](16)
                session_write, from_session = anyio.create_memory_object_stream[SessionMessage](0)

                async def relay_read() -> None:
                    try:
                        async with to_session:
                            async for message in transport_read:
                                await to_session.send(message)
                    except (anyio.ClosedResourceError, anyio.BrokenResourceError):
                        pass
                    finally:
                        connection.lost.set()

                async def relay_write() -> None:
                    try:
                        async with from_session:
                            async for message in from_session:
                                await transport_write.send(message)
                                if isinstance(message.metadata, _Sent):
                                    message.metadata.event.set()
                    except (anyio.ClosedResourceError, anyio.BrokenResourceError):
                        pass
                    finally:
                        connection.lost.set()

                async with anyio.create_task_group() as relays:
                    relays.start_soon(relay_read)
                    relays.start_soon(relay_write)
                    async with ClientSession(session_read, session_write, logging_callback=self._log_message) as session:
                        with anyio.fail_after(self._start_timeout):
                            connection.listing = await self._list(session)
                        connection.session = session
                        started = True
                        task_status.started()
                        await connection.lost.wait()
                    relays.cancel_scope.cancel()
        except Exception as err:  # an ExceptionGroup from the transport's tasks too
            leaf = _leaf(err)
            if isinstance(leaf, TimeoutError):
                connection.error = f"it did not answer within {self._start_timeout:g} s of starting"
            elif isinstance(leaf, OSError) and not started:
                connection.error = f"it could not be started ({leaf.strerror or leaf})"
            else:
                connection.error = f"it failed ({_describe(leaf)})"
        finally:
            connection.lost.set()
            connection.ended.set()
            if connection.error is not None and started:
                log.warning("upstream %s: connection lost: %s", self.label, connection.error)
            if not started:
                task_status.started()

    async def _list(self, session: ClientSession) -> Listing:
        init = await session.initialize()
        capabilities = init.capabilities
        listing = Listing(server_name=init.serverInfo.name)
        if capabilities.tools is not None:
            listing.tools = await _all_pages(lambda cursor: session.list_tools(params=_page(cursor)), "tools")
        if capabilities.resources is not None:
            listing.resources = await _all_pages(
                lambda cursor: session.list_resources(params=_page(cursor)), "resources"
            )
            listing.resource_templates = await _all_pages(
                lambda cursor: session.list_resource_templates(params=_page(cursor)), "resourceTemplates"
            )
        if capabilities.prompts is not None:
            listing.prompts = await _all_pages(lambda cursor: session.list_prompts(params=_page(cursor)), "prompts")
        return listing

    async def _log_message(self, params: types.LoggingMessageNotificationParams) -> None:
        # An upstream's log messages go to the gateway's log (stderr), never to the client.
        log.info("upstream %s [%s]: %.500s", self.label, params.level, params.data)

    async def relist(self) -> Listing:
        """Lists the upstream again (starting it if it was lost) and keeps the new listing."""
        session, connection = await self._session()
        try:
            with anyio.fail_after(self._call_timeout):
                connection.listing = await self._list_again(session, connection.listing)
        except TimeoutError:
            connection.lost.set()
            raise UpstreamFailed("it did not answer a listing in time", reached=True) from None
        except McpError as err:
            raise UpstreamFailed(f"it refused a listing ({err.error.message})", reached=True) from None
        return connection.listing

    async def _list_again(self, session: ClientSession, old: Listing) -> Listing:
        capabilities = session.get_server_capabilities()
        listing = Listing(server_name=old.server_name)
        if capabilities is not None and capabilities.tools is not None:
            listing.tools = await _all_pages(lambda cursor: session.list_tools(params=_page(cursor)), "tools")
        if capabilities is not None and capabilities.resources is not None:
            listing.resources = await _all_pages(
                lambda cursor: session.list_resources(params=_page(cursor)), "resources"
            )
            listing.resource_templates = await _all_pages(
                lambda cursor: session.list_resource_templates(params=_page(cursor)), "resourceTemplates"
            )
        if capabilities is not None and capabilities.prompts is not None:
            listing.prompts = await _all_pages(lambda cursor: session.list_prompts(params=_page(cursor)), "prompts")
        return listing

    async def call_tool(
        self,
        name: str,
        arguments: dict[str, object],
        *,
        on_progress: ProgressCallback | None = None,
        sent: anyio.Event | None = None,
    ) -> types.CallToolResult:
        """Calls tool `name` with `arguments`, exactly as given. ``UpstreamFailed`` when no answer
        comes: reached when the transport took the request. `sent`, if given, is set when it did.
        A call that times out loses the connection: the upstream is stopped and started again on
        the next call."""
        marker = _Sent()
        request = types.ClientRequest(
            types.CallToolRequest(params=types.CallToolRequestParams(name=name, arguments=arguments))
        )

        async def call(session: ClientSession) -> types.CallToolResult:
            return await session.send_request(
                request, types.CallToolResult, metadata=marker, progress_callback=on_progress
            )

        try:
            return await self._request(call, marker, "tools/call", timeout=self._call_timeout)
        finally:
            if sent is not None and marker.event.is_set():
                sent.set()

    async def read_resource(self, uri: AnyUrl) -> types.ReadResourceResult:
        marker = _Sent()
        request = types.ClientRequest(types.ReadResourceRequest(params=types.ReadResourceRequestParams(uri=uri)))
        return await self._request(
            lambda session: session.send_request(request, types.ReadResourceResult, metadata=marker),
            marker,
            "resources/read",
            timeout=self._call_timeout,
        )

    async def get_prompt(self, name: str, arguments: dict[str, str] | None) -> types.GetPromptResult:
        marker = _Sent()
        request = types.ClientRequest(
            types.GetPromptRequest(params=types.GetPromptRequestParams(name=name, arguments=arguments))
        )
        return await self._request(
            lambda session: session.send_request(request, types.GetPromptResult, metadata=marker),
            marker,
            "prompts/get",
            timeout=self._call_timeout,
        )

    async def _request[R](
        self,
        call: Callable[[ClientSession], Awaitable[R]],
        marker: _Sent,
        what: str,
        *,
        timeout: float,
    ) -> R:
        session, connection = await self._session()
        outcome: list[R] = []
        failure: list[UpstreamFailed] = []

        async def run(cancel: anyio.CancelScope) -> None:
            try:
                with anyio.fail_after(timeout):
                    outcome.append(await call(session))
            except TimeoutError:
                connection.lost.set()
                failure.append(UpstreamFailed(f"it did not answer within {timeout:g} s", reached=True))
            except McpError as err:
                if err.error.code == types.CONNECTION_CLOSED:
                    failure.append(UpstreamFailed("its connection closed before it answered", reached=True))
                else:
                    # An error response is an answer: the request reached the upstream.
                    failure.append(UpstreamFailed(f"it answered {what} with an error: {err.error.message}", reached=True))
            except (anyio.ClosedResourceError, anyio.BrokenResourceError, anyio.EndOfStream):
                failure.append(UpstreamFailed("its connection closed before it answered", reached=True))
            except Exception as err:  # a malformed answer the SDK could not read
                failure.append(UpstreamFailed(f"its answer could not be read ({_describe(err)})", reached=True))
            cancel.cancel()

        async def watch(cancel: anyio.CancelScope) -> None:
            await connection.lost.wait()
            cancel.cancel()

        async with anyio.create_task_group() as group:
            group.start_soon(run, group.cancel_scope)
            group.start_soon(watch, group.cancel_scope)
        if outcome:
            return outcome[0]
        reached = marker.event.is_set()
        if failure:
            error = failure[0]
            raise UpstreamFailed(error.reason, reached=error.reached and reached)
        raise UpstreamFailed(
            "it exited or closed its output before it answered" if reached else "its connection was lost",
            reached=reached,
        )


def printable_label(text: str) -> str:
    """A server label the ledger can store: printable ASCII, 1 to 128 characters."""
    label = "".join(c if " " < c <= "~" else "_" for c in text)[:128]
    return label or "upstream"


def _page(cursor: str | None) -> types.PaginatedRequestParams | None:
    return None if cursor is None else types.PaginatedRequestParams(cursor=cursor)


async def _all_pages[T](fetch: Callable[[str | None], Awaitable[Any]], attribute: str) -> list[T]:
    """Every entry of a paginated listing, following cursors; stops at a cursor seen before, after
    ``MAX_LIST_PAGES`` pages or ``MAX_LIST_ENTRIES`` entries (a hostile upstream may page forever)."""
    entries: list[T] = []
    seen: set[str] = set()
    cursor: str | None = None
    for _ in range(MAX_LIST_PAGES):
        page = await fetch(cursor)
        entries.extend(getattr(page, attribute))
        cursor = page.nextCursor
        if cursor is None or cursor in seen or len(entries) >= MAX_LIST_ENTRIES:
            break
        seen.add(cursor)
    return entries[:MAX_LIST_ENTRIES]


def _leaf(err: BaseException) -> BaseException:
    """The first error that is not a group, within nested groups."""
    while isinstance(err, BaseExceptionGroup) and err.exceptions:
        err = err.exceptions[0]
    return err


def _describe(err: BaseException) -> str:
    """A short text of an error, the first of a group's."""
    leaf = _leaf(err)
    text = str(leaf) or type(leaf).__name__
    return text[:300]
