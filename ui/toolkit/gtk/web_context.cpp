#include "ui/toolkit/gtk/web_context.h"

#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "ui/toolkit/web_proxy.h"


namespace orb::ui {
namespace {

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Pages never save files on this machine.
    webkit_download_cancel(download);
}

// A real folder (not a link) of the effective user that nobody else may write.
bool IsOwnPrivateFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The pages use the same proxy as the rest of the process (system mode: the desktop's).
void ApplyWebProxy(WebKitWebsiteDataManager* data) {
    const WebProxy& proxy = CurrentWebProxy();
    if (proxy.mode == WebProxy::Mode::kSystem) return;
    if (proxy.mode == WebProxy::Mode::kNone) {
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        return;
    }
    std::vector<const gchar*> ignore;
    for (const std::string& host : proxy.ignore_hosts) ignore.push_back(host.c_str());
    ignore.push_back(nullptr);
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
        proxy.default_uri.empty() ? nullptr : proxy.default_uri.c_str(), ignore.data());
    for (const auto& [scheme, uri] : proxy.schemes)
        webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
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

WebKitWebContext* SharedWebContext() {
    static WebKitWebContext* context = [] {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        ApplyWebProxy(data);
        WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        // Must be set before the first web process starts.
        webkit_web_context_set_sandbox_enabled(c, TRUE);
        webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        g_signal_connect(c, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
        return c;
    }();
    return context;
}

std::string WebKitVersionText() {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u.%u.%u", webkit_get_major_version(), webkit_get_minor_version(),
                  webkit_get_micro_version());
    return buf;
}

}  // namespace orb::ui
