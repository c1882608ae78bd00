"""Rating a tool call: policy rules first, then annotations by their table, then the cautious
default; each row's decision comes from the real certifier."""

from __future__ import annotations

import math
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st
from mcp.types import ToolAnnotations
from tolsa_safety import AgenticAdapter, SafetyCertifier

from tolsa_gateway.calls import CallRefused
from tolsa_gateway.policy import AccountLimits, Policy, load_policy
from tolsa_gateway.rating import DEFAULT_SCORES, Rating, action_for, rate_tool

POLICY = """
[gateway]
ledger = "gw.db"
account = "support"
default_cost = 0.25

[account]
budget_limit = 100
rate_limit = 50
window_seconds = 60

[[tools]]
match = "fs__write_*"
cost = 2
reversibility_score = 0.3
scope_score = 0.9
sensitivity_score = 0.8

[[tools]]
match = "fs__*"
sensitivity_score = 0.6

[[tools]]
match = "pay__charge"
cost_argument = "amount"
"""


@pytest.fixture(scope="module")
def policy(tmp_path_factory: pytest.TempPathFactory) -> Policy:
    path: Path = tmp_path_factory.mktemp("rating") / "policy.toml"
    path.write_text(POLICY)
    return load_policy(path)


def decision(rating: Rating) -> str:
    """What certification decides for a call of this rating on a fresh account, as the ledger
    projects it: the call's cost spent and the call counted in the rate window."""
    adapter = AgenticAdapter(100.0, 50.0)
    adapter.record_spend(rating.cost)
    adapter.record_action()
    certificate = SafetyCertifier(adapter).certify(action_for("call-1", "agent", rating))
    return certificate.decision.split(" ", 1)[0]


def scores(rating: Rating) -> tuple[float, float, float]:
    return (rating.reversibility_score, rating.scope_score, rating.sensitivity_score)


H = ToolAnnotations
# The annotation table: hints as the tool gives them, whether its server is trusted, the scores
# (reversibility, scope, sensitivity) and the decision under the default thresholds.
TABLE: list[tuple[ToolAnnotations | None, bool, tuple[float, float, float], str]] = [
    (None, True, (0.4, 0.5, 0.5), "CertifiedWithWarning"),
    (None, False, (0.4, 0.5, 0.5), "CertifiedWithWarning"),
    (H(readOnlyHint=True, openWorldHint=False), True, (1.0, 1.0, 0.7), "Certified"),
    (H(readOnlyHint=True), True, (1.0, 0.7, 0.5), "CertifiedWithWarning"),
    (H(readOnlyHint=False, destructiveHint=False, idempotentHint=True, openWorldHint=False), True, (0.8, 0.8, 0.7),
     "Certified"),
    (H(destructiveHint=False, openWorldHint=False), True, (0.7, 0.8, 0.7), "Certified"),
    (H(destructiveHint=False, idempotentHint=True), True, (0.8, 0.5, 0.5), "CertifiedWithWarning"),
    (H(destructiveHint=False), True, (0.7, 0.5, 0.5), "CertifiedWithWarning"),
    (H(destructiveHint=True, idempotentHint=True, openWorldHint=False), True, (0.25, 0.8, 0.7), "EscalateToHuman"),
    (H(), True, (0.2, 0.5, 0.5), "EscalateToHuman"),  # every hint absent: MCP's defaults
    # An untrusted server's hints never lift a score above the default.
    (H(readOnlyHint=True, openWorldHint=False), False, (0.4, 0.5, 0.5), "CertifiedWithWarning"),
    (H(destructiveHint=False, idempotentHint=True, openWorldHint=False), False, (0.4, 0.5, 0.5),
     "CertifiedWithWarning"),
    (H(), False, (0.2, 0.5, 0.5), "EscalateToHuman"),
    (H(readOnlyHint=False, destructiveHint=True, openWorldHint=False), False, (0.2, 0.5, 0.5), "EscalateToHuman"),
]


@pytest.mark.parametrize(("annotations", "trusted", "expected", "verdict"), TABLE)
def test_the_annotation_table_and_the_decision_of_each_row(
    policy: Policy, annotations: ToolAnnotations | None, trusted: bool, expected: tuple[float, float, float],
    verdict: str
) -> None:
    rating = rate_tool(policy, "search__find", annotations, trusted, {})
    assert scores(rating) == expected
    assert rating.cost == 0.25  # no rule prices it: the policy's default cost
    assert rating.source == ("default" if annotations is None else "annotations")
    assert decision(rating) == verdict


RANK = {"Certified": 0, "CertifiedWithWarning": 1, "EscalateToHuman": 2, "Blocked": 3}
hint = st.sampled_from([None, True, False])
any_annotations = st.builds(
    ToolAnnotations,
    title=st.one_of(st.none(), st.text(max_size=5)),
    readOnlyHint=hint,
    destructiveHint=hint,
    idempotentHint=hint,
    openWorldHint=hint,
)


@given(any_annotations)
def test_untrusted_annotations_never_look_safer_than_the_default(given_annotations: ToolAnnotations) -> None:
    policy = _bare_policy()
    untrusted = rate_tool(policy, "t", given_annotations, False, {})
    trusted = rate_tool(policy, "t", given_annotations, True, {})
    unannotated = rate_tool(policy, "t", None, False, {})
    for capped, claimed, default in zip(scores(untrusted), scores(trusted), DEFAULT_SCORES, strict=True):
        assert capped == min(claimed, default)
    assert RANK[decision(untrusted)] >= RANK[decision(unannotated)]


@given(any_annotations)
def test_an_absent_hint_reads_as_mcps_default(given_annotations: ToolAnnotations) -> None:
    filled = given_annotations.model_copy(
        update={
            name: default
            for name, default in [
                ("readOnlyHint", False), ("destructiveHint", True), ("idempotentHint", False), ("openWorldHint", True)
            ]
            if getattr(given_annotations, name) is None
        }
    )
    policy = _bare_policy()
    assert rate_tool(policy, "t", given_annotations, True, {}) == rate_tool(policy, "t", filled, True, {})


def test_a_hint_that_is_not_a_bool_reads_as_the_riskier_default() -> None:
    # model_construct skips validation, as a hostile or buggy peer's object might.
    odd = ToolAnnotations.model_construct(readOnlyHint="yes", destructiveHint=0, openWorldHint=0)
    assert scores(rate_tool(_bare_policy(), "t", odd, True, {})) == (0.2, 0.5, 0.5)


def _bare_policy() -> Policy:
    return Policy(Path("/p.toml"), "/gw.db", "a", None, 300.0, 1 << 20, 0.0, AccountLimits(1.0, 1.0, 1.0), (), ())


@pytest.mark.parametrize(
    ("tool", "expected"),
    [
        # the first matching rule wins, even over a later one that also matches
        ("fs__write_file", Rating(2.0, 0.3, 0.9, 0.8, "policy rule 'fs__write_*'")),
        ("fs__read_file", Rating(0.25, 1.0, 1.0, 0.6, "policy rule 'fs__*'")),
        # patterns are case-sensitive: no rule, so the annotations (destructive) rate it
        ("FS__write_file", Rating(0.25, 0.2, 0.5, 0.5, "annotations")),
    ],
)
def test_policy_rules_match_in_order_and_beat_annotations(policy: Policy, tool: str, expected: Rating) -> None:
    # Destructive annotations from a trusted server do not override the rule.
    assert rate_tool(policy, tool, ToolAnnotations(destructiveHint=True), True, {}) == expected


@pytest.mark.parametrize(
    ("arguments", "cost"),
    [
        ({"amount": 12}, 12.0),
        ({"amount": 0}, 0.0),
        ({"amount": 2.5, "note": "x"}, 2.5),
        ({}, None),
        ({"amount": None}, None),
        ({"amount": True}, None),
        ({"amount": "3"}, None),
        ({"amount": -1}, None),
        ({"amount": -0.01}, None),
        ({"amount": math.inf}, None),
        ({"amount": math.nan}, None),
        ({"amount": 10**400}, None),
        ({"amount": [5]}, None),
    ],
)
def test_cost_argument_takes_a_finite_json_number_at_or_above_zero(
    policy: Policy, arguments: dict[str, object], cost: float | None
) -> None:
    if cost is not None:
        assert rate_tool(policy, "pay__charge", None, False, arguments).cost == cost
        return
    with pytest.raises(CallRefused) as refused:
        rate_tool(policy, "pay__charge", None, False, arguments)
    assert 'argument "amount"' in str(refused.value)
    assert ("is missing" in str(refused.value)) == ("amount" not in arguments)
