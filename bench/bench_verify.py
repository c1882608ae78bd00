"""How long ``Ledger.verify`` takes to check and replay a chain of about 100,000 records.

    tools/devenv env PYTHONPATH=build/release/python:ledger python3.14 bench/bench_verify.py \
        [--records N] [--rounds R] [--file PATH]

Builds an SQLite ledger (once per size, kept under build/bench-verify/) of one account whose chain
holds the opening and N/2 admissions each settled, decided at 5 ms apart on a clock of the
benchmark's own, then verifies it R times and prints each time and the best.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

from tolsa_ledger import Ledger
from tolsa_safety import SimpleAction, StateDelta


class StepClock:
    """A clock that moves 5 ms each time it is read."""

    def __init__(self) -> None:
        self.now_ns = 1_750_000_000 * 10**9

    def __call__(self) -> int:
        self.now_ns += 5_000_000
        return self.now_ns


def build(path: Path, records: int) -> None:
    started = time.perf_counter()
    with Ledger.connect(path, clock=StepClock()) as ledger:
        ledger.open_account("team", 1e12, 1000.0, 1.0)
        action = SimpleAction("act", "agent", [StateDelta("scope_score", 1.0, 0.9)])
        for number in range(records // 2):
            ledger.admit("team", action, 2.0).settle(1.5)
            if number % 10_000 == 9_999:
                print(f"  built {2 * (number + 1)} records", flush=True)
    print(f"built {path} in {time.perf_counter() - started:.1f} s", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=100_000, help="records of admissions and settlements")
    parser.add_argument("--rounds", type=int, default=3, help="how many times to verify")
    parser.add_argument("--file", type=Path, help="the ledger file (default build/bench-verify/ledger-N.db)")
    args = parser.parse_args()
    path = args.file or Path("build/bench-verify") / f"ledger-{args.records}.db"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        build(path, args.records)
    times = []
    with Ledger.connect(path, create=False) as ledger:
        for _ in range(args.rounds):
            started = time.perf_counter()
            report = ledger.verify()
            times.append(time.perf_counter() - started)
            print(f"verify: {report} in {times[-1]:.2f} s", flush=True)
            if not report.ok:
                raise SystemExit(1)
    print(f"best of {args.rounds}: {min(times):.2f} s")


if __name__ == "__main__":
    main()
