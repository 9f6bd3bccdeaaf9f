/*
 * Merges the embedded product description with the server's answer into the values used later. It
 * reads product.Runtime and writes only the Effective fields, so both sources stay intact and the
 * merge can be repeated.
 */
#include "config/effective_values.h"

#include "config/run_config.h"

namespace orb {

// Version and address are taken together from one source, so a server version without its address
// never gets paired with the embedded address.
void ComputeDotNetPair(ProductConfig& product) {
    const RuntimeInfo& r = product.Runtime;
    if (!r.netfx_minver.empty() && !r.netfxlite_url.empty()) {
        product.EffectiveDotnetMinVer = r.netfx_minver;
        product.EffectiveDotnetUrl = r.netfxlite_url;
    } else if (!product.Dotnetminver.empty() && !product.Dotneturl.empty()) {
        product.EffectiveDotnetMinVer = product.Dotnetminver;
        product.EffectiveDotnetUrl = product.Dotneturl;
    } else {
        product.EffectiveDotnetMinVer.clear();
        product.EffectiveDotnetUrl.clear();
    }
}

int EffectiveInstallTimeOf(const std::string& install_time) {
    const long seconds = DecimalPrefix(install_time);
    // Both limits are accepted: 120 and 600 stay as they are, while 119 and 601 become 240.
    if (seconds < 120 || seconds > 600) return 240;
    return static_cast<int>(seconds);
}

void ComputeEffectiveValues(ProductConfig& product) {
    const RuntimeInfo& r = product.Runtime;
    product.EffectiveInstallUrl = product.Installurl.Url_Install;
    // The server's address wins only when the flag is exactly "0"; a missing or empty flag keeps
    // the embedded one.
    if (product.Installurl.OnlyUseLocalUrl == "0" && !r.install_url.empty()) product.EffectiveInstallUrl = r.install_url;
    // The banner has no embedded counterpart, so it is empty when the server sends none.
    product.EffectiveBannerUrl = r.banner_url;
    product.EffectiveLicenseUrl = r.oiap_url.empty() ? product.Url_License : r.oiap_url;
    product.EffectiveLanguages = r.languages.empty() ? product.Languages : r.languages;
    product.EffectiveInstallTime = EffectiveInstallTimeOf(product.InstallTime);
}

std::string UserAgreementLink(const ProductConfig& product) {
    return product.Runtime.user_agreement_url.empty() ? product.UserAgreementUrl : product.Runtime.user_agreement_url;
}

std::string PrivacyAgreementLink(const ProductConfig& product) {
    return product.Runtime.privacy_agreement_url.empty() ? product.PrivacyAgreementUrl
                                                         : product.Runtime.privacy_agreement_url;
}

}  // namespace orb
