/*
 * Keeps one process-wide copy of the proxy settings; CurrentWebProxy returns it by reference.
 */
#include "ui/toolkit/web_proxy.h"

namespace orb::ui {
namespace {
WebProxy& Stored() {
    static WebProxy proxy;
    return proxy;
}
}  // namespace

void SetWebProxy(const WebProxy& proxy) { Stored() = proxy; }

const WebProxy& CurrentWebProxy() { return Stored(); }

}  // namespace orb::ui
