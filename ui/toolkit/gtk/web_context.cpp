#include "ui/toolkit/gtk/web_context.h"

#include <webkit2/webkit2.h>

#include <cstdio>


namespace orb::ui {
namespace {

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Pages never save files on this machine.
    webkit_download_cancel(download);
}

}  // namespace

WebKitWebContext* SharedWebContext() {
    static WebKitWebContext* context = [] {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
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
