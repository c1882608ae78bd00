#pragma once

#include <string>

#include "utc_time.hpp"

namespace tolsa {

// Appends rfc3339(t) to out.
void append_rfc3339(std::string& out, const UtcTime& t);

}  // namespace tolsa
