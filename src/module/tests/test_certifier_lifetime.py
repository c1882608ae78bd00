"""How certifiers are freed: a certifier takes part in garbage collection, so a cycle through it
(an adapter that keeps its own certifier) is collected, and a chain of certifiers, each the
adapter of the next, is freed at any depth without exhausting the C stack. The other classes
hold only native values and stay outside the collector."""

import gc
import textwrap
import tracemalloc
import weakref

import pytest

import tolsa_safety
from tolsa_safety import AgenticAdapter, SafetyCertifier, SimpleAction

HAVE_GC = 1 << 14  # Py_TPFLAGS_HAVE_GC


class Keeper:
    """An adapter object that keeps its certifier: the natural cycle."""

    def __init__(self, payload=1024):
        self.payload = bytes(payload)
        self.certifier = SafetyCertifier(self)


@pytest.mark.parametrize("name", [n for n in tolsa_safety.__all__ if isinstance(getattr(tolsa_safety, n), type)])
def test_only_the_certifier_takes_part_in_garbage_collection(name):
    collected = bool(getattr(tolsa_safety, name).__flags__ & HAVE_GC)
    assert collected == (name == "SafetyCertifier")


def test_the_collector_sees_the_adapter():
    adapter = AgenticAdapter()
    certifier = SafetyCertifier(adapter)
    assert gc.is_tracked(certifier)
    referents = gc.get_referents(certifier)
    assert any(r is adapter for r in referents)
    assert SafetyCertifier in referents  # a heap type's instance visits its type
    assert not gc.is_tracked(adapter)


def test_a_cycle_through_a_certifier_is_collected():
    keeper = Keeper()
    alive = weakref.ref(keeper)
    del keeper
    gc.collect()
    assert alive() is None


def test_a_hundred_thousand_certifier_cycles_are_freed():
    gc.collect()
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        for _ in range(100_000):
            Keeper()
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # Each cycle holds more than 1 kB: kept alive they would hold over 100 MB.
    assert after - before < 1_000_000


def test_a_certifier_cleared_by_the_collector_holds_none(probe):
    # What the collector does to each object of a cycle it frees, done to one that is still
    # reachable: the certifier stays usable and refuses its adapter as it would refuse None.
    keeper = Keeper()
    certifier = keeper.certifier
    probe.clear(certifier)
    assert not any(r is keeper for r in gc.get_referents(certifier))
    assert repr(certifier).startswith("SafetyCertifier(config=")
    with pytest.raises(TypeError) as raised:
        certifier.certify(SimpleAction("a", "b"))
    assert str(raised.value) == (
        "Adapter must be an AgenticAdapter or a DomainAdapter subclass: "
        "AttributeError: 'NoneType' object has no attribute 'domain_name'"
    )


CHAIN = textwrap.dedent(
    """
    import gc, weakref
    from tolsa_safety import SafetyCertifier

    class Bottom:
        pass

    def chain(depth, bottom):
        top = bottom
        for _ in range(depth):
            top = SafetyCertifier(top)
        return top

    bottom = Bottom()
    alive = weakref.ref(bottom)
    top = chain({depth}, bottom)
    del bottom
    {close}
    del top
    gc.collect()
    print("freed" if alive() is None else "kept")
    """
)


@pytest.mark.parametrize(
    "close",
    ["pass", "alive().top = top"],
    ids=["released", "closed-into-a-cycle"],
)
def test_a_chain_of_a_million_certifiers_is_freed(run_python, close):
    # Released: the last reference goes and the chain is freed at once. Closed into a cycle: the
    # collector clears and frees it. Either way the C stack must not grow with the depth.
    result = run_python(CHAIN.format(depth=1_000_000, close=close), timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "freed\n"
