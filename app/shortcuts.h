// Desktop launchers for the desktop user: Desktop Entry files in that user's desktop folder.
#pragma once
#include <string>

#include "platform/folders.h"

namespace orb {

// Writes "<file_name>.desktop" into the desktop user's desktop folder: an Application entry
// named file_name that runs folder + "/" + file_name in folder. The file is created new (never
// through a link); an earlier launcher of that name that is a plain file of ours is replaced.
// Mode 0755, owned by the desktop user: a root run does the file work as that user, so a folder
// that user may not write is never changed. False when file_name is not a plain file name, the
// desktop folder is missing, or the file cannot be written.
bool CreateDesktopShortcut(const std::string& file_name, const std::string& folder);
// Removes the launcher named after the running executable's file name + ".desktop" from the
// desktop user's desktop folder, as that user. True when no such launcher is left.
bool DeleteDesktopShortcut();
// The same for the given desktop user and desktop folder.
bool CreateDesktopShortcutFor(const platform::InteractiveUser& user, const std::string& desktop,
                              const std::string& file_name, const std::string& folder);
bool DeleteDesktopShortcutFor(const platform::InteractiveUser& user, const std::string& desktop,
                              const std::string& file_name);
// The Exec value for running the program at path: the path quoted by the Desktop Entry rules
// (quotes, escaped " ` $ \, then %% for %, then the string escapes), as it is written to the file.
std::string DesktopExecValue(const std::string& path);

}  // namespace orb
