#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "contracts.hpp"

namespace tolsa::agentic {

// What both agentic channel kinds share: a channel holds nothing but its state index, and its
// name and dimension names come from the agentic state layout.
class IndexedChannel : public ConstraintChannel {
public:
    [[nodiscard]] std::size_t index() const noexcept { return index_; }
    [[nodiscard]] std::string_view name() const final;

protected:
    constexpr explicit IndexedChannel(std::size_t index) noexcept : index_(index) {}
    // The dimension names of `count` positions starting at the channel's own, as far as the
    // layout reaches.
    [[nodiscard]] std::vector<std::string> dimensions_from_index(std::size_t count) const;

    std::size_t index_;
};

}  // namespace tolsa::agentic
