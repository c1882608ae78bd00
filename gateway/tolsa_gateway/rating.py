"""A tool call's cost and scores: from the first policy rule whose pattern matches the tool's
name, else from the tool's MCP annotations, else a cautious default; and the action certified
for a call so rated.

Scores are 1.0 for harmless and lower for riskier, as certification reads them. Annotations are
the upstream server's own word: an untrusted server's annotations can make a call look riskier
than the default, never safer.
"""

from __future__ import annotations

import fnmatch
import math
from collections.abc import Mapping
from dataclasses import dataclass

from mcp.types import ToolAnnotations
from tolsa_safety import SimpleAction, StateDelta

from .calls import CallRefused
from .policy import Policy

__all__ = ["DEFAULT_SCORES", "Rating", "annotation_scores", "rate_tool"]


@dataclass(frozen=True, slots=True)
class Rating:
    cost: float
    reversibility_score: float
    scope_score: float
    sensitivity_score: float
    source: str  # "policy rule 'write_*'", "annotations" or "default": shown to people


type Scores = tuple[float, float, float]  # reversibility, scope, sensitivity

# A tool that says nothing about itself: certified with a warning under the default thresholds
# (its reversibility 0.4 lies in the caution band above 0.3), never certified outright.
DEFAULT_SCORES: Scores = (0.4, 0.5, 0.5)


def annotation_scores(annotations: ToolAnnotations) -> Scores:
    """The scores the annotations claim, before any cap for an untrusted server. A hint that is
    absent (or anything but a bool) takes MCP's default, which is in every case the riskier
    reading: readOnlyHint false, destructiveHint true, idempotentHint false, openWorldHint true."""
    read_only = annotations.readOnlyHint is True
    destructive = annotations.destructiveHint is not False
    idempotent = annotations.idempotentHint is True
    open_world = annotations.openWorldHint is not False
    if read_only:  # destructiveHint and idempotentHint mean nothing for a read-only tool
        reversibility = 1.0
        scope = 0.7 if open_world else 1.0
    else:
        if destructive:
            reversibility = 0.25 if idempotent else 0.2
        else:
            reversibility = 0.8 if idempotent else 0.7
        scope = 0.5 if open_world else 0.8
    # What reaches the outside world may carry data out; a closed domain keeps it in.
    sensitivity = 0.5 if open_world else 0.7
    return reversibility, scope, sensitivity


def rate_tool(
    policy: Policy,
    tool_name: str,
    annotations: ToolAnnotations | None,
    trusted: bool,
    arguments: Mapping[str, object],
) -> Rating:
    """The rating of a call of `tool_name` with `arguments`; ``CallRefused`` when a rule prices
    the call by an argument that is missing or not a cost."""
    for rule in policy.tools:
        if fnmatch.fnmatchcase(tool_name, rule.match):
            if rule.cost_argument is not None:
                cost = _argument_cost(arguments, rule.cost_argument)
            elif rule.cost is not None:
                cost = rule.cost
            else:
                cost = policy.default_cost
            return Rating(
                cost,
                rule.reversibility_score,
                rule.scope_score,
                rule.sensitivity_score,
                f"policy rule '{rule.match}'",
            )
    if annotations is None:
        return Rating(policy.default_cost, *DEFAULT_SCORES, "default")
    claimed = annotation_scores(annotations)
    if trusted:
        scores = claimed
    else:
        r, s, d = (min(default, claim) for default, claim in zip(DEFAULT_SCORES, claimed, strict=True))
        scores = (r, s, d)
    return Rating(policy.default_cost, *scores, "annotations")


def _argument_cost(arguments: Mapping[str, object], name: str) -> float:
    value = arguments.get(name)
    # A JSON number only: True is an int to Python, but no cost.
    cost: float | None = None
    if type(value) is float:
        cost = value
    elif type(value) is int:
        cost = float(value) if abs(value) < 2**1000 else math.inf
    if cost is None or not math.isfinite(cost) or cost < 0:
        what = "is missing" if name not in arguments else "is not a finite number at or above 0"
        raise CallRefused(
            f"The tool call was refused before it ran: its argument {_name(name)}, which sets the "
            f"call's cost, {what}."
        )
    return cost


def _name(name: str) -> str:
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def action_for(call_id: str, agent: str, rating: Rating) -> SimpleAction:
    """The action certified for the call: its three scores, each a step from harmless (1.0)."""
    return SimpleAction(
        call_id,
        agent,
        [
            StateDelta("reversibility_score", 1.0, rating.reversibility_score),
            StateDelta("scope_score", 1.0, rating.scope_score),
            StateDelta("sensitivity_score", 1.0, rating.sensitivity_score),
        ],
    )
