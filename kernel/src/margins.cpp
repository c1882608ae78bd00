#include "margins.hpp"

#include "stable_sort.hpp"

namespace tolsa {

Margins Margins::from_reported(std::vector<value_type> entries) {
    sort_stably(entries, [](const value_type& a, const value_type& b) { return a.first < b.first; });
    keep_last_of_runs(entries, [](const value_type& a, const value_type& b) { return a.first == b.first; });
    Margins margins;
    margins.entries_ = std::move(entries);
    return margins;
}

}  // namespace tolsa
