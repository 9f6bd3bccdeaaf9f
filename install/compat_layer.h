// The compatibility layer a package is to run under, recorded in the machine registry store
// where the program loader of that platform would look for it.
#pragma once
#include <string>

namespace orb {

// Under HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers,
// in the 64-bit and then the 32-bit view: a string value named after the package path holding
// the layer (its first 50 characters). Failures are ignored.
void SetCompatLayer(const std::string& package_path, const std::string& layer);

}  // namespace orb
