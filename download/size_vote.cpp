#include "download/size_vote.h"

#include "app/log.h"

namespace ns_LUX {

SizeMap::const_iterator PickMajority(const SizeMap& sizes,
                                     const std::function<void(std::uint64_t length, std::size_t count)>& on_take) {
    auto best = sizes.end();
    for (auto it = sizes.begin(); it != sizes.end(); ++it) {
        // On a tie the larger length wins: a copy cut short is the usual fault of a mirror.
        if (best != sizes.end() && it->second.size() == best->second.size())
            ORB_LOG_WARN("size vote tie, length=[%llu] and [%llu], count=[%d], the larger is kept.",
                         static_cast<unsigned long long>(best->first), static_cast<unsigned long long>(it->first),
                         static_cast<int>(it->second.size()));
        if (best == sizes.end() || it->second.size() >= best->second.size()) {
            best = it;
            if (on_take) on_take(it->first, it->second.size());
        }
    }
    return best;
}

}  // namespace ns_LUX
