"""Registers the fixtures the gateway's tests share (written in gateway_testing.py, from which
tests import the helpers by name), and the ledger suite's throwaway PostgreSQL cluster."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "ledger" / "tests"))

from gateway_testing import (  # noqa: E402,F401  (fixtures; and the names other test files import from here)
    BLOCK,
    ESCALATE,
    SAFE,
    Audit,
    Peers,
    PolicyWriter,
    RawGateway,
    anyio_backend,
    audit,
    gateway_command,
    gateway_env,
    gateway_session,
    ledger_cli,
    ledger_path,
    mcp_peers,
    raw_gateway,
    text_of,
    write_policy,
)
from pg_cluster import pg_cluster, pg_url  # noqa: E402,F401  (fixtures: a throwaway PostgreSQL cluster)
