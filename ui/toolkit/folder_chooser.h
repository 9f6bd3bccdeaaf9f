// The folder picker.
#pragma once
#include <functional>
#include <string>

#include "ui/toolkit/backend.h"

namespace orb::ui {

class WindowImplBase;

// Asks the user for a folder (modal on owner). Returns the chosen absolute path, or an empty
// text when cancelled, when owner is null or when the owner's backend has no picker (headless).
std::string BrowseForFolder(WindowImplBase* owner, const std::string& prompt);

// A backend's picker (the GTK backend registers its folder chooser).
using FolderChooser = std::function<std::string(WindowImplBase& owner, const std::string& prompt)>;
void SetFolderChooser(BackendKind kind, FolderChooser chooser);

}  // namespace orb::ui
