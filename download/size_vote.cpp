#include "download/size_vote.h"

namespace ns_LUX {

SizeMap::const_iterator PickMajority(const SizeMap& sizes,
                                     const std::function<void(std::uint64_t length, std::size_t count)>& on_take) {
    auto best = sizes.end();
    for (auto it = sizes.begin(); it != sizes.end(); ++it) {
        if (best == sizes.end() || it->second.size() > best->second.size()) {
            best = it;
            if (on_take) on_take(it->first, it->second.size());
        }
    }
    return best;
}

}  // namespace ns_LUX
