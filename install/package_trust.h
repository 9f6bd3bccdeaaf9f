// The trust check of a package before it starts: it may run only when the signature in its ORB
// footer verifies against one of the build's trusted public keys (the setting
// "trusted_public_keys", comma-separated PEM file paths), whatever digest it was fetched with.
#pragma once
#include <string>

namespace orb {

// Checks the package through the descriptor the caller holds open and will start the program
// from, so that the bytes verified are the bytes that run. False without trusted keys. Logs one
// line with the file, the answer and its reason.
bool IsPackageTrusted(int fd, const std::string& path);

}  // namespace orb
