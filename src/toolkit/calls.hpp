#pragma once

// Calling Python from native code.
//
//   PyObject* name = interned<"domain_name">();       // made once, kept for the process
//   Ref result = call_method(adapter, name);           // adapter.domain_name()
//   Ref margin = call_method(channel, interned<"evaluate">(), state_list.get());
//
// A call that raises throws PythonError (python_error.hpp). Code that then turns the error
// into text or drops it takes it with PythonError::handle(), which lets an InternalFault, and
// any exception that is not an Exception (KeyboardInterrupt), pass:
//
//   try { ... } catch (PythonError& error) { Ref exception = error.handle(); ... }
//
// Hold the interpreter lock (interpreter_lock.hpp) where the thread might not hold it.

#include <Python.h>

#include <array>

#include "doc_text.hpp"
#include "internal_fault.hpp"
#include "once.hpp"
#include "python_error.hpp"
#include "ref.hpp"

namespace tolsa::py {

// An interned str of the given text, made on first use.
template <Text Name>
[[nodiscard]] PyObject* interned() {
    static constinit OnceRef cell;
    return cell.get([] { return created(PyUnicode_InternFromString(Name.chars), "str"); });
}

// object.<name>(arguments...): a method call, so attribute lookup, instance attributes and
// __getattr__ apply. The arguments are borrowed.
template <class... Arguments>
[[nodiscard]] Ref call_method(PyObject* object, PyObject* name, Arguments*... arguments) {
    std::array<PyObject*, 1 + sizeof...(Arguments)> vector{object, arguments...};
    return checked(PyObject_VectorcallMethod(name, vector.data(),
                                             vector.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             nullptr));
}

}  // namespace tolsa::py
