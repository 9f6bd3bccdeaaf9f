// The desktop user's proxy settings through GLib's resolver. In a file of its own, so that a
// program reading only the environment (the download engine's tools) does not link GIO.
#include "platform/proxy_settings.h"

#include <gio/gio.h>

namespace orb::platform {

namespace {
constexpr std::size_t kMaxAnswers = 8;
constexpr std::size_t kMaxAnswerBytes = 2048;
}  // namespace

std::vector<std::string> ResolveDesktopProxy(const std::string& url) {
    std::vector<std::string> out;
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver) return out;
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (!proxies) {
        if (error) g_error_free(error);
        return out;
    }
    for (gchar** p = proxies; *p && out.size() < kMaxAnswers; ++p) {
        std::string entry(*p);
        if (entry.size() <= kMaxAnswerBytes) out.push_back(std::move(entry));
    }
    g_strfreev(proxies);
    return out;
}

}  // namespace orb::platform
