// Starting the installed product once the install has finished, and the product version the
// follow-up pages report.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "install/download_task.h"

namespace orb {

// The task of the startup product (StartupProduct read as a decimal id); nullopt when none.
std::optional<DownloadTask> FindStartupTask(const std::vector<DownloadTask>& tasks, const std::string& startup_product);

// The PackageVersion of the first product task (in a fork instance: product or dependent
// task); when that is empty or there is none, the service's version.
std::string ProductVersionOf(const std::vector<DownloadTask>& tasks, bool fork_mode, const std::string& service_version);

}  // namespace orb
