/*
 * Turns the engine's proxy choice into one WebProxy value and hands it to the toolkit in a single
 * SetWebProxy call.
 */
#include "ui/page_proxy.h"

#include "app/log.h"
#include "download/proxy_choice.h"
#include "ui/toolkit/web_proxy.h"

namespace orb::ui {

void UseEngineProxyForPages() {
    const std::optional<ns_LUX::PagesProxy> pages = ns_LUX::ProxyForPages();
    WebProxy proxy;
    // No value and a direct route differ: the first leaves the pages on the system's settings, the
    // second uses no proxy.
    if (!pages) {
        proxy.mode = WebProxy::Mode::kSystem;
    } else if (pages->direct) {
        proxy.mode = WebProxy::Mode::kNone;
    } else {
        proxy.mode = WebProxy::Mode::kCustom;
        proxy.default_uri = pages->default_uri;
        // An empty scheme URI adds no entry, which leaves that scheme to default_uri.
        if (!pages->http_uri.empty()) proxy.schemes.emplace_back("http", pages->http_uri);
        if (!pages->https_uri.empty()) proxy.schemes.emplace_back("https", pages->https_uri);
        proxy.ignore_hosts = pages->ignore_hosts;
    }
    ORB_LOG_INFO("web pages, proxy mode=[%d].", static_cast<int>(proxy.mode));
    SetWebProxy(proxy);
}

}  // namespace orb::ui
