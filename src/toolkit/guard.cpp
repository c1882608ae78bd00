/*
 * Rethrows the exception being handled to sort it by type, leaving a matching Python exception
 * set.
 */
#include "guard.hpp"

#include <exception>

#include "internal_fault.hpp"
#include "python_error.hpp"

namespace tolsa::py {

void set_error_from_active_exception(const std::source_location& where) noexcept {
    try {
        throw;
    } catch (PythonError& error) {
        error.restore();
    } catch (const Fault& fault) {
        raise_internal_fault(fault.what(), fault.where());
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what(), where);
    } catch (...) {
        // With no text to pass on, raise_internal_fault falls back to its generic wording.
        raise_internal_fault({}, where);
    }
}

}  // namespace tolsa::py
