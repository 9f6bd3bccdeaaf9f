// The effective values of the product record: the server's value where the rules prefer it,
// the embedded one otherwise. Computed once the runtime description has been read.
#pragma once
#include <string>

#include "config/product_config.h"

namespace orb {

// The .NET Framework pair: the server's netfx_minver and netfxlite_url when both are set, else
// the embedded Dotnetminver and Dotneturl when both are set, else both empty.
void ComputeDotNetPair(ProductConfig& product);
// EffectiveInstallUrl, EffectiveBannerUrl, EffectiveLicenseUrl, EffectiveLanguages and
// EffectiveInstallTime, in that order.
void ComputeEffectiveValues(ProductConfig& product);
// InstallTime as a whole number of seconds; outside 120 to 600 (or not a number) it is 240.
int EffectiveInstallTimeOf(const std::string& install_time);
// The licence agreement and privacy policy links: the server's when set, else the embedded ones.
std::string UserAgreementLink(const ProductConfig& product);
std::string PrivacyAgreementLink(const ProductConfig& product);

}  // namespace orb
