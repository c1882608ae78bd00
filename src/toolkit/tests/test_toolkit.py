"""The binding toolkit through the probe module: the boundary guard and InternalFault, faults
passing native frames, borrow conflicts, deallocation for final and subclassable classes,
garbage collection of a value that holds an object, classes without constructor, attribute and
method entries, the exception text and message text."""

import gc
import signal
import sys
import textwrap
import weakref

import pytest


def test_internal_fault_derives_directly_from_base_exception(internal_fault):
    assert internal_fault.__bases__ == (BaseException,)
    assert not issubclass(internal_fault, Exception)
    assert internal_fault.__qualname__ == "InternalFault"
    assert internal_fault.__doc__


@pytest.mark.parametrize(
    ("call", "text", "where"),
    [
        (lambda p: p.fault("boom"), "boom", "raise_fault"),
        (lambda p: p.fault(), "an unexpected native fault occurred", "raise_fault"),
        (lambda p: p.fault_without_text(), "an unexpected native fault occurred", "raise_unknown"),
        (lambda p: p.invariant("broken rule"), "broken rule", "toolkit_probe.cpp:"),
        (
            lambda p: p.exhaust_memory(),
            "the interpreter could not create a list",
            "toolkit_probe.cpp:",
        ),
    ],
    ids=["runtime-error", "empty-text", "non-exception", "invariant", "allocation"],
)
def test_native_faults_become_internal_fault_and_are_reported(
    probe, internal_fault, capsys, call, text, where
):
    with pytest.raises(BaseException) as raised:
        call(probe)
    assert type(raised.value) is internal_fault
    assert str(raised.value) == text
    report = capsys.readouterr().err
    assert f"tolsa_safety: internal fault: {text}\n  at " in report
    assert where in report


def test_an_allocation_failure_prints_the_pending_error(probe, capsys):
    with pytest.raises(BaseException):
        probe.exhaust_memory()
    assert "MemoryError" in capsys.readouterr().err


def test_a_failed_native_allocation_prints_its_size_and_aborts(probe, run_python):
    assert probe.allocate(64) is None
    result = run_python("import tolsa_toolkit_probe as p; p.allocate(2.0**62)")
    assert result.returncode == -signal.SIGABRT
    expected = f"a native allocation of {2**62} bytes failed"
    assert expected in result.stderr


def test_an_ordinary_callback_error_is_handled_by_native_code(probe):
    def callback():
        raise ValueError("nope")

    assert probe.call_through_native(callback) == "ValueError: nope"


def test_an_internal_fault_from_a_callback_passes_native_frames_unchanged(
    probe, internal_fault, capsys
):
    fault = internal_fault("raised in Python")

    def callback():
        raise fault

    frames_before = probe.unwound_frames()
    with pytest.raises(BaseException) as raised:
        probe.call_through_native(callback)
    assert raised.value is fault
    assert probe.unwound_frames() == frames_before + 1
    report = capsys.readouterr().err
    assert "InternalFault raised in Python code is passed on unchanged" in report
    assert "raise fault" in report  # the Python traceback


def test_callbacks_take_the_interpreter_lock_only_when_the_thread_lacks_it(probe):
    assert probe.call_without_lock(lambda: 5) == (True, False, 5)
    took, _, error = probe.call_without_lock(lambda: 1 / 0)
    assert took and isinstance(error, ZeroDivisionError)


def test_except_exception_does_not_catch_internal_fault(probe, internal_fault):
    with pytest.raises(internal_fault):
        try:
            probe.fault("deep")
        except Exception:  # noqa: BLE001 - this is what must not catch it
            pytest.fail("InternalFault was caught as an Exception")


class TestBorrowFlag:
    def test_shared_borrows_nest(self, probe):
        cell = probe.Cell(2)
        assert cell.read_with(lambda c: c.read_with(lambda inner: inner.number)) == 2.0

    @pytest.mark.parametrize(
        ("outer", "inner", "message"),
        [
            ("read_with", lambda c: setattr(c, "number", 1), "Already borrowed"),
            ("read_with", lambda c: c.bump(), "Already borrowed"),
            ("write_with", lambda c: c.number, "Already mutably borrowed"),
            ("write_with", lambda c: c.read_with(print), "Already mutably borrowed"),
            ("write_with", lambda c: c.bump(), "Already borrowed"),
        ],
    )
    def test_conflicts_raise_runtime_error_and_release_the_borrow(
        self, probe, outer, inner, message
    ):
        cell = probe.Cell(2)
        with pytest.raises(RuntimeError) as raised:
            getattr(cell, outer)(inner)
        assert type(raised.value) is RuntimeError
        assert str(raised.value) == message
        # Both borrows were returned: the cell is free again.
        cell.number = 5
        assert cell.bump() == 6.0

    def test_releasing_a_shared_borrow_drops_only_that_reader(self, probe):
        # After a nested read ends, the outer read still holds the value: a writer is refused
        # until the last reader has gone.
        cell = probe.Cell(2)
        refusals = []

        def try_to_write(c):
            try:
                c.number = 9
            except RuntimeError as refused:
                refusals.append(str(refused))

        def outer(c):
            c.read_with(lambda inner: inner.read_with(try_to_write))
            try_to_write(c)  # one nested reader ended, the outer one remains
            c.read_with(lambda inner: None)
            try_to_write(c)
            return c.number

        assert cell.read_with(outer) == 2.0
        assert refusals == ["Already borrowed"] * 3
        cell.number = 9  # every reader gone: the writer gets it
        assert cell.number == 9.0

    def test_a_setter_converts_before_borrowing(self, probe):
        # The value's conversion runs Python code that reads the cell: no conflict arises.
        cell = probe.Cell(1)

        class ReadsTheCell:
            def __float__(self):
                return cell.number + 10

        cell.number = ReadsTheCell()
        assert cell.number == 11.0


class TestAttributes:
    def test_setter_errors_use_the_declared_name(self, probe):
        cell = probe.Cell(1)
        with pytest.raises(TypeError) as raised:
            cell.number = "x"
        assert str(raised.value) == "argument 'the_number': must be real number, not str"
        assert cell.number == 1.0

    def test_deletion_is_refused(self, probe):
        cell = probe.Cell(1)
        for name in ("number", "doubled"):
            with pytest.raises(AttributeError) as raised:
                delattr(cell, name)
            assert str(raised.value) == "can't delete attribute"

    def test_read_only_property_refuses_assignment_with_the_interpreters_error(self, probe):
        cell = probe.Cell(1)
        assert cell.doubled_read_only == 2.0
        with pytest.raises(AttributeError, match="doubled_read_only"):
            cell.doubled_read_only = 3

    def test_property_setter_converts_then_stores(self, probe):
        cell = probe.Cell(1)
        cell.doubled = 10
        assert cell.number == 5.0
        with pytest.raises(TypeError, match="^argument 'doubled': "):
            cell.doubled = None

    def test_attribute_docs(self, probe):
        assert probe.Cell.number.__doc__ == "The number."
        assert probe.Cell.doubled_read_only.__doc__ == ""


class TestCallables:
    def test_method_doc_carries_its_signature(self, probe):
        assert probe.Cell.read_with.__text_signature__ == "($self, callback)"
        assert probe.Cell.read_with.__doc__ == "Call back while reading."

    def test_module_function_is_bound_to_the_module(self, probe):
        assert probe.fault.__module__ == "tolsa_toolkit_probe"
        assert probe.fault.__self__ is probe
        assert probe.fault.__text_signature__ == "(text=None)"

    def test_no_argument_methods_reject_arguments(self, probe):
        with pytest.raises(TypeError):
            probe.Cell().bump(1)


def test_a_class_without_constructor_refuses_calls_but_exists_natively(probe):
    for args, kwargs in [((), {}), ((1,), {"x": 2})]:
        with pytest.raises(TypeError) as raised:
            probe.Sealed(*args, **kwargs)
        assert str(raised.value) == "No constructor defined for Sealed"
    assert type(probe.make_sealed()) is probe.Sealed
    assert probe.Sealed.__doc__ == "Made only natively."


class TestDeallocation:
    def test_instances_of_the_class_and_its_subclasses_release_value_and_type(self, probe):
        class Derived(probe.Base):
            pass

        gc.collect()
        live = probe.live_values()
        type_refs = sys.getrefcount(Derived)
        base_refs = sys.getrefcount(probe.Base)
        for _ in range(100):
            plain = probe.Base()
            derived = Derived()
            derived.payload = [derived]  # a cycle through the subclass's __dict__
            del plain, derived
        gc.collect()
        assert probe.live_values() == live
        assert sys.getrefcount(Derived) == type_refs
        assert sys.getrefcount(probe.Base) == base_refs

    def test_subclass_instances_take_part_in_garbage_collection(self, probe):
        class Derived(probe.Base):
            pass

        instance = Derived()
        assert gc.is_tracked(instance)
        assert not gc.is_tracked(probe.Base())
        assert hasattr(instance, "__dict__")

    def test_a_fault_in_a_deallocator_goes_to_the_unraisable_hook(self, probe, internal_fault):
        seen = []
        previous = sys.unraisablehook
        sys.unraisablehook = seen.append
        try:
            probe.Exploding()
        finally:
            sys.unraisablehook = previous
        assert len(seen) == 1
        assert seen[0].exc_type is internal_fault
        assert str(seen[0].exc_value) == "the value refused to go"
        assert seen[0].object is probe.Exploding

    def test_a_pending_exception_survives_a_faulting_deallocator(self, probe, internal_fault):
        seen = []
        previous = sys.unraisablehook
        sys.unraisablehook = seen.append
        try:
            # The list (and the instance in it) is released while IndexError is pending.
            with pytest.raises(IndexError):
                [probe.Exploding()][1]
        finally:
            sys.unraisablehook = previous
        assert [report.exc_type for report in seen] == [internal_fault]


class TestGarbageCollection:
    """A class whose value names the Python object it holds takes part in garbage collection."""

    HAVE_GC = 1 << 14  # Py_TPFLAGS_HAVE_GC

    def test_only_a_value_that_holds_references_is_collected(self, probe):
        assert probe.Holder.__flags__ & self.HAVE_GC
        for cls in (probe.Cell, probe.Base, probe.Sealed, probe.Exploding):
            assert not cls.__flags__ & self.HAVE_GC, cls

    def test_traversal_shows_the_type_and_the_held_object(self, probe):
        held = []
        holder = probe.Holder(held)
        assert gc.is_tracked(holder)
        referents = gc.get_referents(holder)
        assert probe.Holder in referents
        assert any(r is held for r in referents)
        assert holder.held is held

    def test_a_cycle_through_a_holder_is_collected(self, probe):
        class Node:
            pass

        for _ in range(100):
            node = Node()
            node.holder = probe.Holder(node)
            alive = weakref.ref(node)
            del node
            gc.collect()
            assert alive() is None

    def test_clearing_puts_none_in_place_of_the_held_object(self, probe):
        held = object()
        holder = probe.Holder(held)
        before = sys.getrefcount(held)
        probe.clear(holder)
        assert holder.held is None
        assert sys.getrefcount(held) == before - 1
        with pytest.raises(TypeError, match="no tp_clear"):
            probe.clear(probe.Cell())

    def test_a_chain_of_a_million_holders_is_freed(self, probe, run_python):
        # The probe fixture skips the test where the probe module is not built (an installed
        # wheel); the chain itself is made in a fresh interpreter.
        code = textwrap.dedent(
            """
            import gc, weakref
            import tolsa_toolkit_probe as p

            class Bottom:
                pass

            bottom = Bottom()
            alive = weakref.ref(bottom)
            top = bottom
            for _ in range(1_000_000):
                top = p.Holder(top)
            del bottom, top
            gc.collect()
            print("freed" if alive() is None else "kept")
            """
        )
        result = run_python(code, timeout=300)
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout == "freed\n"


class TestPythonCalls:
    def test_a_method_is_called_with_its_arguments(self, probe):
        class Target:
            def ping(self, *args):
                return ("pong", self, *args)

        target = Target()
        assert probe.ping(target) == ("pong", target)
        assert probe.ping(target, 5) == ("pong", target, 5)

    def test_instance_attributes_and_getattr_count_as_methods(self, probe):
        class Dynamic:
            def __getattr__(self, name):
                return lambda: f"dynamic {name}"

        assert probe.ping(Dynamic()) == "dynamic ping"

    def test_a_failed_call_raises_its_error(self, probe):
        with pytest.raises(AttributeError, match="ping"):
            probe.ping(42)


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Outer:
    class Error(Exception):
        pass


class SurrogateName(Exception):
    pass


# A class statement cannot spell such a name, but __qualname__ takes any str.
SurrogateName.__qualname__ = "Odd\udc80"


@pytest.mark.parametrize(
    ("exception", "text"),
    [
        (ValueError("boom"), "ValueError: boom"),
        (
            NotImplementedError("Subclasses must implement evaluate(state)"),
            "NotImplementedError: Subclasses must implement evaluate(state)",
        ),
        (KeyError("k"), "KeyError: 'k'"),
        (Outer.Error("inner"), "Outer.Error: inner"),
        (BadStr(), "BadStr: <exception str() failed>"),
        (RuntimeError(), "RuntimeError: "),
        (ValueError("bad \udc80 text"), "ValueError: bad \udc80 text"),
        (SurrogateName("x"), "Odd\udc80: x"),
    ],
    ids=["plain", "not-implemented", "key-error", "nested", "str-fails", "empty", "surrogate",
         "surrogate-type-name"],
)
def test_exception_text(probe, exception, text):
    assert probe.exception_text(exception) == text


@pytest.mark.parametrize(
    ("utf8", "text"),
    [
        (b"plain", "plain"),
        ("gr\u00fc\u00dfe".encode(), "gr\u00fc\u00dfe"),
        (b"lone \xed\xb2\x80 surrogate", "lone \udc80 surrogate"),
        (b"bad \xff byte", "bad \ufffd byte"),
    ],
    ids=["ascii", "utf-8", "surrogate-kept", "invalid-replaced"],
)
def test_message_text(probe, utf8, text):
    assert probe.message(utf8) == text
