// Well-known folders, folder creation and simple questions about paths. Paths use "/".
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace orb {

// Full path of the running executable; empty when it cannot be read.
std::string GetExePath();
// The executable's path up to (not including) its last "/".
std::string GetExeFolder();
// The user's private temporary folder, always ending with "/" (empty when none can be made safe).
std::string GetTempFolder();
// (x86 folder, native folder): the program files folder for both, with one trailing "/".
std::pair<std::string, std::string> GetProgramFilesFolders();
// The text before the last "/"; empty when there is none.
// The folder with one final "/" added unless it ends with one already ("" gives "/").
std::string WithSlash(const std::string& folder);
std::string GetParentFolder(const std::string& path);
// The path exists as a file or folder.
bool PathExists(const std::string& path);
// Creates the folder and its missing parents; a trailing "/" is fine. True when the path exists at
// the end.
bool EnsureFolder(const std::string& path);
// True when a probe file "orb.tmp" can be created in the folder (then it is removed again).
// The probe is created exclusively and never through a link; a regular file of that name left
// behind earlier is removed and the probe tried once more.
bool IsFolderWritable(const std::string& folder);
// The name after the last "/", with the part from its last dot cut off unless with_extension.
std::string GetFileStem(const std::string& path, bool with_extension);
// Entries of the folder (a missing trailing "/" is added), in the order the system gives them.
// Sub-folders are listed with "/" appended when include_folders, and entered when recurse;
// links to folders are not entered.
std::vector<std::string> ListFiles(const std::string& folder, bool recurse, bool include_folders);
// The desktop user's local application-data folder (ends with "/"); empty on failure.
std::string GetInteractiveLocalAppData();
// True when path + "/" starts with one of the system folders "/usr/", "/bin/", "/sbin/", "/lib/",
// "/lib64/", "/etc/", "/boot/" or the program files folder "/opt/" (case-sensitive). The path is
// one the user typed or picked, so it is taken as a real path, not under the test root.
bool IsProtectedPath(const std::string& path);

}  // namespace orb
