"""Speed of the Python surface: certification, certificate reads and the JSON document.

Run with the module on the path, e.g.
    tools/devenv bash -c 'PYTHONPATH=build/demo/python python3.14 bench/bench_certify.py'
Prints the median time per call over several repeats.
"""

from __future__ import annotations

import statistics
import timeit

from tolsa_safety import AgenticAdapter, SafetyCertifier, SimpleAction, StateDelta


def measure(label: str, statement, number: int = 20_000, repeat: int = 7) -> None:
    timings = timeit.repeat(statement, number=number, repeat=repeat)
    median_ns = statistics.median(timings) / number * 1e9
    print(f"{label:<44} {median_ns:>9.0f} ns")


def main() -> None:
    adapter = AgenticAdapter(budget_limit=100.0, rate_limit=50.0)
    adapter.record_spend(35.0)
    for _ in range(12):
        adapter.record_action()
    certifier = SafetyCertifier(adapter)
    deltas = [
        StateDelta("scope_score", 1.0, 0.8),
        StateDelta("reversibility_score", 1.0, 0.9),
        StateDelta("sensitivity_score", 1.0, 0.7),
    ]
    action = SimpleAction("act-1", "agent-1", deltas)
    certificate = certifier.certify(action)

    measure("SimpleAction(3 deltas)", lambda: SimpleAction("act-1", "agent-1", deltas))
    measure("SafetyCertifier.certify (agentic, 3 deltas)", lambda: certifier.certify(action))
    measure("certificate.margins", lambda: certificate.margins)
    measure("certificate.to_json()", certificate.to_json)
    measure("certify + to_json", lambda: certifier.certify(action).to_json())


if __name__ == "__main__":
    main()
