// tolsa_toolkit_probe: a test-only module built on the binding toolkit. It reaches the paths
// that the public classes cannot: native faults and their report, an InternalFault passing a
// native frame, borrow conflicts through re-entry, a subclassable class, deallocation faults,
// a class without constructor, a class whose value holds a Python object (garbage collection),
// module functions, calls with keywords no Python call can pass, and the conversions on their
// own.

#include <Python.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "calls.hpp"
#include "class_builder.hpp"
#include "convert.hpp"
#include "doc_text.hpp"
#include "entries.hpp"
#include "guard.hpp"
#include "internal_fault.hpp"
#include "interpreter_lock.hpp"
#include "module_exports.hpp"
#include "once.hpp"
#include "python_error.hpp"

namespace tolsa::py {
namespace {

// ---- faults ----

constinit Signature<1> fault_signature{nullptr, "fault", {"text"}, 0};

Ref raise_fault(PyObject*, const Arguments<1>& args) {
    throw std::runtime_error(args.get_or(0, std::string()));
}

constinit Signature<0> no_parameters{nullptr, "no_parameters", {}, 0};

Ref raise_unknown(PyObject*, const Arguments<0>&) { throw 42; }

constinit Signature<1> invariant_signature{nullptr, "invariant", {"text"}, 1};

Ref break_invariant(PyObject*, const Arguments<1>& args) { fail(args.get<std::string>(0)); }

constinit Signature<1> allocate_signature{nullptr, "allocate", {"size"}, 1};

// Where the allocation goes: a volatile store keeps the compiler from eliding it.
char* volatile allocated = nullptr;

// Asks the native allocator for `size` bytes.
Ref allocate_bytes(PyObject*, const Arguments<1>& args) {
    const auto size = static_cast<std::size_t>(args.get<double>(0));
    allocated = new char[size];
    delete[] allocated;
    return Ref::borrow(Py_None);
}

Ref exhaust_memory(PyObject*, const Arguments<0>&) {
    PyErr_NoMemory();
    return created(nullptr, "list");
}

// Counts native frames left by unwinding, to show that a resumed fault passes through them.
int unwound_frames = 0;

struct NativeFrame {
    NativeFrame() = default;
    NativeFrame(const NativeFrame&) = delete;
    NativeFrame& operator=(const NativeFrame&) = delete;
    ~NativeFrame() { ++unwound_frames; }
};

constinit Signature<1> callback_signature{nullptr, "call_through_native", {"callback"}, 1};

// Like a bridge: calls Python code from a native frame and turns its error into text; an
// InternalFault is not handled but passed on.
Ref call_through_native(PyObject*, const Arguments<1>& args) {
    const Ref callback = args.get<Ref>(0);
    NativeFrame frame;
    try {
        Ref result = checked(PyObject_CallNoArgs(callback.get()));
        return Converter<std::string>::to_python("returned");
    } catch (PythonError& error) {
        Ref exception = error.handle();
        return Converter<std::string>::to_python(exception_text(exception.get()));
    }
}

// Gives the interpreter lock up, then calls back under an InterpreterLock. Returns whether that
// lock was taken, whether a second one (with the lock held again) took anything, and the
// callback's result (or the exception it raised, as a value).
Ref call_without_lock(PyObject*, const Arguments<1>& args) {
    const Ref callback = args.get<Ref>(0);
    bool took = false;
    Ref result;
    PyThreadState* saved = PyEval_SaveThread();
    {
        InterpreterLock lock;
        took = lock.took_lock();
        result = Ref::steal(PyObject_CallNoArgs(callback.get()));
        if (!result) {
            result = Ref::steal(PyErr_GetRaisedException());
        }
    }
    PyEval_RestoreThread(saved);
    const InterpreterLock held;
    return checked(Py_BuildValue("(OON)", took ? Py_True : Py_False,
                                 held.took_lock() ? Py_True : Py_False, result.release()));
}

Ref count_unwound(PyObject*, const Arguments<0>&) {
    return checked(PyLong_FromLong(unwound_frames));
}

constinit Signature<1> exception_signature{nullptr, "exception_text", {"exception"}, 1};

// As a bridge puts exception text into a message: lone surrogates survive the round trip.
Ref render_exception(PyObject*, const Arguments<1>& args) {
    return message_text(exception_text(args.raw(0)));
}

constinit Signature<1> message_signature{nullptr, "message", {"utf8"}, 1};

// Native message bytes as a str (message_text): the bytes of a bytes object, taken as they are.
Ref message_from_bytes(PyObject*, const Arguments<1>& args) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(args.raw(0), &bytes, &size) < 0) {
        throw_pending();
    }
    return message_text(std::string_view(bytes, static_cast<std::size_t>(size)));
}

constinit Signature<3> call_with_signature{nullptr, "call_with", {"callable", "args", "kwargs"}, 3};

// callable(*args, **kwargs) through PyObject_Call, which hands a class's constructor the keyword
// dictionary as it is: keys that are not str reach the parser, as they can from C code.
Ref call_with(PyObject*, const Arguments<3>& args) {
    return checked(PyObject_Call(args.raw(0), args.raw(1), args.raw(2)));
}

constinit Signature<1> clear_signature{nullptr, "clear", {"object"}, 1};

// What the garbage collector does to an object of a cycle it frees: its type's tp_clear.
Ref clear_object(PyObject*, const Arguments<1>& args) {
    PyObject* object = args.raw(0);
    const inquiry clear = Py_TYPE(object)->tp_clear;
    if (clear == nullptr) {
        throw_error(PyExc_TypeError, "the object's type has no tp_clear");
    }
    if (clear(object) < 0) {
        throw_pending();
    }
    return Ref::borrow(Py_None);
}

constinit Signature<2> ping_signature{nullptr, "ping", {"target", "argument"}, 1};

// target.ping() or target.ping(argument), as a bridge calls Python methods.
Ref ping(PyObject*, const Arguments<2>& args) {
    const Ref target = args.get<Ref>(0);
    if (!args.given(1)) {
        return call_method(target.get(), interned<"ping">());
    }
    return call_method(target.get(), interned<"ping">(), args.raw(1));
}

// ---- parsing ----

constinit Signature<4> three_signature{nullptr, "three", {"a", "b", "c", "d"}, 3};
constinit Signature<1> one_signature{nullptr, "one", {"a"}, 1};

// The arguments as received, None for absent ones.
template <std::size_t N>
Ref echo(PyObject*, const Arguments<N>& args) {
    Ref tuple = created(PyTuple_New(N), "tuple");
    for (std::size_t index = 0; index < N; ++index) {
        PyObject* value = args.given(index) ? args.raw(index) : Py_None;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(index), Py_NewRef(value));
    }
    return tuple;
}

// ---- conversions ----

constinit Signature<1> to_text_signature{nullptr, "to_text", {"value"}, 1};
constinit Signature<1> to_float_signature{nullptr, "to_float", {"value"}, 1};
constinit Signature<1> to_float_list_signature{nullptr, "to_float_list", {"value"}, 1};
constinit Signature<1> to_text_list_signature{nullptr, "to_text_list", {"value"}, 1};
constinit Signature<1> to_any_signature{nullptr, "to_any", {"value"}, 1};

template <class T>
Ref round_trip(PyObject*, const Arguments<1>& args) {
    return Converter<T>::to_python(args.get<T>(0));
}

// ---- Cell: a final class with one field and re-entrant methods ----

struct CellValue {
    double number = 0.0;
};

struct CellClass {
    using Value = CellValue;
    static constexpr const char* name = "Cell";
    static PyTypeObject* type();
};

}  // namespace

template <>
struct Converter<CellValue> : ClassValue<CellClass> {};

namespace {

constinit Signature<1> cell_new_signature{"Cell", "__new__", {"number"}, 0};

Ref construct_cell(PyTypeObject* type, const Arguments<1>& args) {
    return make_instance(type, CellValue{.number = args.get_or(0, 0.0)});
}

constinit Signature<1> cell_callback_signature{"Cell", "read_with", {"callback"}, 1};

// Calls back into Python while the cell is borrowed.
Ref read_with(const Shared<CellValue>& self, const Arguments<1>& args) {
    const Ref callback = args.get<Ref>(0);
    return checked(PyObject_CallOneArg(callback.get(), self.object()));
}

Ref write_with(const Exclusive<CellValue>& self, const Arguments<1>& args) {
    const Ref callback = args.get<Ref>(0);
    Ref result = checked(PyObject_CallOneArg(callback.get(), self.object()));
    self->number += 1.0;
    return result;
}

Ref bump(const Exclusive<CellValue>& self) {
    self->number += 1.0;
    return Converter<double>::to_python(self->number);
}

Ref doubled(const Shared<CellValue>& self) { return Converter<double>::to_python(2 * self->number); }

void set_doubled(const Exclusive<CellValue>& self, double value) { self->number = value / 2; }

PyGetSetDef cell_attributes[] = {
    field<&CellValue::number>("number", "The number.", "the_number"),
    property<doubled>("doubled_read_only"),
    property<doubled, set_doubled>("doubled", "Twice the number."),
    {},
};

PyMethodDef cell_methods[] = {
    method<cell_callback_signature, read_with>(
        "read_with", signed_doc<"read_with", "($self, callback)", "Call back while reading.">),
    method<cell_callback_signature, write_with>("write_with", nullptr),
    method_noargs<bump>("bump", nullptr),
    {},
};

constinit OnceRef cell_cell;

PyTypeObject* CellClass::type() {
    return as_type(cell_cell.get([] {
        return create_class<CellValue>({
            .name = "Cell",
            .doc = signed_doc<"Cell", "(number=0.0)", "A number.">,
            .constructor = &constructor<cell_new_signature, construct_cell>,
            .getset = cell_attributes,
            .methods = cell_methods,
        });
    }));
}

constinit Signature<1> make_cell_signature{nullptr, "make_cell", {"number"}, 1};

Ref make_cell(PyObject*, const Arguments<1>& args) {
    return Converter<CellValue>::to_python(CellValue{.number = args.get<double>(0)});
}

constinit Signature<1> copy_cell_signature{nullptr, "copy_cell_number", {"cell"}, 1};

Ref copy_cell_number(PyObject*, const Arguments<1>& args) {
    return Converter<double>::to_python(args.get<CellValue>(0).number);
}

// ---- Base: a subclassable class whose values are counted ----

int live_values = 0;

struct Counted {
    Counted() noexcept { ++live_values; }
    Counted(Counted&&) noexcept { ++live_values; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { --live_values; }
};

constinit Signature<0> base_new_signature{"Base", "__new__", {}, 0};

Ref construct_base(PyTypeObject* type, const Arguments<0>&) {
    return make_instance(type, Counted{});
}

Ref count_live(PyObject*, const Arguments<0>&) { return checked(PyLong_FromLong(live_values)); }

constinit OnceRef base_cell;

PyTypeObject* base_type() {
    return as_type(base_cell.get([] {
        return create_class<Counted>({
            .name = "Base",
            .doc = signed_doc<"Base", "()", "A base class for Python subclasses.">,
            .subclassable = true,
            .constructor = &constructor<base_new_signature, construct_base>,
        });
    }));
}

// ---- Holder: a final class whose value holds one Python object ----

struct HeldValue {
    Ref held;
    auto references() noexcept { return std::tie(held); }
};

constinit Signature<1> holder_new_signature{"Holder", "__new__", {"held"}, 1};

Ref construct_holder(PyTypeObject* type, const Arguments<1>& args) {
    return make_instance(type, HeldValue{.held = args.get<Ref>(0)});
}

Ref held(const Shared<HeldValue>& self) { return self->held.copy(); }

PyGetSetDef holder_attributes[] = {
    property<held>("held", "The object held."),
    {},
};

constinit OnceRef holder_cell;

PyTypeObject* holder_type() {
    return as_type(holder_cell.get([] {
        return create_class<HeldValue>({
            .name = "Holder",
            .doc = signed_doc<"Holder", "(held)", "Holds one object.">,
            .constructor = &constructor<holder_new_signature, construct_holder>,
            .getset = holder_attributes,
        });
    }));
}

// ---- Exploding: a value whose destruction fails ----

struct Exploding {
    bool armed = true;
    Exploding() noexcept = default;
    Exploding(Exploding&& other) noexcept : armed(std::exchange(other.armed, false)) {}
    ~Exploding() noexcept(false) {
        if (armed) {
            throw std::runtime_error("the value refused to go");
        }
    }
};

constinit Signature<0> exploding_new_signature{"Exploding", "__new__", {}, 0};

Ref construct_exploding(PyTypeObject* type, const Arguments<0>&) {
    return make_instance(type, Exploding{});
}

constinit OnceRef exploding_cell;

PyTypeObject* exploding_type() {
    return as_type(exploding_cell.get([] {
        return create_class<Exploding>({
            .name = "Exploding",
            .doc = "A value whose destruction fails.",
            .constructor = &constructor<exploding_new_signature, construct_exploding>,
        });
    }));
}

// ---- Sealed: no constructor ----

struct Nothing {};

constinit OnceRef sealed_cell;

PyTypeObject* sealed_type() {
    return as_type(sealed_cell.get(
        [] { return create_class<Nothing>({.name = "Sealed", .doc = "Made only natively."}); }));
}

Ref make_sealed(PyObject*, const Arguments<0>&) { return make_instance(sealed_type(), Nothing{}); }

// ---- the module ----

PyMethodDef functions[] = {
    function<fault_signature, raise_fault>(
        "fault", signed_doc<"fault", "(text=None)", "Raise a native fault.">),
    function<no_parameters, raise_unknown>("fault_without_text", nullptr),
    function<invariant_signature, break_invariant>("invariant", nullptr),
    function<no_parameters, exhaust_memory>("exhaust_memory", nullptr),
    function<allocate_signature, allocate_bytes>("allocate", nullptr),
    function<callback_signature, call_through_native>("call_through_native", nullptr),
    function<no_parameters, count_unwound>("unwound_frames", nullptr),
    function<callback_signature, call_without_lock>("call_without_lock", nullptr),
    function<exception_signature, render_exception>("exception_text", nullptr),
    function<message_signature, message_from_bytes>("message", nullptr),
    function<call_with_signature, call_with>("call_with", nullptr),
    function<clear_signature, clear_object>("clear", nullptr),
    function<ping_signature, ping>("ping", nullptr),
    function<three_signature, echo<4>>("three", nullptr),
    function<one_signature, echo<1>>("one", nullptr),
    function<to_text_signature, round_trip<std::string>>("to_text", nullptr),
    function<to_float_signature, round_trip<double>>("to_float", nullptr),
    function<to_float_list_signature, round_trip<std::vector<double>>>("to_float_list", nullptr),
    function<to_text_list_signature, round_trip<std::vector<std::string>>>("to_text_list", nullptr),
    function<to_any_signature, round_trip<Ref>>("to_any", nullptr),
    function<make_cell_signature, make_cell>("make_cell", nullptr),
    function<copy_cell_signature, copy_cell_number>("copy_cell_number", nullptr),
    function<no_parameters, count_live>("live_values", nullptr),
    function<no_parameters, make_sealed>("make_sealed", nullptr),
    {},
};

template <PyTypeObject* (*Type)()>
Ref type_export(PyObject*) {
    return Ref::borrow(reinterpret_cast<PyObject*>(Type()));
}

PyModuleDef probe_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tolsa_toolkit_probe",
    .m_doc = "Test probes for the binding toolkit.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

Ref initialise() {
    Ref module = checked(PyModule_Create2(&probe_definition, 1013));
    add_export(module.get(), type_export<CellClass::type>(module.get()));
    add_export(module.get(), type_export<base_type>(module.get()));
    add_export(module.get(), type_export<holder_type>(module.get()));
    add_export(module.get(), type_export<exploding_type>(module.get()));
    add_export(module.get(), type_export<sealed_type>(module.get()));
    for (PyMethodDef* definition = functions; definition->ml_name != nullptr; ++definition) {
        add_export(module.get(), make_module_function(module.get(), *definition));
    }
    return module;
}

}  // namespace
}  // namespace tolsa::py

PyMODINIT_FUNC PyInit_tolsa_toolkit_probe() {
    return tolsa::py::guard_object([] { return tolsa::py::initialise(); });
}
