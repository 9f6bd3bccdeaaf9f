/*
 * Builds the shared web context on the first request and sets its proxy, sandbox, cache model and
 * download handling before handing it out. The proxy goes on the website data manager, from which
 * the context is then made. CurrentWebProxy is read once at that point, so a later change is not
 * picked up here.
 */
#include "ui/toolkit/gtk/web_context.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ui/toolkit/web_proxy.h"


namespace orb::ui {
namespace {

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Pages never save files on this machine.
    webkit_download_cancel(download);
}

// The pages use the same proxy as the rest of the process (system mode: the desktop's).
void ApplyWebProxy(WebKitWebsiteDataManager* data) {
    const WebProxy& proxy = CurrentWebProxy();
    if (proxy.mode == WebProxy::Mode::kSystem) return;
    if (proxy.mode == WebProxy::Mode::kNone) {
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        return;
    }
    // Pointers into the proxy's own strings, ended by a null; the strings must stay in place until
    // the settings are built from them.
    std::vector<const gchar*> ignore;
    for (const std::string& host : proxy.ignore_hosts) ignore.push_back(host.c_str());
    ignore.push_back(nullptr);
    // With an empty default_uri, addresses whose scheme is not added below go without a proxy.
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
        proxy.default_uri.empty() ? nullptr : proxy.default_uri.c_str(), ignore.data());
    for (const auto& [scheme, uri] : proxy.schemes)
        webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
}

}  // namespace

WebKitWebContext* SharedWebContext() {
    static WebKitWebContext* context = [] {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        ApplyWebProxy(data);
        WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        // Must be set before the first web process starts.
        webkit_web_context_set_sandbox_enabled(c, TRUE);
        // The document viewer model turns off WebKit's cache to save memory.
        webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        g_signal_connect(c, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
        return c;
    }();
    return context;
}

std::string WebKitVersionText() {
    // Three 32-bit numbers of up to 10 digits, two dots and the NUL need 33 bytes, so the text is
    // not cut.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u.%u.%u", webkit_get_major_version(), webkit_get_minor_version(),
                  webkit_get_micro_version());
    return buf;
}

}  // namespace orb::ui
