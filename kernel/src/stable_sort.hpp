#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace tolsa {

// Sorts stably by `less`. The handful of entries a certification usually sorts (channels,
// deltas) goes through an insertion sort in place; std::stable_sort would first allocate a
// buffer.
template <class T, class Less>
void sort_stably(std::span<T> items, Less less) {
    constexpr std::size_t insertion_limit = 16;
    if (items.size() > insertion_limit) {
        std::stable_sort(items.begin(), items.end(), less);
        return;
    }
    for (std::size_t i = 1; i < items.size(); ++i) {
        for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) {
            std::swap(items[j], items[j - 1]);
        }
    }
}

template <class T, class Less>
void sort_stably(std::vector<T>& items, Less less) {
    sort_stably(std::span<T>(items), less);
}

// Keeps the last of each run of adjacent items that `same` calls equal, in order.
template <class T, class Same>
void keep_last_of_runs(std::vector<T>& items, Same same) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i + 1 < items.size() && same(items[i + 1], items[i])) continue;
        if (kept != i) items[kept] = std::move(items[i]);
        ++kept;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
}

}  // namespace tolsa
