#include "margins.hpp"

#include "stable_sort.hpp"

namespace tolsa {

namespace {

// Byte order of the names. Channel names mostly differ in their first byte, which is compared
// inline before the library compares the rest.
bool name_below(const Margins::value_type& a, const Margins::value_type& b) noexcept {
    if (!a.first.empty() && !b.first.empty() && a.first.front() != b.first.front()) {
        return static_cast<unsigned char>(a.first.front()) < static_cast<unsigned char>(b.first.front());
    }
    return a.first < b.first;
}

}  // namespace

Margins Margins::from_reported(std::vector<value_type> entries) {
    sort_stably(entries, name_below);
    keep_last_of_runs(entries, [](const value_type& a, const value_type& b) { return a.first == b.first; });
    Margins margins;
    margins.entries_ = std::move(entries);
    return margins;
}

}  // namespace tolsa
