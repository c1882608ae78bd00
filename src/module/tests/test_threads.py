"""Threads: certifications through one Python-defined adapter whose callbacks give the
interpreter lock away, next to threads that record spend and actions on one AgenticAdapter and
certify against it. No crash, no certificate mixed up between threads, every borrow conflict a
clear RuntimeError, and no lost update."""

import math
import sys
import threading
import time

import pytest
from decision_rules import as_expected, expected_outcome, outcome_of

from tolsa_safety import (
    AgenticAdapter,
    ConstraintChannel,
    DomainAdapter,
    SafetyCertifier,
    SimpleAction,
    StateDelta,
    certify_action,
)

REFUSALS = {"Already mutably borrowed", "Already borrowed"}
# Powers of two: sums of whole amounts and the ratios read back are exact.
BUDGET_LIMIT = 2.0**40
RATE_LIMIT = 2.0**20
ROUNDS = 150


@pytest.fixture(autouse=True)
def frequent_switches():
    # Hand the interpreter lock over far more often than usual while these tests run.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


class YieldingChannel(ConstraintChannel):
    """Rates the state entry at `index`; every callback gives the interpreter lock away."""

    def __new__(cls, name, index):
        return super().__new__(cls)

    def __init__(self, name, index):
        self._name, self.index = name, index

    def name(self):
        time.sleep(0)
        return self._name

    def dimension_names(self):
        time.sleep(0)
        return [self._name]

    def evaluate(self, state):
        time.sleep(0)
        return state[self.index]


class YieldingAdapter(DomainAdapter):
    """The state is the action's target values; a first target above 0.95 is a regime change."""

    def domain_name(self):
        time.sleep(0)
        return "yielding"

    def map_action_to_state(self, action):
        time.sleep(0)
        return [delta.to_value for delta in action.state_deltas]

    def constraint_channels(self):
        time.sleep(0)
        return [YieldingChannel("first", 0), YieldingChannel("second", 1)]

    def detect_regime_change(self, current, proposed):
        time.sleep(0)
        return proposed[0] > 0.95


class YieldingAmount:
    """An amount whose conversion gives the interpreter lock away while record_spend holds the
    adapter's exclusive borrow."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return self.value


def run_threads(targets, timeout=60):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads), "a thread hung"
    if errors:
        raise errors[0]


def agentic_outcome_is_consistent(certificate):
    # The margins the agentic adapter gave, put through the decision table: the certificate
    # agrees with its own margins (the spend recorded here never nears a regime change).
    expected = expected_outcome(list(certificate.margins.items()))
    assert outcome_of(certificate) == as_expected(expected)


def test_threads_certify_and_record_concurrently_without_lost_updates():
    shared_adapter = YieldingAdapter()
    shared_certifier = SafetyCertifier(shared_adapter)
    agentic = AgenticAdapter(BUDGET_LIMIT, RATE_LIMIT)
    agentic_certifier = SafetyCertifier(agentic)
    recorded_spend, recorded_actions, refusals, certified = [], [], [], []

    def certify_through_python(worker):
        def run():
            for i in range(ROUNDS):
                first, second = (worker * ROUNDS + i) / (8 * ROUNDS), 0.1 + (i % 9) / 10
                action = SimpleAction(f"w{worker}-{i}", f"agent-{worker}",
                                      [StateDelta("first", 0.0, first), StateDelta("second", 0.0, second)])
                certificate = (shared_certifier.certify(action) if i % 2
                               else certify_action(shared_adapter, action=action))
                expected = expected_outcome([("first", first), ("second", second)], regime=first > 0.95)
                assert outcome_of(certificate) == as_expected(expected), certificate.action_id
                assert (certificate.action_id, certificate.agent_id) == (f"w{worker}-{i}", f"agent-{worker}")
                certified.append(1)

        return run

    def record(worker):
        def run():
            for i in range(3 * ROUNDS):
                amount = float(worker * 1000 + i)
                try:
                    agentic.record_spend(YieldingAmount(amount) if i % 2 else amount)
                    recorded_spend.append(amount)
                    agentic.record_action()
                    recorded_actions.append(1)
                except RuntimeError as error:
                    assert str(error) in REFUSALS
                    refusals.append(str(error))
                time.sleep(0)

        return run

    def certify_agentic(worker):
        def run():
            last_budget = 1.0
            for i in range(3 * ROUNDS):
                try:
                    if i % 2:
                        certificate = agentic_certifier.certify(SimpleAction(f"g{worker}-{i}", "agent",
                                                                             [StateDelta("scope_score", 1.0, 0.45)]))
                    else:
                        certificate = certify_action(agentic, f"g{worker}-{i}", "agent", {"scope_score": 0.45})
                except RuntimeError as error:
                    assert str(error) == "Already mutably borrowed"
                    refusals.append(str(error))
                    continue
                agentic_outcome_is_consistent(certificate)
                # Spend only grows: no thread ever sees it go back.
                assert certificate.margins["budget"] <= last_budget
                last_budget = certificate.margins["budget"]
                certified.append(1)

        return run

    run_threads([certify_through_python(w) for w in range(8)] + [record(w) for w in range(2)]
                + [certify_agentic(w) for w in range(2)])

    assert len(certified) >= 8 * ROUNDS
    spend = agentic.budget_utilization() * BUDGET_LIMIT
    assert spend == math.fsum(recorded_spend)
    final = agentic_certifier.certify(SimpleAction("final", "agent"))
    assert final.margins["rate_limit"] == 1.0 - len(recorded_actions) / RATE_LIMIT
    assert final.margins["budget"] == 1.0 - spend / BUDGET_LIMIT


def test_a_borrow_held_while_another_thread_runs_refuses_clearly():
    adapter = AgenticAdapter(BUDGET_LIMIT, RATE_LIMIT)
    certifier = SafetyCertifier(adapter)
    entered, release = threading.Event(), threading.Event()

    class HeldAmount:
        # Converted while record_spend holds the exclusive borrow; waiting gives the lock away.
        def __float__(self):
            entered.set()
            assert release.wait(30)
            return 5.0

    recorder = threading.Thread(target=adapter.record_spend, args=(HeldAmount(),))
    recorder.start()
    try:
        assert entered.wait(30)
        attempts = {
            "certify": lambda: certifier.certify(SimpleAction("a", "b")),
            "certify_action": lambda: certify_action(adapter, "a", "b", {"scope_score": 0.5}),
            "budget_utilization": adapter.budget_utilization,
            "record_spend": lambda: adapter.record_spend(1.0),
            "record_action": adapter.record_action,
            "reset_rate_window": adapter.reset_rate_window,
        }
        refusals = {}
        for name, attempt in attempts.items():
            with pytest.raises(RuntimeError) as raised:
                attempt()
            refusals[name] = str(raised.value)
    finally:
        release.set()
        recorder.join(30)
    assert refusals == {
        "certify": "Already mutably borrowed",
        "certify_action": "Already mutably borrowed",
        "budget_utilization": "Already mutably borrowed",
        "record_spend": "Already borrowed",
        "record_action": "Already borrowed",
        "reset_rate_window": "Already borrowed",
    }
    # The refused calls changed nothing; the held one went through once released.
    assert adapter.budget_utilization() * BUDGET_LIMIT == 5.0
    assert certifier.certify(SimpleAction("a", "b")).margins["rate_limit"] == 1.0


def test_a_certification_paused_in_a_callback_lets_other_threads_certify_and_record():
    adapter = AgenticAdapter(BUDGET_LIMIT, RATE_LIMIT)
    entered, release = threading.Event(), threading.Event()

    class Pausing(YieldingAdapter):
        def detect_regime_change(self, current, proposed):
            if not entered.is_set():  # the first certification pauses, the nested one not
                entered.set()
                if not release.wait(30):
                    raise SystemExit("never released")  # not an Exception: never dropped
            return False

    paused_certifier = SafetyCertifier(Pausing())
    results = []
    worker = threading.Thread(target=lambda: results.append(paused_certifier.certify(
        SimpleAction("paused", "agent", [StateDelta("first", 0.0, 0.7), StateDelta("second", 0.0, 0.9)]))))
    worker.start()
    try:
        assert entered.wait(30)
        # The paused certification holds only its certifier, shared: the same certifier, the
        # same adapter object and an unrelated AgenticAdapter all stay available.
        nested = paused_certifier.certify(SimpleAction("other", "agent",
                                                       [StateDelta("first", 0.0, 0.99), StateDelta("second", 0.0, 1.0)]))
        adapter.record_spend(3.0)
        adapter.record_action()
        agentic = SafetyCertifier(adapter).certify(SimpleAction("a", "b"))
    finally:
        release.set()
        worker.join(30)
    assert outcome_of(nested) == as_expected(expected_outcome([("first", 0.99), ("second", 1.0)]))
    (paused,) = results
    assert outcome_of(paused) == as_expected(expected_outcome([("first", 0.7), ("second", 0.9)]))
    assert agentic.margins["budget"] == 1.0 - 3.0 / BUDGET_LIMIT
    assert agentic.margins["rate_limit"] == 1.0 - 1.0 / RATE_LIMIT
