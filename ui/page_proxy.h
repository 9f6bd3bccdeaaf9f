// The engine's proxy choice handed to the browser views, so that the pages and the downloads
// go the same way. Call once, after the proxy sources are known and before the first page.
#pragma once

namespace orb::ui {

void UseEngineProxyForPages();

}  // namespace orb::ui
