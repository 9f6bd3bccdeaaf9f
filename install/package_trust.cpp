// Package trust: the footer signature checked against the keys of the build settings.
#include "install/package_trust.h"

#include "app/log.h"
#include "app/settings.h"
#include "platform/signature.h"

namespace orb {

bool IsPackageTrusted(int fd) {
    std::vector<std::string> keys = Settings::GetList("trusted_public_keys");
    if (keys.empty()) {
        ORB_LOG_WARN("package trust: no trusted public key is configured.");
        return false;
    }
    bool trusted = platform::VerifyDescriptorSignature(fd, keys);
    if (trusted)
        ORB_LOG_INFO("package trust: signature verified.");
    else
        ORB_LOG_WARN("package trust: signature missing or not verified.");
    return trusted;
}

}  // namespace orb
