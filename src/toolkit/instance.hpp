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
// A value that holds Python objects names its references, and its class then takes part in
// garbage collection (class_builder.hpp): traverse<T> shows the collector the instance's type
// and every named reference, so cycles through the value are found; clear<T> breaks such a
// cycle by putting None in place of each reference, so the value stays readable (code that uses
// it meets None, an ordinary object, never a null pointer). A collected class also gets the
// interpreter's trashcan: freeing a chain of such instances, each holding the next, does not
// recurse on the C stack without bound. A value that keeps a Ref must name it:
//
//   struct ListenerValue {
//       Ref callback;
//       double weight;
//       auto references() noexcept { return std::tie(callback); }   // every Ref member
//   };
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
#include <tuple>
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

// A new instance of `type` (the class or a subclass) whose value of type T is made in place from
// `arguments`: a large value is not built first and then moved in.
template <class T, class... Arguments>
[[nodiscard]] Ref emplace_instance(PyTypeObject* type, Arguments&&... arguments) {
    static_assert(noexcept(std::construct_at(std::declval<T*>(), std::declval<Arguments&&>()...)),
                  "the value is placed after allocation and must not fail there");
    Ref object = checked(type->tp_alloc(type, 0));
    Instance<T>& instance = instance_of<T>(object.get());
    std::construct_at(&instance.value, std::forward<Arguments>(arguments)...);
    std::construct_at(&instance.borrow);
    return object;
}

// A new instance of `type` (the class or a subclass) holding `value`.
template <class T>
[[nodiscard]] Ref make_instance(PyTypeObject* type, T value) {
    return emplace_instance<T>(type, std::move(value));
}

namespace detail {

template <class Tuple>
struct only_refs : std::false_type {};
template <class... Members>
struct only_refs<std::tuple<Members...>> : std::bool_constant<(std::is_same_v<Members, Ref&> && ...)> {};

}  // namespace detail

// A value that names the Python references it holds: references() returns std::tie of its Ref
// members.
template <class T>
concept HoldsReferences = requires(T& value) { value.references(); };

// tp_traverse of a class whose value holds references: the type (which every heap-type instance
// owns) and each held object.
template <HoldsReferences T>
int traverse(PyObject* object, visitproc visit, void* arg) noexcept {
    static_assert(detail::only_refs<decltype(std::declval<T&>().references())>::value,
                  "references() must return std::tie of Ref members");
    Py_VISIT(Py_TYPE(object));
    return std::apply(
        [&](auto&... refs) {
            int status = 0;
            // Stops at the first visit that reports non-zero, as Py_VISIT does.
            static_cast<void>(((refs && (status = visit(refs.get(), arg)) != 0) || ...));
            return status;
        },
        instance_of<T>(object).value.references());
}

// tp_clear of such a class: each reference is replaced by None before the old object is released
// (Ref's assignment does that in this order), so the value never holds a dangling pointer.
template <HoldsReferences T>
int clear(PyObject* object) noexcept {
    std::apply([](auto&... refs) { ((refs = Ref::borrow(Py_None)), ...); },
               instance_of<T>(object).value.references());
    return 0;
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

// An argument that must be an instance of Class (or a subclass), kept as the object itself
// (borrowed from the caller) so that its value can be read in place instead of copied.
template <class Class>
struct InstanceOf {
    PyObject* object;
};

template <class Class>
struct Converter<InstanceOf<Class>> {
    static InstanceOf<Class> from_python(PyObject* object) {
        if (!ClassValue<Class>::is_instance(object)) {
            throw_refusal(object, Class::name);
        }
        return {object};
    }
};

}  // namespace tolsa::py
