// The run configuration: the user's choices and whether a download was already started,
// remembered per product between runs in <config folder>/ORB_DOWNTASK_<product id>.xml.
#pragma once
#include <string>

namespace orb {

struct RunConfig {
    std::string Status = "0";
    std::string JoinExp;
    std::string SelectLang;
    std::string InstallPath;
    std::string AgreeExtInstall = "1";
    bool StartedBefore = false;  // Status as read at start converts to 1
};

// Reads the file into the fields (missing file, damaged file or missing elements keep the
// current values) and computes StartedBefore. Does nothing when the path is empty.
void ReadRunConfig(RunConfig& config, const std::string& path);
// Writes the file, replacing an earlier one; nothing in fork mode or with an empty path.
// Returns false when the file could not be written (callers do not report it).
bool WriteRunConfig(const RunConfig& config, const std::string& path, bool fork_mode);
// The exact bytes WriteRunConfig writes.
std::string FormatRunConfig(const RunConfig& config);
// The integer value of a text as a decimal conversion reads it: leading blanks skipped, an
// optional sign, digits up to the first non-digit; 0 when there are none.
long DecimalPrefix(const std::string& text);

}  // namespace orb
