#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolsa {

namespace detail {

// The first of the sorted (name, margin) entries whose name is not below `name`.
template <class Entries>
[[nodiscard]] auto first_not_below(Entries& entries, std::string_view name) {
    return std::lower_bound(entries.begin(), entries.end(), name,
                            [](const auto& entry, std::string_view key) { return entry.first < key; });
}

}  // namespace detail

// Channel name to margin, each name once, iterated in ascending order of the names' bytes:
// std::string compares through char_traits<char>, which orders by unsigned byte values, so
// "Z" < "a" and "rate" < "rate_limit".
//
// Stored as one sorted vector rather than a tree: a certification holds a handful of channels,
// and a single block is cheaper to fill, walk, hand over and free than a node per channel.
class Margins {
public:
    using key_type = std::string;
    using mapped_type = double;
    using value_type = std::pair<std::string, double>;
    using size_type = std::size_t;
    using const_iterator = std::vector<value_type>::const_iterator;
    using iterator = const_iterator;

    Margins() = default;
    // As a map would take them: of repeated names the first one stays.
    Margins(std::initializer_list<value_type> entries) {
        for (const auto& [name, margin] : entries) emplace(name, margin);
    }

    // A channel's name and margin as reported; the name is viewed, not owned.
    struct Reported {
        std::string_view name;
        double margin = 0.0;
    };

    // Margins reported in evaluation order, where a repeated name replaces the earlier one. The
    // reports are sorted in place by name (stably, so equal names keep their order); each name
    // is then copied once, from the last report that carries it.
    [[nodiscard]] static Margins from_reported(std::span<Reported> reported);

    [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
    [[nodiscard]] size_type size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

    [[nodiscard]] const_iterator find(std::string_view name) const noexcept {
        const auto it = detail::first_not_below(entries_, name);
        return it != entries_.end() && it->first == name ? const_iterator(it) : end();
    }
    [[nodiscard]] bool contains(std::string_view name) const noexcept { return find(name) != end(); }
    // As std::map::at, for callers that know the name is there; the kernel itself never asks for
    // a name it has not got.
    [[nodiscard]] const double& at(std::string_view name) const {
        const auto it = find(name);
        if (it == end()) throw std::out_of_range("no margin under that channel name");
        return it->second;
    }

    // Adds the name unless it is present; true when added.
    std::pair<const_iterator, bool> emplace(std::string_view name, double margin) {
        const auto it = detail::first_not_below(entries_, name);
        if (it != entries_.end() && it->first == name) return {it, false};
        return {entries_.emplace(it, std::string(name), margin), true};
    }
    // Adds the name, or replaces the margin it has.
    void insert_or_assign(std::string_view name, double margin) { (*this)[name] = margin; }
    // The margin under the name, added as 0.0 when absent.
    double& operator[](std::string_view name) {
        const auto it = detail::first_not_below(entries_, name);
        if (it != entries_.end() && it->first == name) return it->second;
        return entries_.emplace(it, std::string(name), 0.0)->second;
    }
    void clear() noexcept { entries_.clear(); }

    friend bool operator==(const Margins&, const Margins&) = default;

private:
    std::vector<value_type> entries_;
};

}  // namespace tolsa
