// Where a download lands: the target file's path from the save folder, the caller's file name
// and the remote file name, with characters no file name should hold replaced.
#pragma once
#include <string>

namespace ns_LUX {

struct NameParts {
    std::string base;       // up to the last "." (the whole name when it has none)
    std::string extension;  // after that ".", up to the first character that is not a letter or digit
};
NameParts SplitFileName(const std::string& name);

// The remote file name of a request path: the text after its last "/" split into base and
// extension and joined again (so a query after the extension goes), "%20" read as a blank and
// "%2B" as "+".
std::string RemoteFileName(const std::string& path);

// A leading drive ("C:"), one leading and one trailing separator are kept; every ':', '*', '?',
// '"', '<', '>' and '|' in between becomes '_'.
std::string CleanFolder(const std::string& folder);
// Separators ('/' and '\') become '_', then the same characters as in a folder.
std::string CleanName(const std::string& name);

// Used instead of a name that would leave nothing or name the folder itself or its parent
// ("", "." or "..").
constexpr const char* kFallbackFileName = "download";

// The remote file name as a target takes it: cleaned, and the fallback name instead of "", "."
// or "..". This is the name the engine reports for a task (the file lands under it).
std::string CleanRemoteFileName(const std::string& probe_path);

// The target path. folder: the save folder ("/" appended when missing); file_name: the task's
// name (may be empty); url: the task's url; probe_path: the request path the probe ended at.
std::string BuildTargetPath(const std::string& folder, const std::string& file_name, const std::string& url,
                            const std::string& probe_path);

}  // namespace ns_LUX
