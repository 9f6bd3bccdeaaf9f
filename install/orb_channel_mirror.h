// The copies of the orchestrator's records that travel from the broker to the window process:
// the startup state, the product record's fields the window reads, the run configuration and
// task table entries, each as a group of Key/Value pairs named after the record's members.
#pragma once
#include <string_view>

#include "config/product_config.h"
#include "config/run_config.h"
#include "install/download_task.h"
#include "install/orb_channel.h"
#include "install/orb_service.h"

namespace orb::channel {

Writer MirrorOf(const StartupState& startup);
Writer MirrorOf(const ProductConfig& product);
Writer MirrorOf(const RunConfig& run);
Writer MirrorOf(const DownloadTask& task);

// Apply a group written by MirrorOf onto the record; false when the group is malformed (the
// record keeps the members read before the fault). Unknown keys are a fault.
bool ReadMirror(std::string_view group, StartupState& startup);
bool ReadMirror(std::string_view group, ProductConfig& product);
bool ReadMirror(std::string_view group, RunConfig& run);
bool ReadMirror(std::string_view group, DownloadTask& task);

}  // namespace orb::channel
