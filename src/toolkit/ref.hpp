#pragma once

// Ref: the one holder of an owned (strong) Python reference.
//
// Every reference that native code owns lives in a Ref, so ownership is released on every path,
// exceptions included, and no code outside this header calls Py_DECREF by hand.
//
//   Ref list = Ref::steal(PyList_New(0));   // takes over a new reference (may be null)
//   Ref same = Ref::borrow(obj);             // takes a new reference to a borrowed object
//   PyObject* raw = list.get();              // still owned by `list`
//   return list.release();                   // hands ownership to the caller (e.g. the interpreter)
//
// To turn a null result of the C API into an exception, use `checked()` (python_error.hpp).
// A Ref must only be created, copied or destroyed with the interpreter lock held.

#include <Python.h>

#include <utility>

namespace tolsa::py {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        // Release the old object last: its finaliser may run Python code.
        PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes over a reference the caller owns (typically the result of a C API call).
    [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Takes a new reference to an object the caller only borrows.
    [[nodiscard]] static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

    [[nodiscard]] Ref copy() const noexcept { return borrow(object_); }
    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void reset() noexcept { *this = Ref(); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace tolsa::py
