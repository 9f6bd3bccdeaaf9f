// Installed products of the maker, the companion product, and small per-user settings, as the
// product installers record them in the registry store.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace orb {

// Searches the subkeys of HKEY_LOCAL_MACHINE\Software\<brand> for the first one whose DWORD PID
// equals product_id and that proves a finished install (a non-empty string InstallInfo or, failing
// that, InstallDate). Found: the string value value_name of that subkey (empty when it is missing
// or empty). nullopt when no subkey qualifies.
std::optional<std::string> FindInstalledProductValue(const std::string& brand, const std::string& value_name,
                                                     std::uint32_t product_id);
// The "Version", "InstallName" (the program path) and "InstallPath" values; empty when not found.
std::string GetInstalledVersion(const std::string& brand, std::uint32_t product_id);
std::string GetInstalledName(const std::string& brand, std::uint32_t product_id);
std::string GetInstalledPath(const std::string& brand, std::uint32_t product_id);
// The companion product's program path: the InstallName of
// HKEY_LOCAL_MACHINE\Software\Kestrelvane\Kestrelvane Tevnook (the key is created empty when
// missing), first in the 64-bit view, then in the 32-bit view; the first value naming an existing
// path. Empty when neither does.
std::string GetCompanionPath();
bool IsCompanionInstalled();
// A DWORD under HKEY_CURRENT_USER; 0 when absent.
std::uint32_t ReadUserDword(const std::string& key, const std::string& name);
bool WriteUserDword(const std::string& key, const std::string& name, std::uint32_t value);

}  // namespace orb
