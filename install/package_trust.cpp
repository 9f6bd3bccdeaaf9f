// Package trust: the footer signature checked against the keys of the build settings.
#include "install/package_trust.h"

#include "app/log.h"
#include "app/settings.h"
#include "app/text_util.h"
#include "platform/signature.h"

namespace orb {

// The answer starts as untrusted and changes only when the descriptor check reports Verified, so
// every other outcome refuses the package. The path serves the log line alone; the bytes checked
// come from fd.
bool IsPackageTrusted(int fd, const std::string& path) {
    const std::vector<std::string> keys = Settings::GetList("trusted_public_keys");
    const char* reason = "no trusted public key is configured";
    bool trusted = false;
    // With an empty key list the check is skipped, and the initial reason goes into the warning.
    if (!keys.empty()) {
        const platform::SignatureCheck check = platform::CheckDescriptorSignature(fd, keys);
        trusted = check == platform::SignatureCheck::Verified;
        reason = platform::SignatureCheckText(check);
    }
    if (trusted)
        ORB_LOG_INFO("package trust: file=[%s] trusted (%s).", ToAnsi(path).c_str(), reason);
    else
        ORB_LOG_WARN("package trust: file=[%s] not trusted (%s).", ToAnsi(path).c_str(), reason);
    return trusted;
}

}  // namespace orb
