"""Argument parsing: the messages for surplus, unknown, repeated and missing arguments, the
order in which problems are found, and keyword matching."""

import pytest

from tolsa_safety import AgenticAdapter, CertifierConfig, SimpleAction, StateDelta


def _built_at_run_time(name):
    # Not interned: keyword matching must fall back from identity to text comparison.
    return "".join(list(name))


PARSING_FAILURES = [
    (lambda: StateDelta(), "StateDelta.__new__() missing 1 required positional argument: 'dimension'"),
    (
        lambda: SimpleAction(),
        "SimpleAction.__new__() missing 2 required positional arguments: 'action_id' and 'agent_id'",
    ),
    (
        lambda: SimpleAction("a"),
        "SimpleAction.__new__() missing 1 required positional argument: 'agent_id'",
    ),
    (
        lambda: SimpleAction(agent_id="b"),
        "SimpleAction.__new__() missing 1 required positional argument: 'action_id'",
    ),
    (
        lambda: StateDelta("a", 1, 2, 3),
        "StateDelta.__new__() takes from 1 to 3 positional arguments but 4 were given",
    ),
    (
        lambda: CertifierConfig(1, 2, 3, 4, 5),
        "CertifierConfig.__new__() takes from 0 to 4 positional arguments but 5 were given",
    ),
    (
        lambda: CertifierConfig(safe=0.5),
        "CertifierConfig.__new__() got an unexpected keyword argument 'safe'",
    ),
    (
        lambda: StateDelta("a", dimension="b"),
        "StateDelta.__new__() got multiple values for argument 'dimension'",
    ),
    (
        lambda: StateDelta("a", **{"\udcff": 1}),
        "StateDelta.__new__() got an unexpected keyword argument '\udcff'",
    ),
    # Surplus positional arguments are found before unknown keywords ...
    (
        lambda: StateDelta("a", 1, 2, 3, bogus=1),
        "StateDelta.__new__() takes from 1 to 3 positional arguments but 4 were given",
    ),
    # ... unknown and repeated keywords before missing arguments ...
    (
        lambda: SimpleAction(bogus=1),
        "SimpleAction.__new__() got an unexpected keyword argument 'bogus'",
    ),
    (
        lambda: SimpleAction("a", action_id="x"),
        "SimpleAction.__new__() got multiple values for argument 'action_id'",
    ),
    # ... and all of it before any conversion.
    (
        lambda: StateDelta(5, bogus=1),
        "StateDelta.__new__() got an unexpected keyword argument 'bogus'",
    ),
]


@pytest.mark.parametrize(("call", "message"), PARSING_FAILURES)
def test_constructor_parsing_messages(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert type(raised.value) is TypeError
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda p: p.three(), "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda p: p.three(1), "three() missing 2 required positional arguments: 'b' and 'c'"),
        (lambda p: p.three(1, c=3), "three() missing 1 required positional argument: 'b'"),
        (
            lambda p: p.three(1, 2, 3, 4, 5),
            "three() takes from 3 to 4 positional arguments but 5 were given",
        ),
        (lambda p: p.one(1, 2), "one() takes 1 positional arguments but 2 were given"),
        (lambda p: p.one(1, 2, 3), "one() takes 1 positional arguments but 3 were given"),
        (lambda p: p.one(b=1), "one() got an unexpected keyword argument 'b'"),
        (lambda p: p.one(1, a=1), "one() got multiple values for argument 'a'"),
        (lambda p: p.Base(1), "Base.__new__() takes 0 positional arguments but 1 was given"),
        (lambda p: p.Base(x=1), "Base.__new__() got an unexpected keyword argument 'x'"),
        (
            lambda p: p.Cell().read_with(),
            "Cell.read_with() missing 1 required positional argument: 'callback'",
        ),
        (
            lambda p: p.Cell().read_with(print, print),
            "Cell.read_with() takes 1 positional arguments but 2 were given",
        ),
    ],
)
def test_fast_call_parsing_messages(probe, call, message):
    with pytest.raises(TypeError) as raised:
        call(probe)
    assert str(raised.value) == message


def test_a_subclass_call_names_the_base_class(probe):
    class Derived(probe.Base):
        def __init__(self, value):
            self.value = value

    with pytest.raises(TypeError) as raised:
        Derived(5)
    assert str(raised.value) == "Base.__new__() takes 0 positional arguments but 1 was given"


def test_keywords_fill_parameters_in_any_order(probe):
    assert probe.three(c=3, a=1, b=2) == (1, 2, 3, None)
    assert probe.three(1, d=4, c=3, b=2) == (1, 2, 3, 4)


def test_keyword_names_built_at_run_time_match(probe):
    assert probe.three(**{_built_at_run_time(n): n for n in "abc"}) == ("a", "b", "c", None)
    delta = StateDelta(**{_built_at_run_time("dimension"): "x", _built_at_run_time("to_value"): 2})
    assert (delta.dimension, delta.from_value, delta.to_value) == ("x", 0.0, 2.0)
    with pytest.raises(TypeError, match="multiple values for argument 'a'"):
        probe.three(1, **{_built_at_run_time("a"): 1})


def test_a_keyword_that_differs_only_by_case_is_unknown():
    with pytest.raises(TypeError, match="unexpected keyword argument 'Dimension'"):
        StateDelta(Dimension="x")


class Unprintable(str):
    """A keyword name whose __str__ and __repr__ raise: the message must not need either."""

    def __str__(self):
        raise ValueError("no str")

    def __repr__(self):
        raise ValueError("no repr")


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda p: StateDelta(**{Unprintable("bogus"): 1}),
            "StateDelta.__new__() got an unexpected keyword argument 'bogus'",
        ),
        (
            lambda p: AgenticAdapter().record_spend(**{Unprintable("bogus"): 1}),
            "AgenticAdapter.record_spend() got an unexpected keyword argument 'bogus'",
        ),
        (
            lambda p: p.one(**{Unprintable("x\udc80"): 1}),
            "one() got an unexpected keyword argument 'x\udc80'",
        ),
        # Keys that are not str reach a constructor only from C code: shown by their repr().
        (
            lambda p: p.call_with(StateDelta, ("a",), {1: 2}),
            "StateDelta.__new__() got an unexpected keyword argument '1'",
        ),
        (
            lambda p: p.call_with(StateDelta, (), {b"dimension": "a"}),
            "StateDelta.__new__() got an unexpected keyword argument 'b'dimension''",
        ),
    ],
    ids=["constructor", "method", "surrogate", "int-key", "bytes-key"],
)
def test_an_unexpected_keyword_is_shown_by_its_own_text(probe, call, message):
    with pytest.raises(TypeError) as raised:
        call(probe)
    assert type(raised.value) is TypeError
    assert str(raised.value) == message


def test_a_str_subclass_keyword_still_matches_its_parameter():
    delta = StateDelta(**{Unprintable("dimension"): "x"})
    assert delta.dimension == "x"


def test_an_error_from_the_repr_of_a_keyword_propagates_unchanged(probe):
    class Key:
        def __repr__(self):
            raise LookupError("repr refused")

    with pytest.raises(LookupError, match="repr refused"):
        probe.call_with(StateDelta, ("a",), {Key(): 1})
