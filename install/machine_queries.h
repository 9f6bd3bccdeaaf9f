// The questions task building asks of the machine, as replaceable functions: the real system
// answers by default, a test gives its own drives, free space and package sizes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orb {

struct MachineQueries {
    // A 64-bit machine (64-bit packages may be used).
    std::function<bool()> is_64bit;
    // Bytes available to the user on the volume holding the folder.
    std::function<std::uint64_t(const std::string& folder)> free_bytes;
    // Roots of the fixed disks, each ending with "/", in the order the system lists them.
    std::function<std::vector<std::string>()> fixed_drives;
    // Creates the folder with its missing parents; true when it then exists as a folder of ours
    // (not a link, owned by this process's user). errno tells why not.
    std::function<bool(const std::string& folder)> make_folder;
    // Content length the package host announces for the URL; 0 when unknown.
    std::function<std::int64_t(const std::string& url)> package_size;
    // The companion product is installed (its recorded program exists).
    std::function<bool()> companion_installed;

    // The real machine.
    static MachineQueries System();
};

}  // namespace orb
