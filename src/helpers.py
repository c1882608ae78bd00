"""Small helpers shared by the Python tests (imported as ``helpers``)."""


def fresh(text):
    """A new str object equal to ``text`` with a suffix: literals are immortal, so a reference
    leaked on one would not show in the total reference count."""
    return f"{text}-{len(text)}"


def expect(error_type, call, *args, **kwargs):
    """Call and require ``error_type``; cheaper than ``pytest.raises`` inside leak loops."""
    try:
        call(*args, **kwargs)
    except error_type:
        return
    raise AssertionError(f"{call!r} did not raise {error_type.__name__}")
