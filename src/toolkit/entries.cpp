/*
 * Turns the null value that signals attribute deletion into an AttributeError.
 */
#include "entries.hpp"

namespace tolsa::py {

void refuse_deletion(PyObject* value) {
    if (value == nullptr) {
        throw_error(PyExc_AttributeError, "can't delete attribute");
    }
}

}  // namespace tolsa::py
