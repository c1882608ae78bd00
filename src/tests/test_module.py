import tolsa_safety


def test_module_imports_with_its_docstring():
    assert tolsa_safety.__doc__ == "TOLSA Safety Kernel -- Python bindings"
