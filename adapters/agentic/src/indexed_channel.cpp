#include "indexed_channel.hpp"

#include "state_layout.hpp"

namespace tolsa::agentic {

std::string_view IndexedChannel::name() const { return channel_name_at(index_); }

std::vector<std::string> IndexedChannel::dimensions_from_index(std::size_t count) const {
    std::vector<std::string> names;
    // Compared as offsets so a huge index cannot wrap around.
    for (std::size_t offset = 0; offset < count && index_ < kStateSize && offset < kStateSize - index_;
         ++offset) {
        names.emplace_back(dimension_name_at(index_ + offset));
    }
    return names;
}

}  // namespace tolsa::agentic
