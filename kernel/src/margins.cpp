#include "margins.hpp"

#include "stable_sort.hpp"

namespace tolsa {

namespace {

// Byte order of the names. Channel names mostly differ in their first byte, which is compared
// inline before the library compares the rest.
bool name_below(const Margins::Reported& a, const Margins::Reported& b) noexcept {
    if (!a.name.empty() && !b.name.empty() && a.name.front() != b.name.front()) {
        return static_cast<unsigned char>(a.name.front()) < static_cast<unsigned char>(b.name.front());
    }
    return a.name < b.name;
}

}  // namespace

Margins Margins::from_reported(std::span<Reported> reported) {
    // Sorting views moves a few words per step, where sorting the entries would move strings.
    sort_stably(reported, name_below);
    Margins margins;
    margins.entries_.reserve(reported.size());
    for (std::size_t i = 0; i < reported.size(); ++i) {
        if (i + 1 < reported.size() && reported[i + 1].name == reported[i].name) continue;
        margins.entries_.emplace_back(std::string(reported[i].name), reported[i].margin);
    }
    return margins;
}

}  // namespace tolsa
