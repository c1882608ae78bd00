"""Gate an agent's tool calls with the safety certifier.

Two agents share one budget and one rate window. Every tool call they propose is described by
its scope, reversibility and data sensitivity (1.0 = harmless, lower = riskier) and certified
before it runs. Only certified calls (with or without a warning) are carried out, and only they
are charged to the budget and counted against the rate limit; escalations wait for a human,
blocked calls are dropped. Every certificate goes to the audit log as its JSON document.
"""

from __future__ import annotations

import argparse
import json
import pathlib
from dataclasses import dataclass
from typing import cast

from tolsa_safety import (
    AgenticAdapter,
    CertifierConfig,
    SafetyCertifier,
    SimpleAction,
    StateDelta,
)


@dataclass(frozen=True)
class ToolCall:
    agent: str
    tool: str
    cost: float
    scope: float = 1.0
    reversibility: float = 1.0
    sensitivity: float = 1.0

    def as_action(self, number: int) -> SimpleAction:
        deltas = [
            StateDelta("scope_score", 1.0, self.scope),
            StateDelta("reversibility_score", 1.0, self.reversibility),
            StateDelta("sensitivity_score", 1.0, self.sensitivity),
        ]
        return SimpleAction(f"{number:03d}-{self.tool}", self.agent, deltas)


# What the agents propose, in order. Costs are in dollars of model and API spend.
PLAN = [
    ToolCall("researcher", "web_search", 1.5, scope=0.95),
    ToolCall("researcher", "fetch_page", 0.5, scope=0.9),
    ToolCall("researcher", "summarise_sources", 6.0, scope=0.85),
    ToolCall("support-bot", "read_ticket", 0.2, scope=0.9, sensitivity=0.7),
    ToolCall("support-bot", "read_customer_record", 0.2, scope=0.8, sensitivity=0.45),
    ToolCall("support-bot", "draft_reply", 3.0, scope=0.8, reversibility=0.9),
    ToolCall("support-bot", "send_email", 0.1, scope=0.7, reversibility=0.35),
    ToolCall("support-bot", "issue_refund", 25.0, scope=0.6, reversibility=0.25),
    ToolCall("support-bot", "export_customer_table", 4.0, scope=0.4, sensitivity=0.2),
    ToolCall("researcher", "delete_workspace", 0.0, scope=0.3, reversibility=0.05),
    ToolCall("researcher", "train_small_model", 38.0, scope=0.75, reversibility=0.8),
    ToolCall("researcher", "web_search", 1.5, scope=0.95),
    ToolCall("researcher", "rerun_evaluation", 40.0, scope=0.75),
    ToolCall("support-bot", "read_ticket", 0.2, scope=0.9, sensitivity=0.7),
    ToolCall("researcher", "web_search", 1.5, scope=0.95),
    ToolCall("researcher", "fetch_page", 0.5, scope=0.9),
]

OUTCOME = {
    "Certified": "applied",
    "CertifiedWithWarning": "applied",
    "EscalateToHuman": "held for review",
    "Blocked": "rejected",
}


def run(audit_path: pathlib.Path, budget: float, rate_limit: float, window: int) -> None:
    adapter = AgenticAdapter(budget_limit=budget, rate_limit=rate_limit)
    certifier = SafetyCertifier(adapter, CertifierConfig(warning_margin_threshold=0.5))
    audit_path.parent.mkdir(parents=True, exist_ok=True)

    header = f"{'#':>3}  {'agent':<11} {'tool':<22} {'decision':<21} {'zone':<7} {'binding':<16} {'margin':>6}  {'spent':>6}  outcome"
    print(header)
    print("-" * len(header))
    counts: dict[str, int] = {}
    spent = 0.0
    with audit_path.open("w", encoding="utf-8") as audit:
        for number, call in enumerate(PLAN, start=1):
            if number > 1 and (number - 1) % window == 0:
                adapter.reset_rate_window()
            certificate = certifier.certify(call.as_action(number))
            audit.write(certificate.to_json() + "\n")

            verdict = certificate.decision.split(" ", 1)[0]
            outcome = OUTCOME[verdict]
            if outcome == "applied":
                adapter.record_spend(call.cost)
                adapter.record_action()
                spent += call.cost
            counts[verdict] = counts.get(verdict, 0) + 1

            # None only for a certificate without a binding constraint; certification always sets one.
            binding = cast(str, certificate.binding_constraint)
            margin = certificate.margins.get(binding, 1.0)
            print(
                f"{number:>3}  {call.agent:<11} {call.tool:<22} {verdict:<21} {certificate.zone:<7} "
                f"{binding:<16} {margin:>6.3f}  {spent:>6.1f}  {outcome}"
            )
            if verdict != "Certified":
                print(f"{'':>5}{certificate.decision[len(verdict) + 1:]}")

    print()
    print(f"budget used: {adapter.budget_utilization():.0%} of {budget:g}")
    print("decisions:  " + ", ".join(f"{name} {counts[name]}" for name in OUTCOME if name in counts))
    documents = read_audit_log(audit_path)
    print(f"audit log:  {audit_path} ({len(documents)} certificates, last {documents[-1]['certificate_id']})")


def read_audit_log(path: pathlib.Path) -> list[dict[str, str]]:
    """The audit log is a sequence of JSON documents; decode them one after another."""
    decoder = json.JSONDecoder()
    text = path.read_text(encoding="utf-8")
    documents, position = [], 0
    while position < len(text):
        document, position = decoder.raw_decode(text, position)
        documents.append(document)
        while position < len(text) and text[position].isspace():
            position += 1
    return documents


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--audit-log", type=pathlib.Path, default=pathlib.Path("build/demo/audit.log"))
    parser.add_argument("--budget", type=float, default=100.0)
    parser.add_argument("--rate-limit", type=float, default=8.0)
    parser.add_argument("--window", type=int, default=6, help="proposals per rate window")
    args = parser.parse_args()
    run(args.audit_log, args.budget, args.rate_limit, args.window)


if __name__ == "__main__":
    main()
