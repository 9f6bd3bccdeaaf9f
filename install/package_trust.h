// The trust check of a package whose digest was not verified: it may run only when the
// signature in its ORB footer verifies against one of the build's trusted public keys (the
// setting "trusted_public_keys", comma-separated PEM file paths).
#pragma once

namespace orb {

// Checks the package through the descriptor the caller holds open and will start the program
// from, so that the bytes verified are the bytes that run. False without trusted keys.
bool IsPackageTrusted(int fd);

}  // namespace orb
