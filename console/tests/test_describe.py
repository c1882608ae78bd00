"""What the pages say about a certificate in words, and what they show of a target."""

from __future__ import annotations

import math

import pytest

from tolsa_console.describe import bars, decision_parts, event_of, plain_words, shown_target

MARGINS = {"budget": 0.9, "rate_limit": 0.9, "scope": 0.9, "reversibility": 0.9, "data_sensitivity": 0.9}


@pytest.mark.parametrize(("binding", "margin", "words"), [
    ("budget", 0.08, "would bring spending to 92% of the budget"),
    ("budget", -0.5, "would bring spending to 150% of the budget"),
    ("rate_limit", 0.02, "would be the 49th action in a window of 50 (60 s)"),
    ("rate_limit", 0.98, "would be the 1st action in a window of 50 (60 s)"),
    ("rate_limit", 0.76, "would be the 12th action in a window of 50 (60 s)"),
    ("scope", 0.25, "scope score 0.25 of 1: a wide reach"),
    ("scope", 0.45, "scope score 0.45 of 1: a moderate reach"),
    ("reversibility", 0.05, "reversibility score 0.05 of 1: practically irreversible"),
    ("data_sensitivity", 0.2, "data sensitivity score 0.20 of 1: sensitive data"),
    ("scope", math.nan, "the scope margin cannot be read"),
])
def test_the_binding_margin_in_plain_words(binding: str, margin: float, words: str) -> None:
    assert plain_words(binding, {**MARGINS, binding: margin}, 50.0, 60.0) == words


def test_without_a_binding_constraint_the_lowest_margin_speaks() -> None:
    assert plain_words(None, {**MARGINS, "reversibility": 0.15}, 50.0, 60.0) == (
        "reversibility score 0.15 of 1: hard to undo"
    )
    assert plain_words("gone", {**MARGINS, "budget": 0.04}, 50.0, 60.0) == "would bring spending to 96% of the budget"


def test_bars_put_the_lowest_first_and_clip_to_the_track() -> None:
    drawn = bars({"budget": 1.7, "scope": -0.2, "rate_limit": math.nan, "reversibility": 0.45}, "scope")
    assert [(b.channel, b.width, b.band, b.is_binding) for b in drawn] == [
        ("rate_limit", 0.0, "block", False),
        ("scope", 0.0, "block", True),
        ("reversibility", 45.0, "caution", False),
        ("budget", 100.0, "safe", False),
    ]


@pytest.mark.parametrize(("decision", "parts"), [
    ('EscalateToHuman { reason: "Margin 0.2500 on \'scope\' requires human review (threshold: 0.30)" }',
     ("EscalateToHuman", "Margin 0.2500 on 'scope' requires human review (threshold: 0.30)")),
    ('Blocked { reason: "a \\"quoted\\" word" }', ("Blocked", 'a "quoted" word')),
    ("Certified", ("Certified", "")),
    ("<img src=x> garbage", ("<img", "<img src=x> garbage")),
])
def test_decision_parts(decision: str, parts: tuple[str, str]) -> None:
    assert decision_parts(decision) == parts


@pytest.mark.parametrize(("target", "shown"), [
    ("postgresql://ledger:s3cret@db.internal:5432/fleet", "postgresql://ledger@db.internal:5432/fleet"),
    ("postgresql://:s3cret@db.internal/fleet", "postgresql://db.internal/fleet"),
    ("postgres://u@h/db?password=s3cret&sslmode=require", "postgres://u@h/db?password=%2A%2A%2A&sslmode=require"),
    ("postgresql://u:p%40ss@h/db?sslpassword=s3cret", "postgresql://u@h/db?sslpassword=%2A%2A%2A"),
    ("/var/lib/fleet.db", "/var/lib/fleet.db"),
])
def test_targets_are_shown_without_passwords(target: str, shown: str) -> None:
    assert shown_target(target) == shown


@pytest.mark.parametrize("line", [
    "not json",
    '{"type":"record","account":"a","seq":3,"kind":"pending","body":null,"body_text":"{broken","at_ns":"x"}',
    '{"type":"record","account":"a","seq":"3","kind":"pending","body":[1,2],"at_ns":1}',
    '{"type":"record","account":"a","seq":3,"kind":"pending","body":"{\\"certificate\\":{\\"action_id\\":\\"x\\"}}","at_ns":1}',
    '{"type":"record","account":"a","seq":3,"kind":"pending","body":{"certificate":["x"]},"at_ns":1}',
])
def test_records_that_do_not_read_back_are_listed_not_raised(line: str) -> None:
    event = event_of(line)
    assert event is not None and event.action_id == "" and event.agent_id == ""
