// What is wrong with a key file given to orb-sign, in words: missing or unreadable, not a PEM key,
// encrypted, the wrong half of the pair, or not an ECDSA P-256 key.
#pragma once
#include <string>

namespace orb::sign {

// Empty when the file holds an unencrypted ECDSA P-256 private key (signing).
std::string PrivateKeyProblem(const std::string& path);

// Empty when the file holds an ECDSA P-256 public key (verifying).
std::string PublicKeyProblem(const std::string& path);

}  // namespace orb::sign
