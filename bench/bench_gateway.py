"""What the gateway costs a tool call: the everything server's `echo`, called by the same MCP client
directly and through `tolsa-gateway` in the same run, over stdio (p50/p99 of each and the
difference); then over streamable HTTP with 1, 8 and 32 concurrent clients on one account
(calls/s and p99). Every call through the gateway is certified and admitted on a SQLite ledger.

    tools/devenv env PYTHONPATH=build/release/python:ledger:gateway python3.14 bench/bench_gateway.py
    ... bench/bench_gateway.py --calls 200 --seconds 2     a shorter run

Target: the gateway adds at most 1 ms to the p50 of a stdio call.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence
from contextlib import AsyncExitStack
from pathlib import Path

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamablehttp_client

REPO = Path(__file__).resolve().parent.parent
TARGET_ADDED_P50_MS = 1.0
POLICY = """\
[gateway]
ledger = "bench.db"
account = "bench"
agent = "bench-agent"
approval_timeout_seconds = 5

[account]
budget_limit = 1e12
rate_limit = 1e12
window_seconds = 60

[[tools]]
match = "*"
cost = 0.0
reversibility_score = 1.0
scope_score = 1.0
sensitivity_score = 1.0
"""


def peers() -> Path:
    """The directory that holds the npm peers (installed once into the build tree)."""
    out = subprocess.run([str(REPO / "tools" / "mcp-peers")], check=True, capture_output=True, text=True)
    return Path(out.stdout.strip())


def everything(peer_dir: Path) -> list[str]:
    return ["node", str(peer_dir / "node_modules" / ".bin" / "mcp-server-everything"), "stdio"]


def gateway_command(policy: Path, upstream: Sequence[str], *extra: str) -> list[str]:
    return [sys.executable, "-m", "tolsa_gateway", "--policy", str(policy), *extra, "--", *upstream]


def environment() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [*(p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p), str(REPO / "ledger"), str(REPO / "gateway")]
    )
    return env


def quantile(samples: list[float], q: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


async def timed_calls(session: ClientSession, calls: int) -> list[float]:
    """Seconds per `echo` call, after a few warm-up calls."""
    for _ in range(10):
        await session.call_tool("echo", {"message": "warm"})
    samples = []
    for i in range(calls):
        started = time.perf_counter()
        result = await session.call_tool("echo", {"message": f"call {i}"})
        samples.append(time.perf_counter() - started)
        if result.isError:
            raise SystemExit(f"echo failed: {result.content}")
    return samples


async def stdio_samples(command: Sequence[str], calls: int) -> list[float]:
    params = StdioServerParameters(command=command[0], args=list(command[1:]), env=environment())
    async with stdio_client(params) as (read, write), ClientSession(read, write) as session:
        await session.initialize()
        return await timed_calls(session, calls)


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port: int = sock.getsockname()[1]
        return port


async def http_round(url: str, clients: int, seconds: float) -> tuple[int, list[float]]:
    """`clients` sessions calling `echo` as fast as they can for `seconds`."""
    samples: list[float] = []
    deadline = time.perf_counter() + seconds

    async def client() -> None:
        async with AsyncExitStack() as stack:
            read, write, _ = await stack.enter_async_context(streamablehttp_client(url))
            session = await stack.enter_async_context(ClientSession(read, write))
            await session.initialize()
            while time.perf_counter() < deadline:
                started = time.perf_counter()
                result = await session.call_tool("echo", {"message": "hello"})
                samples.append(time.perf_counter() - started)
                if result.isError:
                    raise SystemExit(f"echo failed: {result.content}")

    await asyncio.gather(*(client() for _ in range(clients)))
    return len(samples), samples


async def wait_for_port(port: int, process: subprocess.Popen[bytes], timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"the gateway exited with {process.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            await asyncio.sleep(0.1)
    raise SystemExit("the gateway did not listen in time")


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=1000, help="stdio calls per side (default 1000)")
    parser.add_argument("--seconds", type=float, default=5.0, help="seconds per HTTP row (default 5)")
    args = parser.parse_args(argv)

    upstream = everything(peers())
    with tempfile.TemporaryDirectory(prefix="bench-gateway-") as scratch:
        policy = Path(scratch) / "policy.toml"
        policy.write_text(POLICY)

        print(f"stdio: {args.calls} calls of echo each way, by one client", flush=True)
        direct = asyncio.run(stdio_samples(upstream, args.calls))
        gated = asyncio.run(stdio_samples(gateway_command(policy, upstream), args.calls))
        rows = [("direct", direct), ("through the gateway", gated)]
        print(f"| path | p50 ms | p99 ms |\n|---|---:|---:|")
        for name, samples in rows:
            print(f"| {name} | {statistics.median(samples) * 1e3:.3f} | {quantile(samples, 0.99) * 1e3:.3f} |")
        added = (statistics.median(gated) - statistics.median(direct)) * 1e3
        added_p99 = (quantile(gated, 0.99) - quantile(direct, 0.99)) * 1e3
        met = "met" if added <= TARGET_ADDED_P50_MS else "MISSED"
        print(f"added by the gateway: p50 {added:.3f} ms, p99 {added_p99:.3f} ms "
              f"(target p50 <= {TARGET_ADDED_P50_MS} ms: {met})", flush=True)

        port = free_port()
        command = gateway_command(policy, upstream, "--listen", f"127.0.0.1:{port}")
        process = subprocess.Popen(command, env=environment(), stdout=subprocess.DEVNULL)
        try:
            asyncio.run(wait_for_port(port, process))
            url = f"http://127.0.0.1:{port}/mcp"
            print(f"\nstreamable HTTP, {args.seconds:g} s per row, one account")
            print("| clients | calls/s | p50 ms | p99 ms |\n|---:|---:|---:|---:|")
            for clients in (1, 8, 32):
                count, samples = asyncio.run(http_round(url, clients, args.seconds))
                print(f"| {clients} | {count / args.seconds:,.0f} | {statistics.median(samples) * 1e3:.2f} | "
                      f"{quantile(samples, 0.99) * 1e3:.2f} |", flush=True)
        finally:
            process.terminate()
            process.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
