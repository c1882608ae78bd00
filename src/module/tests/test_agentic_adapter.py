import math

import pytest

from tolsa_safety import AgenticAdapter, SafetyCertifier, SimpleAction, StateDelta


def certify_margins(adapter, *deltas):
    return SafetyCertifier(adapter).certify(SimpleAction("a", "b", list(deltas))).margins


def test_class_surface():
    assert AgenticAdapter.__text_signature__ == "(budget_limit=100.0, rate_limit=50.0)"
    assert AgenticAdapter.__doc__ == (
        "Python-visible agentic adapter.\n\nA convenience wrapper around the built-in agentic domain adapter,\n"
        "pre-configured with budget and rate constraint channels."
    )
    for name, signature, doc in [
        ("record_spend", "($self, amount)", "Record spending against the budget."),
        ("record_action", "($self)", "Record an action against the rate limit."),
        ("reset_rate_window", "($self)", "Reset the rate window counter."),
        ("budget_utilization", "($self)", "Get current budget utilization (0.0 to 1.0)."),
    ]:
        method = getattr(AgenticAdapter, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc
    adapter = AgenticAdapter()
    assert type(adapter).__mro__ == (AgenticAdapter, object)
    assert not hasattr(adapter, "__dict__")
    assert not hasattr(adapter, "budget_limit") and not hasattr(adapter, "domain_name")
    with pytest.raises(TypeError):
        type("Sub", (AgenticAdapter,), {})


@pytest.mark.parametrize(
    "args, spend, utilization",
    [
        ((), 0.0, 0.0),
        ((), 40.0, 0.4),
        ((), 150.0, 1.0),
        ((), -20.0, -0.2),
        ((200, 10), 50, 0.25),
        ((0.0,), 0.0, 1.0),
        ((-5.0,), 3.0, 1.0),
        ((math.inf,), 1e300, 0.0),
        ((math.nan,), 1.0, 1.0),
        ((), math.nan, 1.0),
    ],
)
def test_budget_utilization(args, spend, utilization):
    adapter = AgenticAdapter(*args)
    if spend:
        adapter.record_spend(spend)
    assert adapter.budget_utilization() == pytest.approx(utilization)


def test_spend_accumulates_and_rate_window_resets():
    adapter = AgenticAdapter(budget_limit=100.0, rate_limit=10.0)
    adapter.record_spend(amount=10.0)
    adapter.record_spend(30)
    for _ in range(3):
        adapter.record_action()
    margins = certify_margins(adapter)
    assert margins["budget"] == pytest.approx(0.6)
    assert margins["rate_limit"] == pytest.approx(0.7)
    adapter.reset_rate_window()
    margins = certify_margins(adapter)
    assert margins["rate_limit"] == 1.0
    assert margins["budget"] == pytest.approx(0.6)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: AgenticAdapter(budget_limit=None), "argument 'budget_limit': "),
        (lambda: AgenticAdapter(1.0, "x"), "argument 'rate_limit': "),
        (lambda: AgenticAdapter().record_spend(None), "argument 'amount': "),
        (lambda: AgenticAdapter().record_spend(), "AgenticAdapter.record_spend() missing 1 required positional argument: 'amount'"),
        (lambda: AgenticAdapter(1, 2, 3), "AgenticAdapter.__new__() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: AgenticAdapter().record_spend(1, amount=2), "AgenticAdapter.record_spend() got multiple values for argument 'amount'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(message)


def test_no_argument_methods_refuse_arguments():
    adapter = AgenticAdapter()
    for name in ("record_action", "reset_rate_window", "budget_utilization"):
        with pytest.raises(TypeError):
            getattr(adapter, name)(1)


def test_failed_spend_changes_nothing():
    adapter = AgenticAdapter()
    adapter.record_spend(10.0)
    with pytest.raises(TypeError):
        adapter.record_spend("5")
    assert adapter.budget_utilization() == pytest.approx(0.1)
