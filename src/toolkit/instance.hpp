#pragma once

// Instances: the Python object header, then the native value, then the borrow flag.
//
//   Ref made = make_instance(type, tolsa::StateDelta{...});  // after all arguments converted
//   Shared<tolsa::StateDelta> reading(object);    // shared borrow; reading->dimension
//   Exclusive<tolsa::StateDelta> writing(object); // exclusive borrow; writing->to_value = 1.0
//
// dealloc<T> is the deallocator of every class. It is right both for instances of the class
// itself and for instances of Python subclasses (which carry a __dict__ and are tracked by the
// garbage collector): it untracks a tracked object, destroys the value, frees the memory with
// the free function of the instance's own type and then releases the reference to that type
// which every heap-type instance owns.
//
// A class whose native value Python code may copy in and out names itself once:
//
//   struct StateDeltaClass {
//       using Value = tolsa::StateDelta;
//       static constexpr const char* name = "StateDelta";
//       static PyTypeObject* type();   // made once (class_builder.hpp)
//   };
//   template <> struct Converter<tolsa::StateDelta> : ClassValue<StateDeltaClass> {};
//
// Converter<T>::from_python then accepts an instance of the class or of a subclass, borrows it
// shared and copies its value (anything else is refused naming the class); to_python makes a
// new instance holding a copy.

#include <Python.h>

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "borrow.hpp"
#include "convert.hpp"
#include "guard.hpp"
#include "python_error.hpp"
#include "ref.hpp"

namespace tolsa::py {

template <class T>
struct Instance {
    PyObject_HEAD
    T value;
    BorrowFlag borrow;
};

template <class T>
[[nodiscard]] Instance<T>& instance_of(PyObject* object) noexcept {
    return *reinterpret_cast<Instance<T>*>(object);
}

// A new instance of `type` (the class or a subclass) holding `value`.
template <class T>
[[nodiscard]] Ref make_instance(PyTypeObject* type, T value) {
    static_assert(noexcept(std::construct_at(std::declval<T*>(), std::declval<T&&>())),
                  "the value is placed after allocation and must not fail there");
    Ref object = checked(type->tp_alloc(type, 0));
    Instance<T>& instance = instance_of<T>(object.get());
    std::construct_at(&instance.value, std::move(value));
    std::construct_at(&instance.borrow);
    return object;
}

template <class T>
void dealloc(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    guard_unraisable(reinterpret_cast<PyObject*>(type), [&] {
        if (PyType_IS_GC(type)) {
            PyObject_GC_UnTrack(object);
        }
        std::destroy_at(&instance_of<T>(object).value);
    });
    type->tp_free(object);
    // Every heap-type instance holds a reference to its type; it is released last because the
    // type may go with it.
    Ref owned_type = Ref::steal(reinterpret_cast<PyObject*>(type));
}

// Read access to an instance's value for the lifetime of this object.
template <class T>
class Shared {
public:
    explicit Shared(PyObject* object)
        : object_(object), instance_(instance_of<T>(object)), borrow_(instance_.borrow) {}
    [[nodiscard]] PyObject* object() const noexcept { return object_; }
    [[nodiscard]] const T& value() const noexcept { return instance_.value; }
    const T& operator*() const noexcept { return instance_.value; }
    const T* operator->() const noexcept { return &instance_.value; }

private:
    PyObject* object_;
    Instance<T>& instance_;
    SharedBorrow borrow_;
};

// Write access to an instance's value for the lifetime of this object.
template <class T>
class Exclusive {
public:
    explicit Exclusive(PyObject* object)
        : object_(object), instance_(instance_of<T>(object)), borrow_(instance_.borrow) {}
    [[nodiscard]] PyObject* object() const noexcept { return object_; }
    [[nodiscard]] T& value() const noexcept { return instance_.value; }
    T& operator*() const noexcept { return instance_.value; }
    T* operator->() const noexcept { return &instance_.value; }

private:
    PyObject* object_;
    Instance<T>& instance_;
    ExclusiveBorrow borrow_;
};

// Converter for a class value (see the header comment).
template <class Class>
struct ClassValue {
    using Value = typename Class::Value;

    [[nodiscard]] static bool is_instance(PyObject* object) {
        return PyObject_TypeCheck(object, Class::type()) != 0;
    }
    static Value from_python(PyObject* object) {
        if (!is_instance(object)) {
            throw_refusal(object, Class::name);
        }
        return Value(Shared<Value>(object).value());
    }
    static Ref to_python(Value value) { return make_instance(Class::type(), std::move(value)); }
};

}  // namespace tolsa::py
