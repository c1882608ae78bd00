"""Reference-leak checks of the binding frame, run under the debug interpreter: every path
through constructors, parsing failures, conversions, getters, setters and reprs must give back
every reference it takes."""

import sys

import pytest
from helpers import expect, fresh

import tolsa_safety
from tolsa_safety import CertifierConfig, SimpleAction, StateDelta

pytestmark = pytest.mark.refleak


class FloatWithCause:
    def __float__(self):
        error = TypeError("inner")
        error.__cause__ = KeyError("cause")
        raise error


class FloatValueError:
    def __float__(self):
        raise ValueError("no")


class FloatSurrogate:
    # The message passes through native code with its lone surrogate: the encoding fallback.
    def __float__(self):
        raise TypeError(fresh("bad \udc80"))


class SurrogateName:
    pass


class SurrogateError(Exception):
    pass


# Type names with a lone surrogate: __qualname__ takes any str.
SurrogateName.__qualname__ = "Odd\udc80"
SurrogateError.__qualname__ = "OddError\udc80"


class Unprintable(str):
    def __str__(self):
        raise ValueError("no str")


class KeyWithoutRepr:
    def __repr__(self):
        raise LookupError("no repr")


class Deltas:
    def __init__(self, *items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        raise ValueError("len is only a hint")


def construct_everything():
    StateDelta(fresh("x"))
    StateDelta(fresh("x"), 1, 2.5)
    StateDelta(to_value=True, dimension=fresh("y"))
    SimpleAction(fresh("a"), fresh("b"))
    SimpleAction(fresh("a"), fresh("b"), None)
    SimpleAction(fresh("a"), fresh("b"), [StateDelta(fresh("x")), StateDelta(fresh("y"))])
    SimpleAction(fresh("a"), fresh("b"), Deltas(StateDelta(fresh("x"))))
    SimpleAction(state_deltas=(StateDelta(fresh("x")),), agent_id=fresh("b"), action_id=fresh("a"))
    CertifierConfig()
    CertifierConfig(1, 2, 3, 4)
    CertifierConfig(warning_margin_threshold=0.2)


def fail_parsing():
    expect(TypeError, StateDelta)
    expect(TypeError, SimpleAction)
    expect(TypeError, StateDelta, fresh("a"), 1, 2, 3)
    expect(TypeError, CertifierConfig, safe=0.5)
    expect(TypeError, StateDelta, fresh("a"), dimension=fresh("b"))
    expect(TypeError, StateDelta, fresh("a"), **{fresh("\udcff"): 1})
    expect(TypeError, StateDelta, **{fresh("dimension"): fresh("a")})
    expect(TypeError, StateDelta, **{Unprintable(fresh("bogus")): 1})
    StateDelta(**{Unprintable("dimension"): fresh("a")})


def fail_converting():
    expect(TypeError, StateDelta, 5)
    expect(TypeError, StateDelta, fresh("a"), fresh("x"))
    expect(TypeError, StateDelta, fresh("a"), FloatWithCause())
    expect(ValueError, StateDelta, fresh("a"), FloatValueError())
    expect(OverflowError, StateDelta, fresh("a"), 10**400)
    expect(UnicodeEncodeError, StateDelta, fresh("\udc80"))
    expect(TypeError, StateDelta, fresh("a"), FloatSurrogate())
    expect(TypeError, StateDelta, SurrogateName())
    expect(TypeError, SimpleAction, fresh("a"), fresh("b"), fresh("xyz"))
    expect(TypeError, SimpleAction, fresh("a"), fresh("b"), 5)
    expect(TypeError, SimpleAction, fresh("a"), fresh("b"), [StateDelta(fresh("x")), 1])
    expect(TypeError, CertifierConfig, block_threshold=None)


def read_everything():
    delta = StateDelta(fresh("x"), 1, 2)
    action = SimpleAction(fresh("a"), fresh("b"), [delta, delta])
    config = CertifierConfig()
    delta.dimension, delta.from_value, delta.to_value
    action.action_id, action.agent_id, action.state_deltas
    config.safe_threshold, config.warning_margin_threshold
    repr(delta), repr(action), repr(config), str(action)


def write_everything():
    delta = StateDelta(fresh("x"))
    action = SimpleAction(fresh("a"), fresh("b"))
    config = CertifierConfig()
    delta.dimension = fresh("y")
    delta.to_value = 3
    action.agent_id = fresh("c")
    action.state_deltas = [delta, StateDelta(fresh("z"))]
    action.state_deltas = Deltas(delta)
    action.state_deltas = []
    config.block_threshold = 0.05
    expect(TypeError, setattr, delta, "from_value", None)
    expect(TypeError, setattr, delta, "dimension", 1)
    expect(TypeError, setattr, action, "state_deltas", None)
    expect(TypeError, setattr, action, "state_deltas", [1])
    expect(AttributeError, delattr, config, "safe_threshold")
    expect(AttributeError, delattr, action, "state_deltas")
    expect(AttributeError, setattr, delta, "extra", 1)


def look_up_the_module():
    tolsa_safety.__all__
    tolsa_safety.StateDelta.__doc__
    tolsa_safety.CertifierConfig.__text_signature__


@pytest.mark.parametrize(
    "scenario",
    [construct_everything, fail_parsing, fail_converting, read_everything, write_everything,
     look_up_the_module],
    ids=lambda f: f.__name__,
)
def test_value_classes_do_not_leak(refcounts, scenario):
    refcounts(scenario)


# ---- the toolkit's own paths, through the probe module when it is built for this interpreter


def probe_borrow_conflicts(probe):
    cell = probe.Cell(1)
    expect(RuntimeError, cell.read_with, lambda c: setattr(c, "number", 2))
    expect(RuntimeError, cell.write_with, lambda c: c.number)
    cell.read_with(lambda c: c.number)
    cell.bump()
    cell.doubled = 4
    probe.copy_cell_number(probe.make_cell(2))
    expect(TypeError, probe.copy_cell_number, 5)


def probe_conversions(probe):
    probe.to_float_list([1, 2.5])
    probe.to_text_list((fresh("a"), fresh("b")))
    expect(TypeError, probe.to_text_list, [fresh("a"), 1])
    expect(TypeError, probe.to_float_list, fresh("abc"))
    expect(TypeError, probe.three)
    expect(TypeError, probe.three, 1, 2, 3, 4, 5)
    probe.three(c=3, **{"".join(["a"]): 1, "b": fresh("b")})
    expect(TypeError, probe.one, **{Unprintable(fresh("x\udc80")): 1})
    expect(TypeError, probe.call_with, probe.Cell, (), {10**20: 1})
    expect(LookupError, probe.call_with, probe.Cell, (), {KeyWithoutRepr(): 1})
    probe.message(fresh("lone \udc80").encode("utf-8", "surrogatepass"))
    probe.message(b"bad \xff byte" + fresh("").encode())


def probe_subclass_instances(probe, derived):
    instance = derived()
    instance.cycle = instance
    probe.Base()
    expect(TypeError, derived, 1)


class Node:
    pass


def probe_held_objects(probe):
    node = Node()
    node.holder = probe.Holder(node)  # a cycle only the collector frees
    chain = probe.Holder(probe.Holder(probe.Holder([fresh("x")])))
    chain.held.held
    cleared = probe.Holder([fresh("y")])
    probe.clear(cleared)
    cleared.held


def probe_callbacks(probe, internal_fault):
    def raise_fault():
        # A new instance each time: raising the same one again would extend its traceback.
        raise internal_fault(fresh("resumed"))

    def raise_value_error():
        raise ValueError("handled")

    probe.call_through_native(raise_value_error)
    expect(internal_fault, probe.call_through_native, raise_fault)
    expect(internal_fault, probe.fault, fresh("native"))
    probe.exception_text(ValueError(fresh("text")))
    probe.exception_text(ValueError(fresh("lone \udc80")))
    probe.exception_text(SurrogateError(fresh("x")))
    probe.ping(Pinged(), fresh("argument"))
    expect(AttributeError, probe.ping, 42)


class Pinged:
    def ping(self, argument):
        return argument


def test_toolkit_paths_do_not_leak(refcounts, probe, monkeypatch):
    class Derived(probe.Base):
        pass

    # Fault reports then go to the process's standard error, and the traceback of a resumed
    # fault is not printed: the traceback module's own caches would blur the count.
    monkeypatch.setattr(sys, "stderr", None)
    try:
        probe.fault("find the class")
    except BaseException as fault:  # noqa: BLE001 - the class is only reachable this way
        internal_fault = type(fault)

    refcounts(lambda: probe_borrow_conflicts(probe))
    refcounts(lambda: probe_conversions(probe))
    refcounts(lambda: probe_subclass_instances(probe, Derived))
    refcounts(lambda: probe_held_objects(probe))
    refcounts(lambda: probe_callbacks(probe, internal_fault), iterations=100)
