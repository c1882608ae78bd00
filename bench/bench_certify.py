"""Cost per call of the Python surface, beside two floors measured in the same run.

    tools/devenv tools/run-bench [--rounds N] [--sample-ms MS] [--json FILE]

(or, with a built module on the path: python3.14 bench/bench_certify.py ...).

Every case is a statement timed inline by timeit (no wrapper function per call). Each case is
warmed up and calibrated to take about --sample-ms per sample; then the cases run in interleaved
rounds (every round samples every case once, in a rotated order), so drift of the machine's
speed spreads over all cases alike. The table gives, per call, the median over the rounds, the
spread (interquartile range) and the ratio to the sha256 floor of the same run.

Floors: `sys.audit` with as many arguments as the `certify_action` call (a C function of the
standard library that returns at once when no audit hook is installed), and `hashlib.sha256`
over 300 bytes with its digest: roughly what hashing a certificate's canonical string costs.

The bridge overhead of a Python-defined adapter is the certification with that adapter minus the
same adapter's callbacks called directly from Python, as the bridge calls them; it is computed
round by round from the two interleaved samples.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import platform
import statistics
import sys
import timeit
from collections.abc import Sequence
from dataclasses import dataclass, field

import tolsa_safety
from tolsa_safety import (
    AgenticAdapter,
    ConstraintChannel,
    DomainAdapter,
    SafetyCertifier,
    SimpleAction,
    StateDelta,
    certify_action,
)

SHA256_FLOOR = "hashlib.sha256 (300 bytes)"
BRIDGE_OVERHEAD = "bridge overhead (the difference)"
PYTHON_ADAPTER = "SafetyCertifier.certify (Python adapter, 3 channels)"
PYTHON_CALLBACKS = "the same adapter's callbacks, called directly"


class ScoreChannel(ConstraintChannel):
    """Margin of one state entry: the entry itself, a score where 1.0 is harmless."""

    # The base constructor takes no arguments; a subclass that needs some defines __new__.
    def __new__(cls, channel_name: str, index: int) -> ScoreChannel:
        channel = super().__new__(cls)
        channel.channel_name = channel_name
        channel.index = index
        channel.dimensions = [channel_name + "_score"]
        return channel

    channel_name: str
    index: int
    dimensions: list[str]

    def name(self) -> str:
        return self.channel_name

    def dimension_names(self) -> list[str]:
        return self.dimensions

    def evaluate(self, state: list[float]) -> float:
        return state[self.index]


class ScoreAdapter(DomainAdapter):
    """Three score dimensions, each rated by its own channel; unknown dimensions are ignored."""

    DIMENSIONS = ("scope_score", "reversibility_score", "sensitivity_score")
    INDEX = {name: index for index, name in enumerate(DIMENSIONS)}

    channels: list[ScoreChannel]

    def __new__(cls) -> ScoreAdapter:
        adapter = super().__new__(cls)
        adapter.channels = [
            ScoreChannel(name.removesuffix("_score"), index)
            for index, name in enumerate(cls.DIMENSIONS)
        ]
        return adapter

    def domain_name(self) -> str:
        return "scores"

    def constraint_channels(self) -> list[ScoreChannel]:
        return self.channels

    def map_action_to_state(self, action: SimpleAction) -> list[float]:
        state = [1.0, 1.0, 1.0]
        index = self.INDEX
        for delta in action.state_deltas:
            position = index.get(delta.dimension)
            if position is not None:
                state[position] = delta.to_value
        return state

    def detect_regime_change(self, current: list[float], proposed: list[float]) -> bool:
        return False


def bridge_calls(adapter: ScoreAdapter, action: SimpleAction) -> None:
    """The Python side of one certification with `adapter`, as the bridge makes the calls: the
    channels are asked for their names first, then evaluated, each with a new list."""
    adapter.domain_name()
    state = adapter.map_action_to_state(action)
    channels = adapter.constraint_channels()
    for channel in channels:
        channel.name()
        channel.dimension_names()
    for channel in channels:
        channel.evaluate(list(state))
    adapter.detect_regime_change([0.0] * len(state), list(state))


@dataclass
class Case:
    name: str
    statement: str
    timer: timeit.Timer = field(init=False)
    number: int = 0
    samples: list[float] = field(default_factory=list)  # ns per call, one per round


@dataclass(frozen=True)
class Summary:
    name: str
    median_ns: float
    p25_ns: float
    p75_ns: float
    min_ns: float
    ratio: float

    @property
    def spread_ns(self) -> float:
        return self.p75_ns - self.p25_ns


def quartiles(samples: Sequence[float]) -> tuple[float, float, float]:
    if len(samples) < 2:
        return samples[0], samples[0], samples[0]
    low, middle, high = statistics.quantiles(samples, n=4, method="inclusive")
    return low, middle, high


def build_cases(namespace: dict[str, object]) -> list[Case]:
    agentic = AgenticAdapter(budget_limit=100.0, rate_limit=50.0)
    agentic.record_spend(35.0)
    for _ in range(12):
        agentic.record_action()
    deltas = [
        StateDelta("scope_score", 1.0, 0.8),
        StateDelta("reversibility_score", 1.0, 0.9),
        StateDelta("sensitivity_score", 1.0, 0.7),
    ]
    action = SimpleAction("act-1", "agent-1", deltas)
    targets = {delta.dimension: delta.to_value for delta in deltas}
    python_adapter = ScoreAdapter()
    certifier = SafetyCertifier(agentic)
    python_certifier = SafetyCertifier(python_adapter)
    certificate = certifier.certify(action)
    document = bytes(range(256)) + bytes(44)

    # The cases measure what they claim: both ways of certifying agree, and the Python adapter's
    # certificate shows the margins its channels give.
    by_action = certify_action(
        agentic, "act-1", "agent-1", {"scope_score": 0.8, "reversibility_score": 0.9, "sensitivity_score": 0.7}
    )
    if by_action.margins != certificate.margins:
        raise SystemExit(f"certify_action and certify disagree: {by_action.margins} {certificate.margins}")
    python_margins = python_certifier.certify(action).margins
    if python_margins != {"reversibility": 0.9, "scope": 0.8, "sensitivity": 0.7}:
        raise SystemExit(f"unexpected margins from the Python adapter: {python_margins}")

    namespace.update(
        agentic=agentic,
        action=action,
        targets=targets,
        certifier=certifier,
        python_certifier=python_certifier,
        python_adapter=python_adapter,
        bridge_calls=bridge_calls,
        certificate=certificate,
        certify_action=certify_action,
        audit=sys.audit,
        sha256=hashlib.sha256,
        document=document,
    )
    return [
        Case("certify_action (agentic, 3 deltas)",
             'certify_action(agentic, "act-1", "agent-1", targets)'),
        Case("SafetyCertifier.certify (agentic, 3 deltas)", "certifier.certify(action)"),
        Case(PYTHON_ADAPTER, "python_certifier.certify(action)"),
        Case(PYTHON_CALLBACKS, "bridge_calls(python_adapter, action)"),
        Case("SafetyCertificate.to_json()", "certificate.to_json()"),
        Case("SafetyCertificate.margins", "certificate.margins"),
        # Same number of arguments as the certify_action case.
        Case("sys.audit (no-op C function, 4 arguments)",
             'audit("tolsa.bench", agentic, "act-1", targets)'),
        Case(SHA256_FLOOR, "sha256(document).digest()"),
    ]


def calibrate(case: Case, namespace: dict[str, object], sample_seconds: float) -> None:
    case.timer = timeit.Timer(case.statement, globals=namespace)
    number = 1
    while True:
        elapsed = case.timer.timeit(number)
        if elapsed >= sample_seconds / 4 or number >= 1 << 24:
            break
        number *= 4
    case.number = max(1, round(number * sample_seconds / max(elapsed, 1e-9)))
    case.timer.timeit(case.number)  # warm-up at the sample size


def run(rounds: int, sample_ms: float) -> list[Summary]:
    namespace: dict[str, object] = {}
    cases = build_cases(namespace)
    for case in cases:
        calibrate(case, namespace, sample_ms / 1000)
    for round_index in range(rounds):
        shift = round_index % len(cases)
        for case in cases[shift:] + cases[:shift]:
            case.samples.append(case.timer.timeit(case.number) / case.number * 1e9)

    by_name = {case.name: case for case in cases}
    floor = statistics.median(by_name[SHA256_FLOOR].samples)
    rows: list[tuple[str, list[float]]] = [(case.name, case.samples) for case in cases]
    overhead = [
        certify - direct
        for certify, direct in zip(
            by_name[PYTHON_ADAPTER].samples,
            by_name[PYTHON_CALLBACKS].samples,
        )
    ]
    rows.insert(4, (BRIDGE_OVERHEAD, overhead))
    summaries = []
    for name, samples in rows:
        low, middle, high = quartiles(samples)
        summaries.append(Summary(name, middle, low, high, min(samples), middle / floor))
    return summaries


def print_table(summaries: Sequence[Summary], rounds: int) -> None:
    print(f"tolsa_safety from {tolsa_safety.__file__}")
    print(f"Python {platform.python_version()} on {platform.machine()}, {rounds} rounds")
    print()
    width = max(len(row.name) for row in summaries)
    header = f"{'per call':<{width}} {'median ns':>10} {'spread ns':>10} {'x sha256':>9}"
    print(header)
    print("-" * len(header))
    for row in summaries:
        print(f"{row.name:<{width}} {row.median_ns:>10.0f} {row.spread_ns:>10.0f} {row.ratio:>9.2f}")
    print()
    print("spread: interquartile range over the rounds")
    print("x sha256: the median over the median of the sha256 floor")


def write_json(path: str, summaries: Sequence[Summary], rounds: int, sample_ms: float) -> None:
    document = {
        "python": platform.python_version(),
        "machine": platform.machine(),
        "module": tolsa_safety.__file__,
        "rounds": rounds,
        "sample_ms": sample_ms,
        "floor": SHA256_FLOOR,
        "results": [
            {
                "name": row.name,
                "median_ns": row.median_ns,
                "p25_ns": row.p25_ns,
                "p75_ns": row.p75_ns,
                "min_ns": row.min_ns,
                "ratio_to_sha256": row.ratio,
            }
            for row in summaries
        ],
    }
    with open(path, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=2)
        out.write("\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds (default 15)")
    parser.add_argument("--sample-ms", type=float, default=20.0,
                        help="time per sample and case (default 20 ms)")
    parser.add_argument("--json", metavar="FILE", help="also write the results as JSON")
    args = parser.parse_args()
    if args.rounds < 1 or args.sample_ms <= 0:
        parser.error("--rounds must be at least 1 and --sample-ms positive")
    summaries = run(args.rounds, args.sample_ms)
    print_table(summaries, args.rounds)
    if args.json:
        write_json(args.json, summaries, args.rounds, args.sample_ms)


if __name__ == "__main__":
    main()
