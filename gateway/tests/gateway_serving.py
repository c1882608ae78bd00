"""The gateway served over HTTP inside the test process: one gateway (its upstream started once)
behind several listeners, each on a loopback socket of its own, on an event loop of their own."""

from __future__ import annotations

import asyncio
import socket
import threading
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import anyio
import uvicorn
from starlette.types import ASGIApp

from tolsa_gateway import Gateway
from tolsa_gateway.policy import ServerSpec, load_policy

# Makes one listener's app for the running gateway.
type AppFactory = Callable[[Gateway], ASGIApp]


class ServingThread(threading.Thread):
    def __init__(
        self, policy: Path, upstream: list[str], apps: Mapping[str, AppFactory], gateway_options: Mapping[str, Any]
    ) -> None:
        super().__init__(daemon=True)
        self.policy, self.upstream, self.apps, self.gateway_options = policy, upstream, apps, gateway_options
        self.urls: dict[str, str] = {}  # listener name -> http://127.0.0.1:PORT
        self.ready = threading.Event()
        self.failure: BaseException | None = None
        self.loop: asyncio.AbstractEventLoop | None = None
        self.stop_event: asyncio.Event | None = None

    def run(self) -> None:
        try:
            asyncio.run(self.main())
        except BaseException as error:  # reported to the fixture
            self.failure = error
            self.ready.set()

    async def main(self) -> None:
        self.loop, self.stop_event = asyncio.get_running_loop(), asyncio.Event()
        command, *args = self.upstream
        spec = ServerSpec(name="", command=command, args=tuple(args), env={}, url=None, trusted=False)
        async with Gateway(load_policy(self.policy), spec, **self.gateway_options) as gateway:
            servers: list[uvicorn.Server] = []
            async with anyio.create_task_group() as group:
                for name, app in self.apps.items():
                    sock = socket.socket()
                    sock.bind(("127.0.0.1", 0))
                    self.urls[name] = f"http://127.0.0.1:{sock.getsockname()[1]}"
                    server = uvicorn.Server(uvicorn.Config(app(gateway), lifespan="on", log_config=None, access_log=False))
                    servers.append(server)
                    group.start_soon(server.serve, [sock])
                with anyio.fail_after(30):
                    while not all(server.started for server in servers):
                        await asyncio.sleep(0.01)
                self.ready.set()
                await self.stop_event.wait()
                for server in servers:
                    server.should_exit = True

    def stop(self) -> None:
        if self.loop is not None and self.stop_event is not None:
            self.loop.call_soon_threadsafe(self.stop_event.set)
        self.join(30)


@contextmanager
def gateway_serving(
    policy: Path, upstream: list[str], apps: Mapping[str, AppFactory], **gateway_options: Any
) -> Iterator[dict[str, str]]:
    """Serves the gateway of `policy` in front of the `upstream` command on one listener per app;
    yields each listener's base URL by name. A failure to start or to stop fails the caller."""
    thread = ServingThread(policy, upstream, apps, gateway_options)
    thread.start()
    assert thread.ready.wait(60), "the gateway did not start"
    if thread.failure is not None:
        raise thread.failure
    yield thread.urls
    thread.stop()
    assert not thread.is_alive(), "the gateway did not stop"
    if thread.failure is not None:
        raise thread.failure
