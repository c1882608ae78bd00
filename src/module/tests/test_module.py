"""The module frame: import, registration, the class properties shared by every class, the
owning interpreter and the exported symbols."""

import importlib
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import tolsa_safety

VALUE_CLASSES = ["SimpleAction", "StateDelta", "CertifierConfig"]
CLASSES = ["SafetyCertificate", "SafetyCertifier", *VALUE_CLASSES, "AgenticAdapter", "DomainAdapter", "ConstraintChannel"]
FULL_ORDER = [
    "SafetyCertificate",
    "SafetyCertifier",
    "SimpleAction",
    "StateDelta",
    "CertifierConfig",
    "AgenticAdapter",
    "DomainAdapter",
    "ConstraintChannel",
    "certify_action",
]


def test_module_imports_with_its_docstring():
    assert tolsa_safety.__doc__ == "TOLSA Safety Kernel -- Python bindings"
    assert tolsa_safety.__name__ == "tolsa_safety"


def test_all_lists_every_export_in_the_fixed_order():
    exported = tolsa_safety.__all__
    assert exported == FULL_ORDER
    for name in exported:
        assert getattr(tolsa_safety, name).__name__ == name


def test_internal_fault_is_not_a_module_attribute():
    assert not hasattr(tolsa_safety, "InternalFault")


def test_reimport_after_removal_gives_the_same_module():
    original = sys.modules.pop("tolsa_safety")
    try:
        again = importlib.import_module("tolsa_safety")
        assert again is original
        assert again.StateDelta is original.StateDelta
    finally:
        sys.modules["tolsa_safety"] = original


@pytest.mark.parametrize("name", CLASSES)
class TestSharedClassProperties:
    def test_names_say_builtins(self, name):
        cls = getattr(tolsa_safety, name)
        assert cls.__name__ == name
        assert cls.__qualname__ == name
        assert cls.__module__ == "builtins"
        assert repr(cls) == f"<class 'builtins.{name}'>"
        assert cls.__bases__ == (object,)

    def test_only_the_two_base_classes_can_be_subclassed(self, name):
        cls = getattr(tolsa_safety, name)
        if name in ("DomainAdapter", "ConstraintChannel"):
            assert issubclass(type("Derived", (cls,), {}), cls)
            return
        with pytest.raises(TypeError, match="not an acceptable base type"):
            type("Derived", (cls,), {})

    def test_class_attributes_cannot_be_replaced(self, name):
        # A replaced __new__ would let Python make instances without a native value.
        cls = getattr(tolsa_safety, name)
        with pytest.raises(TypeError):
            cls.__new__ = object.__new__
        with pytest.raises(TypeError):
            del cls.__new__

    def test_instances_have_no_dict_and_no_weakref(self, name, sample_instances):
        import weakref

        instance = sample_instances[name]
        assert not hasattr(instance, "__dict__")
        with pytest.raises(AttributeError):
            instance.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(instance)

    def test_equality_and_hash_are_identity(self, name, sample_instances):
        cls = getattr(tolsa_safety, name)
        first = sample_instances[name]
        twin = _MAKERS[name]()
        assert first == first
        assert first != twin
        assert hash(first) == object.__hash__(first)
        assert cls.__eq__ is object.__eq__
        assert cls.__hash__ is object.__hash__

    def test_str_is_the_repr(self, name, sample_instances):
        instance = sample_instances[name]
        assert type(instance).__str__ is object.__str__
        assert str(instance) == repr(instance)


def _certificate():
    certifier = tolsa_safety.SafetyCertifier(tolsa_safety.AgenticAdapter())
    return certifier.certify(tolsa_safety.SimpleAction("a", "b"))


_MAKERS = {
    "SafetyCertificate": _certificate,
    "SafetyCertifier": lambda: tolsa_safety.SafetyCertifier(tolsa_safety.AgenticAdapter()),
    "SimpleAction": lambda: tolsa_safety.SimpleAction("a", "b"),
    "StateDelta": lambda: tolsa_safety.StateDelta("x"),
    "CertifierConfig": lambda: tolsa_safety.CertifierConfig(),
    "AgenticAdapter": lambda: tolsa_safety.AgenticAdapter(),
    "DomainAdapter": lambda: tolsa_safety.DomainAdapter(),
    "ConstraintChannel": lambda: tolsa_safety.ConstraintChannel(),
}


@pytest.fixture
def sample_instances():
    return {name: make() for name, make in _MAKERS.items()}


@pytest.mark.parametrize(
    ("name", "signature", "doc_start"),
    [
        ("StateDelta", "(dimension, from_value=0.0, to_value=0.0)", "A single dimension"),
        ("SimpleAction", "(action_id, agent_id, state_deltas=None)", "A simple proposed"),
        (
            "CertifierConfig",
            "(safe_threshold=0.6, caution_threshold=0.3, block_threshold=0.1, "
            "warning_margin_threshold=0.5)",
            "Configuration for the safety certifier.",
        ),
    ],
)
def test_doc_slot_splits_into_signature_and_docstring(name, signature, doc_start):
    cls = getattr(tolsa_safety, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__.startswith(doc_start)
    assert "--" not in cls.__doc__.splitlines()[0]
    assert name + "(" not in cls.__doc__


SUBINTERPRETER_IMPORT = textwrap.dedent(
    """
    import tolsa_safety
    import _interpreters
    from concurrent import interpreters

    # An isolated interpreter refuses the single-phase module by itself.
    isolated = interpreters.create()
    try:
        isolated.exec("import tolsa_safety")
    except interpreters.ExecutionFailed as failure:
        print("isolated", failure.excinfo.type.__name__)
    finally:
        isolated.close()

    # A legacy interpreter lets the import reach the module, which refuses it.
    legacy = _interpreters.create("legacy")
    failure = _interpreters.exec(legacy, "import tolsa_safety")
    print("legacy", failure.type.__name__, failure.msg)
    assert _interpreters.exec(legacy, "import sys; assert 'tolsa_safety' not in sys.modules") is None
    _interpreters.destroy(legacy)

    # The owning interpreter is unaffected.
    print("main", repr(tolsa_safety.StateDelta("x")))
    """
)


def test_other_interpreters_get_import_error(run_python):
    result = run_python(SUBINTERPRETER_IMPORT)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "isolated ImportError"
    assert lines[1].startswith("legacy ImportError ")
    assert "sub-interpreters" in lines[1]
    assert lines[2] == "main StateDelta(dimension=x, from_value=0, to_value=0)"


def test_a_subinterpreter_importing_first_is_refused_too(run_python):
    # The interpreter runs a single-phase initialiser in the main interpreter first, so the main
    # interpreter owns the module even when a sub-interpreter asks for it before.
    code = textwrap.dedent(
        """
        import _interpreters
        legacy = _interpreters.create("legacy")
        failure = _interpreters.exec(legacy, "import tolsa_safety")
        print("legacy", failure.type.__name__)
        _interpreters.destroy(legacy)
        import tolsa_safety
        print("main", tolsa_safety.__all__[0])
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "legacy ImportError"
    assert result.stdout.splitlines()[1].startswith("main ")


def _dynamic_symbols(path):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True
    ).stdout
    return [line.split()[-1] for line in listing.splitlines() if line.strip()]


def test_the_initialiser_is_the_only_exported_symbol():
    path = pathlib.Path(tolsa_safety.__file__)
    assert _dynamic_symbols(path) == ["PyInit_tolsa_safety"]


def test_exhausted_memory_raises_instead_of_aborting(run_python):
    code = textwrap.dedent(
        """
        import _testcapi, tolsa_safety
        delta = tolsa_safety.StateDelta("a")

        def attempt():
            outcome = "no error"
            try:
                _testcapi.set_nomemory(0)
                try:
                    repr(delta)
                finally:
                    _testcapi.remove_mem_hooks()
            except BaseException as error:
                outcome = type(error).__qualname__
            return outcome

        outcome = attempt()
        print(outcome)
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in ("InternalFault", "MemoryError")
