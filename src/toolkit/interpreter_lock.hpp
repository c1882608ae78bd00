#pragma once

// InterpreterLock: holds the interpreter lock for its lifetime. Native code that calls into
// Python from a place where the calling thread might not hold the lock (the bridges that the
// kernel calls) creates one first; when the thread already holds the lock it does nothing.
//
//   InterpreterLock lock;
//   Ref result = checked(PyObject_VectorcallMethod(name, args, nargsf, nullptr));

#include <Python.h>

#include <optional>

namespace tolsa::py {

class InterpreterLock {
public:
    InterpreterLock() noexcept {
        // A thread with an attached thread state holds the lock, whichever thread state it is;
        // this asks that directly, where PyGILState_Check also looks up the thread's own
        // PyGILState record on every call.
        if (PyThreadState_GetUnchecked() == nullptr) {
            taken_ = PyGILState_Ensure();
        }
    }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;
    ~InterpreterLock() {
        if (taken_) {
            PyGILState_Release(*taken_);
        }
    }

    // True when this object took the lock (the thread did not hold it).
    [[nodiscard]] bool took_lock() const noexcept { return taken_.has_value(); }

private:
    std::optional<PyGILState_STATE> taken_;
};

}  // namespace tolsa::py
