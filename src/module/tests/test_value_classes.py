"""StateDelta, SimpleAction and CertifierConfig: construction, attributes, copy semantics,
representations and their failures."""

import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tolsa_safety import CertifierConfig, SimpleAction, StateDelta


class DeltaSequence:
    """A custom sequence of deltas (no list, no tuple)."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        return len(self.items)


def fields(delta):
    return (delta.dimension, delta.from_value, delta.to_value)


ATTRIBUTES = {
    StateDelta: {"dimension": "d", "from_value": 1.5, "to_value": -2.0},
    SimpleAction: {"action_id": "act", "agent_id": "agent", "state_deltas": []},
    CertifierConfig: {
        "safe_threshold": 0.7,
        "caution_threshold": 0.2,
        "block_threshold": 0.05,
        "warning_margin_threshold": 0.4,
    },
}
SAMPLES = {
    StateDelta: lambda: StateDelta("x", 1.0, 2.0),
    SimpleAction: lambda: SimpleAction("a", "b", [StateDelta("x")]),
    CertifierConfig: CertifierConfig,
}
ALL_ATTRIBUTES = [(cls, name) for cls, names in ATTRIBUTES.items() for name in names]


class TestStateDelta:
    @pytest.mark.parametrize(
        ("args", "kwargs", "expected"),
        [
            (("x",), {}, ("x", 0.0, 0.0)),
            (("x", 2), {}, ("x", 2.0, 0.0)),
            (("x", True), {}, ("x", 1.0, 0.0)),
            (("x",), {"to_value": 5}, ("x", 0.0, 5.0)),
            ((), {"dimension": "", "from_value": -1.5, "to_value": 3}, ("", -1.5, 3.0)),
        ],
    )
    def test_construction(self, args, kwargs, expected):
        delta = StateDelta(*args, **kwargs)
        assert fields(delta) == expected
        assert type(delta.from_value) is float and type(delta.to_value) is float

    def test_special_doubles_are_stored_unchanged(self):
        delta = StateDelta("x", float("nan"), float("-inf"))
        assert math.isnan(delta.from_value)
        assert delta.to_value == float("-inf")
        assert math.copysign(1.0, StateDelta("x", -0.0).from_value) == -1.0

    @pytest.mark.parametrize(
        ("args", "message"),
        [
            ((5,), "argument 'dimension': 'int' object cannot be converted to 'str'"),
            (("a", "x"), "argument 'from_value': must be real number, not str"),
            (("a", 1, None), "argument 'to_value': must be real number, not NoneType"),
            # The first failing conversion ends the call.
            ((5, "x"), "argument 'dimension': 'int' object cannot be converted to 'str'"),
        ],
    )
    def test_conversion_failures(self, args, message):
        with pytest.raises(TypeError) as raised:
            StateDelta(*args)
        assert str(raised.value) == message

    @pytest.mark.parametrize(
        ("delta", "text"),
        [
            (StateDelta("budget", 0.0, 50.0), "StateDelta(dimension=budget, from_value=0, to_value=50)"),
            (StateDelta("x", 0.1, 1e-7), "StateDelta(dimension=x, from_value=0.1, to_value=0.0000001)"),
            (
                StateDelta("x", float("nan"), float("-inf")),
                "StateDelta(dimension=x, from_value=NaN, to_value=-inf)",
            ),
            (StateDelta("x", -0.0, float("inf")), "StateDelta(dimension=x, from_value=-0, to_value=inf)"),
            (
                StateDelta("a b, 'c'\n", 1e21, 2.5),
                "StateDelta(dimension=a b, 'c'\n, from_value=1000000000000000000000, to_value=2.5)",
            ),
        ],
    )
    def test_repr(self, delta, text):
        assert repr(delta) == text

    @given(st.floats(allow_nan=False, allow_infinity=False))
    def test_repr_numbers_read_back_and_are_never_in_exponent_form(self, value):
        text = repr(StateDelta("x", value))
        number = text.split("from_value=")[1].split(",")[0]
        assert float(number) == value
        assert math.copysign(1.0, float(number)) == math.copysign(1.0, value)
        assert "e" not in number and "E" not in number
        assert ("." in number) == (value != int(value))


class TestSimpleAction:
    @pytest.mark.parametrize(
        "deltas",
        [
            None,
            [],
            (StateDelta("x"), StateDelta("y", 1, 2)),
            [StateDelta("x"), StateDelta("y", 1, 2)],
            DeltaSequence(StateDelta("x"), StateDelta("y", 1, 2)),
        ],
        ids=["None", "empty", "tuple", "list", "custom-sequence"],
    )
    def test_state_deltas_accept_none_and_sequences_in_order(self, deltas):
        action = SimpleAction("a", "b", deltas)
        expected = [] if deltas is None else [fields(d) for d in deltas]
        assert [fields(d) for d in action.state_deltas] == expected

    def test_state_deltas_default_to_empty(self):
        assert SimpleAction("a", "b").state_deltas == []
        assert SimpleAction(agent_id="b", action_id="a").action_id == "a"

    @pytest.mark.parametrize(
        ("value", "message"),
        [
            ("xyz", "a str cannot be converted to a list of items"),
            (5, "'int' object cannot be converted to 'Sequence'"),
            ({"x": StateDelta("x")}, "'dict' object cannot be converted to 'Sequence'"),
            ([1], "'int' object cannot be converted to 'StateDelta'"),
            ([StateDelta("x"), "y"], "'str' object cannot be converted to 'StateDelta'"),
        ],
    )
    def test_state_deltas_refusals_in_constructor_and_setter(self, value, message):
        with pytest.raises(TypeError) as raised:
            SimpleAction("a", "b", value)
        assert str(raised.value) == f"argument 'state_deltas': {message}"

        action = SimpleAction("a", "b", [StateDelta("kept")])
        with pytest.raises(TypeError) as raised:
            action.state_deltas = value
        assert str(raised.value) == f"argument 'deltas': {message}"
        assert [d.dimension for d in action.state_deltas] == ["kept"]

    def test_setter_refuses_none_as_a_non_sequence(self):
        action = SimpleAction("a", "b", [StateDelta("x")])
        with pytest.raises(TypeError) as raised:
            action.state_deltas = None
        assert str(raised.value) == "argument 'deltas': 'NoneType' object cannot be converted to 'Sequence'"
        assert len(action.state_deltas) == 1

    def test_setter_replaces_and_empties(self):
        action = SimpleAction("a", "b", [StateDelta("x")])
        action.state_deltas = (StateDelta("p", 1, 2), StateDelta("q"))
        assert [fields(d) for d in action.state_deltas] == [("p", 1.0, 2.0), ("q", 0.0, 0.0)]
        action.state_deltas = []
        assert action.state_deltas == []

    def test_an_iteration_error_passes_unchanged(self):
        class Broken(DeltaSequence):
            def __iter__(self):
                raise ValueError("cannot iterate")

        with pytest.raises(ValueError, match="^cannot iterate$"):
            SimpleAction("a", "b", Broken(StateDelta("x")))

    def test_deltas_are_copied_in_and_out(self):
        delta = StateDelta("x", 0.0, 1.0)
        action = SimpleAction("a", "b", [delta])
        delta.to_value = 9.0
        assert action.state_deltas[0].to_value == 1.0

        read = action.state_deltas
        read[0].to_value = 7.0
        read.append(StateDelta("extra"))
        assert [fields(d) for d in action.state_deltas] == [("x", 0.0, 1.0)]

        again = action.state_deltas
        assert again is not read
        assert again[0] is not read[0]
        assert all(type(d) is StateDelta for d in again)

    def test_setter_copies_too(self):
        delta = StateDelta("x", 0.0, 1.0)
        action = SimpleAction("a", "b")
        action.state_deltas = [delta]
        delta.to_value = 9.0
        assert action.state_deltas[0].to_value == 1.0

    def test_the_same_delta_may_appear_twice(self):
        delta = StateDelta("x", 0.0, 1.0)
        action = SimpleAction("a", "b", [delta, delta])
        first, second = action.state_deltas
        assert fields(first) == fields(second) and first is not second

    @pytest.mark.parametrize(
        ("action", "text"),
        [
            (SimpleAction("a", "b"), "SimpleAction(action_id=a, agent_id=b, deltas=0)"),
            (
                SimpleAction("act 1", "", [StateDelta("x"), StateDelta("y")]),
                "SimpleAction(action_id=act 1, agent_id=, deltas=2)",
            ),
        ],
    )
    def test_repr(self, action, text):
        assert repr(action) == text

    def test_text_setter_failure_leaves_the_identifier(self):
        action = SimpleAction("a", "b")
        with pytest.raises(TypeError) as raised:
            action.action_id = 3
        assert str(raised.value).startswith("argument 'action_id': ")
        assert action.action_id == "a"


class TestCertifierConfig:
    def test_defaults_are_the_nearest_doubles(self):
        config = CertifierConfig()
        assert (
            config.safe_threshold,
            config.caution_threshold,
            config.block_threshold,
            config.warning_margin_threshold,
        ) == (0.6, 0.3, 0.1, 0.5)

    def test_thresholds_in_any_order_are_stored_unchanged(self):
        config = CertifierConfig(safe_threshold=0.2, caution_threshold=0.9)
        assert (config.safe_threshold, config.caution_threshold) == (0.2, 0.9)
        assert config.block_threshold == 0.1
        config = CertifierConfig(-1, float("inf"), 2, warning_margin_threshold=7)
        assert repr(config) == "CertifierConfig(safe=-1, caution=inf, block=2, warning=7)"

    @pytest.mark.parametrize(
        ("config", "text"),
        [
            (CertifierConfig(), "CertifierConfig(safe=0.6, caution=0.3, block=0.1, warning=0.5)"),
            (CertifierConfig(1, 2, 3, 4), "CertifierConfig(safe=1, caution=2, block=3, warning=4)"),
            (
                CertifierConfig(float("nan"), -0.0, 1e-7, 0.25),
                "CertifierConfig(safe=NaN, caution=-0, block=0.0000001, warning=0.25)",
            ),
        ],
    )
    def test_repr(self, config, text):
        assert repr(config) == text

    @pytest.mark.parametrize(
        "name", ["safe_threshold", "caution_threshold", "block_threshold", "warning_margin_threshold"]
    )
    def test_none_is_refused_for_every_threshold(self, name):
        with pytest.raises(TypeError) as raised:
            CertifierConfig(**{name: None})
        assert str(raised.value) == f"argument '{name}': must be real number, not NoneType"


@pytest.mark.parametrize(("cls", "name"), ALL_ATTRIBUTES, ids=lambda v: getattr(v, "__name__", v))
class TestAttributes:
    def test_set_then_get_returns_a_new_equal_object(self, cls, name):
        instance = SAMPLES[cls]()
        value = ATTRIBUTES[cls][name]
        setattr(instance, name, value)
        read = getattr(instance, name)
        assert read == value
        assert type(read) is type(value)

    def test_deletion_is_refused(self, cls, name):
        instance = SAMPLES[cls]()
        before = repr(instance)
        with pytest.raises(AttributeError) as raised:
            delattr(instance, name)
        assert str(raised.value) == "can't delete attribute"
        assert repr(instance) == before

    def test_a_failed_assignment_names_the_attribute_and_changes_nothing(self, cls, name):
        instance = SAMPLES[cls]()
        before = repr(instance)
        error_name = "deltas" if name == "state_deltas" else name
        with pytest.raises(TypeError) as raised:
            setattr(instance, name, object())
        assert str(raised.value).startswith(f"argument '{error_name}': ")
        assert repr(instance) == before

    def test_docstring(self, cls, name):
        expected = "Get the state deltas for this action." if name == "state_deltas" else ""
        assert getattr(cls, name).__doc__ == expected


def test_docstrings():
    assert StateDelta.__doc__ == "A single dimension of state change proposed by an action."
    assert SimpleAction.__doc__ == "A simple proposed action for safety certification."
    assert CertifierConfig.__doc__ == (
        "Configuration for the safety certifier.\n\n"
        "Controls the margin thresholds that determine zone classification:\n"
        "- safe_threshold: margin above which the action is Safe (default 0.6)\n"
        "- caution_threshold: margin above which the action is Caution (default 0.3)\n"
        "- block_threshold: margin at or below which the action is Blocked (default 0.1)"
    )


def test_a_setter_runs_conversion_code_without_meeting_its_own_borrow():
    delta = StateDelta("x", 1.0)

    class ReadsTheDelta:
        def __float__(self):
            return delta.from_value + 1

    delta.from_value = ReadsTheDelta()
    assert delta.from_value == 2.0

    action = SimpleAction("a", "b", [StateDelta("old")])

    class ReadsTheAction(DeltaSequence):
        def __iter__(self):
            yield StateDelta(action.state_deltas[0].dimension + "-new")

    action.state_deltas = ReadsTheAction()
    assert [d.dimension for d in action.state_deltas] == ["old-new"]
