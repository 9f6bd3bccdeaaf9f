#include "ui/toolkit/gtk/web_runtime.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/folders.h"

namespace orb::ui {
namespace {

// A real folder (not a link) of the effective user that nobody else may write.
bool IsOwnPrivateFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void PrepareWebEngineEnvironment() {
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    if (given && *given && IsOwnPrivateFolder(given)) return;
    const std::string temp = platform::PrivateTempFolder();
    if (temp.empty()) return;
    const std::string folder = temp + "web-runtime";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (!IsOwnPrivateFolder(folder)) return;
    // GLib reads the variable once, on the first question; answer that question now and put
    // the variable back.
    const std::optional<std::string> saved = given ? std::optional<std::string>(given) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    g_get_user_runtime_dir();
    if (saved)
        setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace orb::ui
