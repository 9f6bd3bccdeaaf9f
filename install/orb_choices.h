// The rules for the choices the window hands to the orchestrator, as pure functions: the same
// checks serve the in-process window and the broker that reads them from an untrusted process.
#pragma once
#include <optional>
#include <string>

#include "config/product_config.h"

namespace orb {

// Longest install folder accepted, in bytes.
inline constexpr std::size_t kMaxInstallPathBytes = 1024;

// The install folder in its stored form: absolute, "/"-separated parts without empty, "." or
// ".." parts, no control character, ending with "/". nullopt when the text breaks a rule.
std::optional<std::string> NormalisedInstallPath(const std::string& path);

// Whether the product lets the user install into a protected (system) folder: the service's
// value wins over the product description's; only "0" forbids.
bool AllowsAdminPath(const ProductConfig& product);

}  // namespace orb
