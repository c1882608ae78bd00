"""Conversions from Python objects (text, float, list of items, class value, any object), the
refusal message and the argument-error convention. The probe module exposes each conversion as
a one-parameter function named after it, the parameter being 'value'."""

import pytest

import tolsa_safety


class Outer:
    class Inner:
        pass


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


class FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class Items:
    """A sequence by __getitem__/__len__ with an adjustable len()."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = length

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return len(self.items) if self.length is None else self.length


class FailingIteration(Items):
    def __init__(self, error):
        super().__init__([1.0])
        self.error = error

    def __iter__(self):
        yield 1.0
        raise self.error


class TextSubclass(str):
    pass


class TypeErrorSubclass(TypeError):
    pass


def refusal(type_name, target):
    return f"argument 'value': '{type_name}' object cannot be converted to '{target}'"


@pytest.mark.parametrize(
    "value", ["", "plain", "héllo ✓ 🎉", "a\0b", TextSubclass("sub")], ids=repr
)
def test_text_accepts_str_and_subclasses(probe, value):
    result = probe.to_text(value)
    assert type(result) is str
    assert result == value


@pytest.mark.parametrize(
    ("value", "type_name"),
    [(5, "int"), (b"x", "bytes"), (None, "NoneType"), (Outer.Inner(), "Outer.Inner")],
    ids=["int", "bytes", "None", "nested-class"],
)
def test_text_refuses_other_objects_by_qualified_type_name(probe, value, type_name):
    with pytest.raises(TypeError) as raised:
        probe.to_text(value)
    assert str(raised.value) == refusal(type_name, "str")


def test_text_that_utf8_cannot_encode_raises_unicode_error_unchanged(probe):
    with pytest.raises(UnicodeEncodeError):
        probe.to_text("lone \udc80 surrogate")


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (1.5, 1.5),
        (-0.0, -0.0),
        (float("inf"), float("inf")),
        (3, 3.0),
        (True, 1.0),
        (Floaty(), 2.5),
        (Indexy(), 7.0),
        (type("F", (float,), {})(4.25), 4.25),
    ],
    ids=["float", "negative-zero", "inf", "int", "bool", "__float__", "__index__", "subclass"],
)
def test_float_accepts_real_numbers(probe, value, expected):
    result = probe.to_float(value)
    assert type(result) is float
    assert result == expected
    assert str(result) == str(expected)  # keeps the sign of zero


def test_float_keeps_nan(probe):
    result = probe.to_float(float("nan"))
    assert result != result


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("x", "argument 'value': must be real number, not str"),
        (None, "argument 'value': must be real number, not NoneType"),
        ([1.0], "argument 'value': must be real number, not list"),
    ],
)
def test_float_refusal_is_the_interpreters_message_with_the_argument_prefix(probe, value, message):
    with pytest.raises(TypeError) as raised:
        probe.to_float(value)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("value", "error_type"),
    [
        (FloatRaises(ValueError("no float today")), ValueError),
        (FloatRaises(TypeErrorSubclass("subclass")), TypeErrorSubclass),
        (10**400, OverflowError),
    ],
    ids=["ValueError", "TypeError-subclass", "OverflowError"],
)
def test_errors_other_than_exactly_type_error_pass_unchanged(probe, value, error_type):
    with pytest.raises(error_type) as raised:
        probe.to_float(value)
    assert type(raised.value) is error_type
    assert not str(raised.value).startswith("argument ")


def test_a_replaced_type_error_carries_the_original_cause(probe):
    cause = KeyError("root")
    original = TypeError("inner problem")
    original.__cause__ = cause
    with pytest.raises(TypeError) as raised:
        probe.to_float(FloatRaises(original))
    assert str(raised.value) == "argument 'value': inner problem"
    assert raised.value is not original
    assert raised.value.__cause__ is cause


def test_a_replaced_type_error_without_cause_has_none(probe):
    with pytest.raises(TypeError) as raised:
        probe.to_float("x")
    assert raised.value.__cause__ is None


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ([1, 2.5], [1.0, 2.5]),
        ((3, 4), [3.0, 4.0]),
        (range(3), [0.0, 1.0, 2.0]),
        ([], []),
        (Items([5, 6]), [5.0, 6.0]),
        (Items([5, 6], length=ValueError("no len")), [5.0, 6.0]),
        (Items([5, 6], length=10**12), [5.0, 6.0]),
        (Items([5, 6], length=0), [5.0, 6.0]),
    ],
    ids=["list", "tuple", "range", "empty", "custom", "len-raises", "huge-len", "short-len"],
)
def test_list_accepts_sequences_and_reads_them_by_iteration(probe, value, expected):
    assert probe.to_float_list(value) == expected


def test_list_refuses_str_first(probe):
    with pytest.raises(TypeError) as raised:
        probe.to_text_list("abc")
    assert str(raised.value) == "argument 'value': a str cannot be converted to a list of items"


@pytest.mark.parametrize(
    ("value", "type_name"),
    [
        ({"a": 1}, "dict"),
        ({1.0}, "set"),
        ((x for x in [1.0]), "generator"),
        (None, "NoneType"),
        (5, "int"),
    ],
    ids=["dict", "set", "generator", "None", "int"],
)
def test_list_refuses_non_sequences(probe, value, type_name):
    with pytest.raises(TypeError) as raised:
        probe.to_float_list(value)
    assert str(raised.value) == refusal(type_name, "Sequence")


def test_a_failing_item_reports_its_own_error_without_position(probe):
    with pytest.raises(TypeError) as raised:
        probe.to_text_list(["ok", 1])
    assert str(raised.value) == refusal("int", "str")


@pytest.mark.parametrize(
    ("error", "expected_type", "prefixed"),
    [(ValueError("broken"), ValueError, False), (TypeError("broken"), TypeError, True)],
)
def test_an_iteration_error_follows_the_argument_convention(probe, error, expected_type, prefixed):
    with pytest.raises(expected_type) as raised:
        probe.to_float_list(FailingIteration(error))
    assert str(raised.value) == ("argument 'value': broken" if prefixed else "broken")


def test_any_object_is_kept_as_is(probe):
    marker = object()
    assert probe.to_any(marker) is marker


def test_class_value_is_copied_out_of_an_instance_or_subclass_refused(probe):
    assert probe.copy_cell_number(probe.Cell(2.5)) == 2.5
    with pytest.raises(TypeError) as raised:
        probe.copy_cell_number(5)
    assert str(raised.value) == "argument 'cell': 'int' object cannot be converted to 'Cell'"


def test_class_value_becomes_a_new_instance(probe):
    made = probe.make_cell(3)
    assert type(made) is probe.Cell
    assert made.number == 3.0


def test_conversion_messages_keep_lone_surrogates():
    # str() of the replaced error succeeds; its text must come through unchanged.
    class Odd:
        def __float__(self):
            raise TypeError("bad \udc80 value")

    with pytest.raises(TypeError) as info:
        tolsa_safety.StateDelta("a", Odd())
    assert str(info.value) == "argument 'from_value': bad \udc80 value"
