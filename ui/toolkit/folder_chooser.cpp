/*
 * Keeps one folder picker per backend kind in a map built on first use, so registration doesn't
 * depend on static initialisation order, and runs the picker that matches the open owner window's
 * backend.
 */
#include "ui/toolkit/folder_chooser.h"

#include <map>

#include "ui/toolkit/window.h"

namespace orb::ui {
namespace {

std::map<BackendKind, FolderChooser>& Choosers() {
    static std::map<BackendKind, FolderChooser> c;
    return c;
}

}  // namespace

void SetFolderChooser(BackendKind kind, FolderChooser chooser) { Choosers()[kind] = std::move(chooser); }

std::string BrowseForFolder(WindowImplBase* owner, const FolderRequest& request) {
    if (!owner || owner->IsClosed()) return "";
    auto it = Choosers().find(owner->GetBackend());
    if (it == Choosers().end()) return "";
    return it->second(*owner, request);
}

}  // namespace orb::ui
