#pragma once

// OnceRef: a process-wide cell that holds one strong reference, made on first use and kept until
// the process ends (type objects, the InternalFault class, the module object).
//
//   PyTypeObject* my_type() {
//       static constinit OnceRef cell;
//       return reinterpret_cast<PyTypeObject*>(cell.get([] { return make_my_type(); }));
//   }
//
// The cell never waits on a lock: making the value may run Python code (a garbage collection, a
// finaliser) that lets another thread take the interpreter lock and reach the same cell. Both
// threads then make a value, the first to publish it wins and the loser's value is released, so
// every caller sees the same object. Call it only with the interpreter lock held.

#include <Python.h>

#include <atomic>

#include "ref.hpp"

namespace tolsa::py {

class OnceRef {
public:
    constexpr OnceRef() noexcept = default;
    OnceRef(const OnceRef&) = delete;
    OnceRef& operator=(const OnceRef&) = delete;

    // The value if it was made already, else null.
    [[nodiscard]] PyObject* peek() const noexcept { return object_.load(std::memory_order_acquire); }

    // The value (borrowed, valid for the life of the process), made by `make` on first use.
    // `make` returns a Ref and throws (PythonError) on failure; a failure leaves the cell empty.
    template <class Make>
    [[nodiscard]] PyObject* get(Make&& make) {
        if (PyObject* existing = peek()) {
            return existing;
        }
        Ref made = make();
        PyObject* expected = nullptr;
        if (object_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
            return made.release();
        }
        return expected;  // another thread won; `made` is released here
    }

private:
    std::atomic<PyObject*> object_{nullptr};
};

}  // namespace tolsa::py
