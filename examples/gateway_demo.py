"""A scripted agent works through the MCP filesystem server behind `tolsa-gateway`.

The agent is an MCP client (the official Python SDK) that starts the gateway over stdio; the
gateway starts the filesystem server and certifies and admits every tool call through a ledger
before it forwards it. A scripted reviewer, another ledger client, decides the escalations.

- reads are admitted and answered;
- a write is escalated, approved by the reviewer and performed;
- a destructive move is blocked, and the file stays where it was;
- a burst of calls fills the rate window: the calls past its room wait for a person, whom the
  reviewer tells no.

It prints each call's decision as the ledger recorded it, and the verified chain.

    tools/devenv tools/run-demo gateway [--ledger PATH]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import tempfile
import threading
from collections.abc import Sequence
from pathlib import Path

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.types import CallToolResult, TextContent

from tolsa_ledger import Ledger

POLICY = """\
[gateway]
ledger = {ledger}
account = "docs-team"
agent = "docs-bot"
approval_timeout_seconds = 30

[account]
budget_limit = 10.0
rate_limit = 6
window_seconds = 60

[[tools]]                 # looking around changes nothing
match = "list_*"
cost = 0.01

[[tools]]
match = "read_*"
cost = 0.01

[[tools]]                 # get_file_info, which the burst calls
match = "get_*"
cost = 0.01

[[tools]]                 # overwriting a file: a person looks first
match = "write_file"
cost = 0.5
reversibility_score = 0.25
scope_score = 0.9
sensitivity_score = 0.9

[[tools]]                 # moving files away: never without a plan to move them back
match = "move_file"
cost = 0.5
reversibility_score = 0.05
"""


def reviewer(ledger_path: str, stop: threading.Event, log: list[str]) -> None:
    """A person at the console, scripted: approves writes, refuses anything else held for them."""
    with Ledger.connect(ledger_path) as ledger:
        while not stop.wait(0.05):
            for admission in ledger.pending("docs-team"):
                call = admission.tool_call
                tool = call.tool if call else "?"
                if tool == "write_file":
                    ledger.approve(admission.id, "reviewer-ana")
                    log.append(f"reviewer-ana approved {tool} ({admission.id})")
                else:
                    ledger.deny(admission.id, "reviewer-ana")
                    log.append(f"reviewer-ana denied {tool} ({admission.id})")


def text_of(result: CallToolResult) -> str:
    texts = [item.text for item in result.content if isinstance(item, TextContent)]
    text = " ".join(texts).replace("\n", " ")
    return text if len(text) <= 240 else text[:239] + "…"


async def agent(command: Sequence[str], workspace: Path) -> None:
    params = StdioServerParameters(command=command[0], args=list(command[1:]), env=dict(os.environ))
    async with stdio_client(params) as (read, write), ClientSession(read, write) as session:
        await session.initialize()
        tools = await session.list_tools()
        print(f"the agent sees {len(tools.tools)} tools through the gateway")

        async def call(tool: str, **arguments: object) -> None:
            result = await session.call_tool(tool, dict(arguments))
            outcome = "refused" if result.isError else "ok"
            print(f"  {tool:<16} {outcome:<8} {text_of(result)}")

        print("\nreads:")
        await call("list_directory", path=str(workspace))
        await call("read_text_file", path=str(workspace / "notes.txt"))
        print("\na write (held for a person, who approves it):")
        await call("write_file", path=str(workspace / "report.txt"), content="weekly report\n")
        print(f"  report.txt written: {(workspace / 'report.txt').exists()}")
        print("\na destructive move:")
        await call("move_file", source=str(workspace / "notes.txt"), destination=str(workspace / "gone.txt"))
        print(f"  notes.txt still there: {(workspace / 'notes.txt').exists()}")
        print("\na burst of 5 calls into a window of 6 actions a minute:")
        for _ in range(5):
            await call("get_file_info", path=str(workspace / "notes.txt"))


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ledger", metavar="PATH", help="the SQLite ledger to use (default: a temporary file)")
    args = parser.parse_args(argv)
    peers = Path(os.environ.get("TOLSA_MCP_PEERS", "build/mcp-peers")).resolve()
    server = peers / "node_modules" / ".bin" / "mcp-server-filesystem"
    if not server.exists():
        parser.error(f"the MCP filesystem server is not installed in {peers} (run tools/mcp-peers)")

    with tempfile.TemporaryDirectory(prefix="gateway-demo-") as scratch:
        workspace = Path(scratch) / "workspace"
        workspace.mkdir()
        (workspace / "notes.txt").write_text("Ship the release on Friday.\n")
        ledger_path = os.path.abspath(args.ledger) if args.ledger else str(Path(scratch) / "demo.db")
        policy = Path(scratch) / "policy.toml"
        policy.write_text(POLICY.format(ledger=f'"{ledger_path}"'))
        with Ledger.connect(ledger_path) as ledger:  # the reviewer watches an account that exists
            ledger.open_account("docs-team", budget_limit=10.0, rate_limit=6, window_seconds=60)

        stop, log = threading.Event(), list[str]()
        person = threading.Thread(target=reviewer, args=(ledger_path, stop, log))
        person.start()
        command = [sys.executable, "-m", "tolsa_gateway", "--policy", str(policy), "--",
                   "node", str(server), str(workspace)]
        try:
            asyncio.run(agent(command, workspace))
        finally:
            stop.set()
            person.join()

        print("\nthe reviewer:")
        for line in log:
            print(f"  {line}")
        with Ledger.connect(ledger_path, create=False) as ledger:
            print("\nthe chain, as recorded:")
            tools: dict[str, str] = {}  # admission id -> the tool its decision names
            for line in ledger.export_lines():
                record = json.loads(line)
                if record["type"] != "record":
                    continue
                body = record["body"]  # the object whose canonical JSON was hashed
                if record["kind"] in ("opened", "limits"):
                    continue
                if "tool_call" in body:
                    tools[body["admission"]] = body["tool_call"]["tool"]
                decided_by = f" by {body['actor']}" if body.get("actor") else ""
                tool = tools.get(body["admission"], "")
                print(f"  {record['seq']:>3} {record['kind']:<9} {tool:<16} {body['admission']}{decided_by}")
            snapshot = ledger.account("docs-team")
            print(f"\nspent {snapshot.spent:.2f} of {snapshot.budget_limit:.2f}; verify: {ledger.verify()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
