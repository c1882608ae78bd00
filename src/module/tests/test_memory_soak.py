"""Soak: a million certifications in one process leave its resident size where it stood after
the first thousand, give or take a megabyte. The loop mixes the built-in adapter, a
Python-defined adapter, certify_action, failing certifications and the certificate's readers,
so that a small leak on any of these paths adds up to more than the allowance.

Runs in a fresh interpreter, so that nothing else of the suite moves the measurement, and only
when selected: ``python3.14 -m pytest -m soak src``."""

import textwrap

import pytest

pytestmark = pytest.mark.soak

SOAK = textwrap.dedent(
    """
    import os, time
    from tolsa_safety import (AgenticAdapter, CertifierConfig, SafetyCertifier, SimpleAction, StateDelta,
                              certify_action)

    PAGE = os.sysconf("SC_PAGE_SIZE")

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * PAGE

    class Channel:
        def __init__(self, name, margin):
            self._name, self._margin = name, margin
        def name(self): return self._name
        def dimension_names(self): return [self._name]
        def evaluate(self, state):
            if self._margin is None:
                raise ValueError("no margin")
            return self._margin

    class Adapter:
        def __init__(self, channels): self.channels = channels
        def domain_name(self): return "soak"
        def map_action_to_state(self, action): return [d.to_value for d in action.state_deltas]
        def constraint_channels(self): return self.channels
        def detect_regime_change(self, current, proposed): return proposed[0] > 0.95

    agentic = AgenticAdapter(1e12, 1e12)
    agentic_certifier = SafetyCertifier(agentic, CertifierConfig())
    python_certifier = SafetyCertifier(Adapter([Channel("a", 0.45), Channel("b", 0.9)]))
    failing_certifier = SafetyCertifier(Adapter([Channel("a", 0.45), Channel("bad", None)]))
    scores = [StateDelta("scope_score", 1.0, s) for s in (1.0, 0.55, 0.45, 0.25, 0.05)]

    def round_of(i):
        action = SimpleAction(f"act-{{i}}", "agent", [scores[i % 5], StateDelta("other", 0.0, i / {count})])
        kind = i % 10
        if kind < 6:
            certificate = agentic_certifier.certify(action)
            agentic.record_spend(0.5)
            agentic.record_action()
        elif kind == 6:
            certificate = certify_action(agentic, f"act-{{i}}", "agent", {{"scope_score": 0.45}})
        elif kind in (7, 8):
            certificate = python_certifier.certify(action)
        else:
            try:
                failing_certifier.certify(action)
            except RuntimeError:
                pass
            return
        certificate.margins, certificate.decision, certificate.certificate_id
        if i % 100 == 0:
            certificate.to_json(), repr(certificate)

    started = time.perf_counter()
    for i in range({count}):
        round_of(i)
        if i == 999:
            after_first_thousand = resident()
    final = resident()
    print(after_first_thousand, final, round(time.perf_counter() - started, 1))
    """
)


@pytest.fixture(autouse=True)
def only_when_selected(request):
    if "soak" not in (request.config.option.markexpr or ""):
        pytest.skip("soak test: run with -m soak")


def test_a_million_certifications_keep_the_resident_size(run_python):
    result = run_python(SOAK.format(count=1_000_000), timeout=3600)
    assert result.returncode == 0, result.stderr[-3000:]
    after_first_thousand, final, seconds = result.stdout.split()
    growth = int(final) - int(after_first_thousand)
    print(f"resident size {after_first_thousand} -> {final} bytes over a million certifications, {seconds} s")
    assert growth <= 1 << 20, f"resident size grew by {growth} bytes"
