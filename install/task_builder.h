// Task building: the product record turned into download tasks (the product and its dependents,
// with URL, digests, save folder and descriptive fields), and the two disk-space helpers that
// decide where packages are saved.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config/product_config.h"
#include "install/download_task.h"
#include "install/machine_queries.h"

namespace orb {

class TrackReport;

struct BuiltTasks {
    std::vector<DownloadTask> tasks;  // in table order: the product (normal mode), then dependents
    bool use_64bit = false;
    bool has_fork_dependents = false;
    std::int64_t package_size = 0;    // of the product package, as its host announced it
};

// Builds the tasks of this mode. Sets the product record's DefaultInstallFolder and
// StartupProduct (the product id when it names none) and, when the save folder lacks room for
// the product package, ConfigFolder; sets the track fields "downpackagebits" and
// "startupproduct". A fork instance gets only the dependents marked for a fork install; a
// normal instance the product and the other dependents. The companion product is left out when
// it is installed already.
BuiltTasks BuildProductAndDepentTask(ProductConfig& product, bool fork_mode, const MachineQueries& machine,
                                     TrackReport& track);

// Whether the folder's volume has room for the package (free >= package_size); estimate only
// changes the warning, which then names four times the package size.
bool CheckInstallSpace(const std::string& folder, bool estimate, std::int64_t package_size,
                       const MachineQueries& machine);

// A download folder "<root>Kestrelvane/Download/" on the last fixed disk (in the system's order)
// with more than required bytes free; empty when none qualifies or none can be made.
std::string AutoSelectFolder(std::int64_t required, const MachineQueries& machine);

}  // namespace orb
