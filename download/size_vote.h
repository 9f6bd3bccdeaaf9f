// The vote over the content lengths that the addresses of one host announce for the same file.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace ns_LUX {

// Length → addresses (network byte order) that announced it, ascending by length.
using SizeMap = std::map<std::uint64_t, std::vector<std::uint32_t>>;

// The first entry, replaced by every later entry that lists at least as many addresses (so a
// tie goes to the larger length, and is logged). on_take sees each entry as it is taken. end()
// when empty.
SizeMap::const_iterator PickMajority(const SizeMap& sizes,
                                     const std::function<void(std::uint64_t length, std::size_t count)>& on_take);

}  // namespace ns_LUX
