"""Properties of certificates from adapters built out of generated margins, names, thresholds
and regime answers: the whole outcome equals the decision table recomputed here (decision_rules),
and the invariants that a certificate must keep with its own margins hold on their own."""

import json
import math
import re

from decision_rules import ESCAPED_BEYOND_ASCII, PRINTABLE_BEYOND_ASCII, Config, as_expected, expected_outcome, name_order, outcome_of
from hypothesis import given, settings
from hypothesis import strategies as st

from tolsa_safety import CertifierConfig, SafetyCertifier, SimpleAction, StateDelta, certify_action

JSON_KEYS = {"action_id", "agent_id", "certificate_id", "decision", "deterministic_hash", "zone"}

# Names mix the characters the decision text escapes with ones it copies; a small alphabet
# makes repeated names (the later channel wins) and shared prefixes common.
NAME_CHARACTERS = "ab'\"\\ \t\n\r\0\x1b\x7f|:{}" + ESCAPED_BEYOND_ASCII + PRINTABLE_BEYOND_ASCII
names = st.text(alphabet=NAME_CHARACTERS, max_size=4)
boundaries = st.sampled_from([0.0, -0.0, 0.1, 0.3, 0.5, 0.6, 1.0, 0.05, 0.45, 0.55, 0.61])
margins = st.one_of(
    boundaries,
    st.floats(min_value=-0.5, max_value=1.5),
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-3, max_value=3),
)
thresholds = st.one_of(boundaries, st.floats(min_value=-0.5, max_value=1.5), st.just(math.nan), st.just(math.inf))
configs = st.one_of(
    st.just(Config()),
    st.builds(Config, boundaries, boundaries, boundaries, boundaries),
    st.builds(Config, thresholds, thresholds, thresholds, thresholds),
)
# Only True is a regime change; these other answers are not.
regime_answers = st.sampled_from([False, True, 1, None, "yes", 0.0])
identifiers = st.text(st.characters(exclude_categories=("Cs",)), max_size=8)


class GeneratedAdapter:
    def __init__(self, channels, regime):
        self.channels, self.regime = channels, regime

    def domain_name(self):
        return "generated"

    def map_action_to_state(self, action):
        return [delta.to_value for delta in action.state_deltas]

    def constraint_channels(self):
        return [GeneratedChannel(name, margin) for name, margin in self.channels]

    def detect_regime_change(self, current, proposed):
        return self.regime


class GeneratedChannel:
    def __init__(self, name, margin):
        self._name, self.margin = name, margin

    def name(self):
        return self._name

    def dimension_names(self):
        return [self._name]

    def evaluate(self, state):
        return self.margin


def certify(adapter, config, action, route):
    """The three ways to certify with a configuration; the loose thresholds of certify_action
    come with the warning threshold 0.5."""
    if route == "certifier":
        return SafetyCertifier(adapter, CertifierConfig(config.safe, config.caution, config.block, config.warning)).certify(action)
    if route == "certify_action-config":
        return certify_action(adapter, action=action,
                              config=CertifierConfig(config.safe, config.caution, config.block, config.warning))
    return certify_action(adapter, action=action, safe_threshold=config.safe, caution_threshold=config.caution,
                          block_threshold=config.block)


@settings(max_examples=400)
@given(
    channels=st.lists(st.tuples(names, margins), max_size=7),
    config=configs,
    regime=regime_answers,
    action_id=identifiers,
    agent_id=identifiers,
    route=st.sampled_from(["certifier", "certify_action-config", "certify_action-thresholds"]),
)
def test_certificates_follow_the_decision_table(channels, config, regime, action_id, agent_id, route):
    if route == "certify_action-thresholds":
        config = Config(config.safe, config.caution, config.block, 0.5)
    action = SimpleAction(action_id, agent_id, [StateDelta("d", 0.0, 0.5)])
    certificate = certify(GeneratedAdapter(channels, regime), config, action, route)

    # The whole outcome, as the table gives it.
    expected = expected_outcome(channels, config, regime is True)
    assert outcome_of(certificate) == as_expected(expected)

    # Invariants, each on its own.
    assert re.fullmatch("[0-9a-f]{64}", certificate.deterministic_hash)
    assert certificate.certificate_id == "cert-" + certificate.deterministic_hash[:32]
    assert (certificate.action_id, certificate.agent_id) == (action_id, agent_id)
    margin_values = list(certificate.margins.values())
    assert all(0.0 <= margin <= 1.0 for margin in margin_values)
    assert list(certificate.margins) == sorted({name for name, _ in channels}, key=name_order)
    minimum = min(margin_values, default=1.0)
    if minimum <= config.block:
        assert not certificate.decision.startswith("Certified")
        assert certificate.zone == "Danger" or regime is True
    if regime is True:
        assert certificate.decision.startswith("EscalateToHuman { reason: \"Regime change detected")
    assert certificate.drift_budget >= 0.0
    if margin_values:
        lowest = [name for name, margin in certificate.margins.items() if margin == minimum]
        assert certificate.binding_constraint == min(lowest, key=name_order)
    else:
        assert certificate.binding_constraint == "none"

    document = json.loads(certificate.to_json())
    assert set(document) == JSON_KEYS
    assert document == {
        "action_id": action_id,
        "agent_id": agent_id,
        "certificate_id": certificate.certificate_id,
        "decision": certificate.decision,
        "deterministic_hash": certificate.deterministic_hash,
        "zone": certificate.zone,
    }


@settings(max_examples=100)
@given(channels=st.lists(st.tuples(names, margins), min_size=1, max_size=7), config=configs)
def test_the_channel_order_only_matters_for_repeated_names(channels, config):
    # Without repeated names the outcome is the same for the list and its reverse.
    distinct = list({name: margin for name, margin in channels}.items())
    certifier_config = CertifierConfig(config.safe, config.caution, config.block, config.warning)
    forward = SafetyCertifier(GeneratedAdapter(distinct, False), certifier_config).certify(SimpleAction("a", "b"))
    backward = SafetyCertifier(GeneratedAdapter(distinct[::-1], False), certifier_config).certify(SimpleAction("a", "b"))
    assert outcome_of(forward) == outcome_of(backward)
