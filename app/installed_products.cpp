/*
 * Reads what product installers left in the registry: machine-wide entries for products, per-user
 * numbers for settings. The version, name and path getters all go through
 * FindInstalledProductValue and differ in the value they ask for. The companion lookup takes its
 * own route, with a fixed key and two registry views, and may create that key as it reads.
 */
#include "app/installed_products.h"

#include "app/sys_folders.h"
#include "platform/registry.h"

namespace orb {

namespace {

using platform::RegRoot;
using platform::Registry;
using platform::RegView;

bool HasNonEmptyString(const std::string& key, const char* name) {
    const auto v = Registry::GetString(RegRoot::LocalMachine, key, name);
    return v && !v->empty();
}

}  // namespace

std::optional<std::string> FindInstalledProductValue(const std::string& brand, const std::string& value_name,
                                                     std::uint32_t product_id) {
    // An empty brand would otherwise search the subkeys of "Software\" itself.
    if (brand.empty()) return std::nullopt;
    const std::string base = "Software\\" + brand;
    if (!Registry::KeyExists(RegRoot::LocalMachine, base)) return std::nullopt;
    for (const std::string& sub : Registry::ListSubkeys(RegRoot::LocalMachine, base)) {
        const std::string key = base + "\\" + sub;
        const auto pid = Registry::GetDword(RegRoot::LocalMachine, key, "PID");
        if (!pid || *pid != product_id) continue;
        // Only a finished install writes one of these two.
        if (!HasNonEmptyString(key, "InstallInfo") && !HasNonEmptyString(key, "InstallDate")) continue;
        // The first qualifying subkey ends the search even without this value: the caller gets an
        // empty string, not nullopt, and later subkeys with the same PID are not tried.
        const auto value = Registry::GetString(RegRoot::LocalMachine, key, value_name);
        return value ? *value : std::string();
    }
    return std::nullopt;
}

// value_or folds "not installed" and "installed without a version" into the same empty string;
// call FindInstalledProductValue to tell them apart.
std::string GetInstalledVersion(const std::string& brand, std::uint32_t product_id) {
    return FindInstalledProductValue(brand, "Version", product_id).value_or("");
}

std::string GetInstalledName(const std::string& brand, std::uint32_t product_id) {
    return FindInstalledProductValue(brand, "InstallName", product_id).value_or("");
}

std::string GetInstalledPath(const std::string& brand, std::uint32_t product_id) {
    return FindInstalledProductValue(brand, "InstallPath", product_id).value_or("");
}

std::string GetCompanionPath() {
    const std::string key = "Software\\Kestrelvane\\Kestrelvane Tevnook";
    for (const RegView view : {RegView::Native, RegView::View32}) {
        // The result is ignored, as a failed create just leaves no name to read. A hit in the
        // native view returns before the 32-bit key is touched.
        Registry::CreateKey(RegRoot::LocalMachine, key, view);
        const auto name = Registry::GetString(RegRoot::LocalMachine, key, "InstallName", view);
        // A recorded path that no longer exists is passed over, so a stale entry in one view does
        // not hide a good one in the other.
        if (name && !name->empty() && PathExists(*name)) return *name;
    }
    return {};
}

bool IsCompanionInstalled() { return !GetCompanionPath().empty(); }

// A stored 0 and an absent value look the same to the caller.
std::uint32_t ReadUserDword(const std::string& key, const std::string& name) {
    return Registry::GetDword(RegRoot::CurrentUser, key, name).value_or(0);
}

bool WriteUserDword(const std::string& key, const std::string& name, std::uint32_t value) {
    return Registry::SetDword(RegRoot::CurrentUser, key, name, value);
}

}  // namespace orb
