// The folder picker.
#pragma once
#include <functional>
#include <string>

#include "ui/toolkit/backend.h"

namespace orb::ui {

class WindowImplBase;

// What the picker shows: its title, the folder it opens in (the nearest existing folder of
// it; empty: the picker's own choice) and its two buttons' texts (empty: the picker's own).
struct FolderRequest {
    std::string prompt;
    std::string start_folder;
    std::string accept;
    std::string cancel;
};

// Asks the user for a folder (modal on owner). Returns the chosen absolute path, or an empty
// text when cancelled, when owner is null or when the owner's backend has no picker (headless).
std::string BrowseForFolder(WindowImplBase* owner, const FolderRequest& request);

// A backend's picker (the GTK backend registers its folder chooser).
using FolderChooser = std::function<std::string(WindowImplBase& owner, const FolderRequest& request)>;
void SetFolderChooser(BackendKind kind, FolderChooser chooser);

}  // namespace orb::ui
