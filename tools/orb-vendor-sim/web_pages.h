// The pages the installer window embeds, as the simulator serves them by default:
//
//   /web/banner.html          the download page's banner (600 x 338). Defines the global
//                             KVAppInvoke(message) the installer calls once the banner is shown;
//                             its button (at 48,190, 160 x 40 in the page; with "autoopen=1" in
//                             the query, the page itself on load) asks the installer through window.external.KVClientFunction
//                             to open /web/offer.html in the user's browser. Every reply is put
//                             into the element #reply and the document title ("reply:" + text).
//   /web/banner-broken.html   answers 503: a banner that fails to load.
//   /web/offer.html           the page the banner asks to open.
//   /legal/license.html       the licence area's page, with the anchors #license and #privacy;
//                             it counts its loads in the title ("loaded N") so that a jump to an
//                             anchor can be told from a reload.
//
// The texts contain no "${" so that placeholders never touch their scripts.
#pragma once
#include <string>

namespace orb::vendorsim {

std::string BannerPage();
std::string LicencePage();

}  // namespace orb::vendorsim
