"""certify_action: one certification from loose arguments or a SimpleAction."""

import collections
import inspect

import pytest

import tolsa_safety
from tolsa_safety import (
    AgenticAdapter,
    CertifierConfig,
    DomainAdapter,
    SafetyCertificate,
    SimpleAction,
    StateDelta,
    certify_action,
)

SIGNATURE = (
    "(adapter, action_id=None, agent_id=None, deltas=None, action=None, config=None, "
    "safe_threshold=0.6, caution_threshold=0.3, block_threshold=0.1)"
)
DOC = (
    "Certify an action using a domain adapter.\n\nThe adapter can be either:\n- An AgenticAdapter (convenience wrapper)\n"
    "- A custom DomainAdapter subclass\n\nWhen using AgenticAdapter, pass deltas as a dict of dimension_name -> to_value.\n"
    "When using a custom DomainAdapter, pass a SimpleAction directly via the `action`\nparameter.\n\nArgs:\n"
    "    adapter: AgenticAdapter or DomainAdapter subclass instance\n"
    "    action_id: Unique action identifier (used with AgenticAdapter)\n"
    "    agent_id: Agent identifier (used with AgenticAdapter)\n"
    "    deltas: Dict of dimension_name -> to_value (used with AgenticAdapter)\n"
    "    action: SimpleAction instance (used with custom DomainAdapter)\n"
    "    config: CertifierConfig instance (optional, uses defaults if not provided)\n"
    "    safe_threshold: Margin threshold for Safe zone (default 0.6, ignored if config set)\n"
    "    caution_threshold: Margin threshold for Caution zone (default 0.3, ignored if config set)\n"
    "    block_threshold: Margin threshold for Blocked (default 0.1, ignored if config set)\n\n"
    "Returns:\n    SafetyCertificate with the certification decision"
)
AGENTIC_CHANNELS = ("budget", "data_sensitivity", "rate_limit", "reversibility", "scope")


def test_function_surface():
    assert certify_action.__text_signature__ == SIGNATURE
    assert certify_action.__doc__ == DOC
    assert certify_action.__module__ == "tolsa_safety"
    assert certify_action.__self__ is tolsa_safety
    assert list(inspect.signature(certify_action).parameters)[0] == "adapter"


def test_defaults_certify_an_unnamed_action_without_deltas():
    cert = certify_action(AgenticAdapter())
    assert isinstance(cert, SafetyCertificate)
    assert (cert.action_id, cert.agent_id, cert.decision) == ("unnamed", "unnamed", "Certified")
    assert cert.margins == dict.fromkeys(AGENTIC_CHANNELS, 1.0)


def test_deltas_come_in_key_byte_order_from_one():
    seen = []

    class Recorder:
        def domain_name(self):
            return "r"

        def map_action_to_state(self, action):
            seen.extend((d.dimension, d.from_value, d.to_value) for d in action.state_deltas)
            return []

        def constraint_channels(self):
            return []

        def detect_regime_change(self, current, proposed):
            return False

    deltas = {"sensitivity_score": 0.4, "scope_score": 0.7, "Zeta": 1, "\u00e9": 2.5}
    certify_action(Recorder(), "id", "agent", deltas)
    assert seen == [("Zeta", 1.0, 1.0), ("scope_score", 1.0, 0.7), ("sensitivity_score", 1.0, 0.4), ("\u00e9", 1.0, 2.5)]

    cert = certify_action(AgenticAdapter(), deltas={"sensitivity_score": 0.4, "scope_score": 0.7})
    assert (cert.margins["scope"], cert.margins["data_sensitivity"]) == (0.7, 0.4)


def test_identifiers_none_and_empty():
    cert = certify_action(AgenticAdapter(), None, "", None)
    assert (cert.action_id, cert.agent_id) == ("unnamed", "")


def test_an_action_wins_over_loose_fields():
    action = SimpleAction("from-action", "agent-a", [StateDelta("scope_score", 0.0, 0.2)])
    cert = certify_action(AgenticAdapter(), action_id="loose", deltas={"scope_score": 0.9}, action=action)
    assert (cert.action_id, cert.agent_id, cert.margins["scope"]) == ("from-action", "agent-a", 0.2)


@pytest.mark.parametrize(
    ("kwargs", "decision_start"),
    [
        ({"safe_threshold": 0.9}, "CertifiedWithWarning"),  # 0.8 is at or below 0.9
        ({"config": CertifierConfig(), "safe_threshold": 0.9}, "Certified"),  # the config wins
        ({"safe_threshold": 0.95, "caution_threshold": 0.85}, "EscalateToHuman"),
        ({"block_threshold": 0.8}, "Blocked"),
    ],
)
def test_thresholds_and_config_precedence(kwargs, decision_start):
    cert = certify_action(AgenticAdapter(), deltas={"scope_score": 0.8}, **kwargs)
    assert cert.decision.split(" ")[0] == decision_start


def test_warning_margin_is_one_half_without_config():
    # Margin 0.55 with a safe threshold of 0.9: no channel is at or below 0.5, so the caution
    # warning is the generic one; a config with warning 0.6 names the channel.
    loose = certify_action(AgenticAdapter(), deltas={"scope_score": 0.55}, safe_threshold=0.9)
    assert loose.decision == 'CertifiedWithWarning { warnings: ["Minimum margin 0.5500 in caution zone"] }'
    configured = certify_action(
        AgenticAdapter(), deltas={"scope_score": 0.55}, config=CertifierConfig(0.9, 0.3, 0.1, 0.6)
    )
    assert "Channel 'scope' margin 0.5500" in configured.decision


class Boom:
    def __float__(self):
        raise ZeroDivisionError("float failed")


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        ((), {}, TypeError, "certify_action() missing 1 required positional argument: 'adapter'"),
        ((AgenticAdapter(),) * 10, {}, TypeError, "certify_action() takes from 1 to 9 positional arguments but 10 were given"),
        ((AgenticAdapter(),), {"agent": "x"}, TypeError, "certify_action() got an unexpected keyword argument 'agent'"),
        ((AgenticAdapter(),), {"action_id": 5}, TypeError, "argument 'action_id': 'int' object cannot be converted to 'str'"),
        ((AgenticAdapter(),), {"agent_id": b"x"}, TypeError, "argument 'agent_id': 'bytes' object cannot be converted to 'str'"),
        ((AgenticAdapter(),), {"deltas": [("a", 1.0)]}, TypeError, "argument 'deltas': 'list' object cannot be converted to 'dict'"),
        ((AgenticAdapter(),), {"deltas": {1: 0.5}}, TypeError, "argument 'deltas': 'int' object cannot be converted to 'str'"),
        ((AgenticAdapter(),), {"deltas": {"a": "x"}}, TypeError, "argument 'deltas': must be real number, not str"),
        ((AgenticAdapter(),), {"deltas": {"a": 10**400}}, OverflowError, "int too large to convert to float"),
        ((AgenticAdapter(),), {"deltas": {"a": Boom()}}, ZeroDivisionError, "float failed"),
        ((AgenticAdapter(),), {"action": "act"}, TypeError, "argument 'action': 'str' object cannot be converted to 'SimpleAction'"),
        ((AgenticAdapter(),), {"config": {}}, TypeError, "argument 'config': 'dict' object cannot be converted to 'CertifierConfig'"),
        (
            (AgenticAdapter(),),
            {"config": CertifierConfig(), "safe_threshold": None},
            TypeError,
            "argument 'safe_threshold': must be real number, not NoneType",
        ),
        ((AgenticAdapter(),), {"block_threshold": "0.1"}, TypeError, "argument 'block_threshold': must be real number, not str"),
        # Conversion runs in parameter order: the first bad argument is the one reported.
        ((AgenticAdapter(),), {"caution_threshold": None, "deltas": 5}, TypeError, "argument 'deltas': 'int' object cannot be converted to 'dict'"),
        (
            (DomainAdapter(),),
            {},
            TypeError,
            "Adapter must be an AgenticAdapter or a DomainAdapter subclass: NotImplementedError: "
            "Subclasses must implement domain_name()",
        ),
        (
            (7,),
            {},
            TypeError,
            "Adapter must be an AgenticAdapter or a DomainAdapter subclass: AttributeError: "
            "'int' object has no attribute 'domain_name'",
        ),
    ],
)
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        certify_action(*args, **kwargs)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_a_failed_call_changes_no_adapter_and_a_call_records_nothing():
    adapter = AgenticAdapter(budget_limit=10.0, rate_limit=5.0)
    adapter.record_spend(4.0)
    adapter.record_action()
    with pytest.raises(TypeError):
        certify_action(adapter, deltas={"scope_score": "bad"})
    certify_action(adapter, deltas={"scope_score": 0.5})
    assert adapter.budget_utilization() == 0.4
    assert certify_action(adapter).margins["rate_limit"] == 1.0 - 1 / 5


def test_dict_subclasses_are_read_as_dicts():
    class Ordered(dict):
        def items(self):  # not consulted: the entries are read directly
            raise AssertionError("items() called")

    cert = certify_action(AgenticAdapter(), deltas=Ordered(scope_score=0.7))
    assert cert.margins["scope"] == 0.7


@pytest.mark.parametrize("base", [object, int], ids=["plain", "int-subclass"])
def test_a_value_conversion_that_changes_the_dict_is_safe(base):
    deltas = {}

    # An int subclass is no exact number: its __float__ may run while the dict is read.
    class Shrinking(base):
        def __float__(self):
            deltas.clear()
            return 0.5

    deltas.update(scope_score=Shrinking(), reversibility_score=0.9)
    cert = certify_action(AgenticAdapter(), deltas=deltas)
    assert cert.margins["scope"] == 0.5 and cert.margins["reversibility"] == 0.9


class Distinct(str):
    # Equal to nothing else, so a dict keeps it beside a plain key of the same text.
    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


class ReversedIteration(dict):
    def __iter__(self):
        return reversed(list(super().__iter__()))


def moved_to_end(entries, key):
    ordered = collections.OrderedDict(entries)
    ordered.move_to_end(key)
    return ordered


@pytest.mark.parametrize(
    "deltas",
    [
        # Stored with the plain key first; iterated with it last.
        moved_to_end([("scope_score", 0.9), (Distinct("scope_score"), 0.4)], "scope_score"),
        ReversedIteration([("scope_score", 0.9), (Distinct("scope_score"), 0.4)]),
    ],
    ids=["ordered-dict-moved-to-end", "reordering-iter"],
)
def test_the_later_key_in_iteration_order_wins(deltas):
    assert type(list(deltas)[-1]) is str
    assert certify_action(AgenticAdapter(), deltas=deltas).margins["scope"] == 0.9


def test_keys_of_one_text_keep_the_later_value():
    class Distinct(str):
        # Equal to nothing else, so the dict keeps it beside a plain key of the same text.
        __hash__ = object.__hash__

        def __eq__(self, other):
            return self is other

    seen = []

    class Recorder:
        def domain_name(self):
            return "r"

        def map_action_to_state(self, action):
            seen.extend((d.dimension, d.to_value) for d in action.state_deltas)
            return []

        def constraint_channels(self):
            return []

        def detect_regime_change(self, current, proposed):
            return False

    deltas = {"scope_score": 0.9, Distinct("scope_score"): 0.4, "reversibility_score": 0.8}
    assert len(deltas) == 3
    certify_action(Recorder(), deltas=deltas)
    assert seen == [("reversibility_score", 0.8), ("scope_score", 0.4)]
