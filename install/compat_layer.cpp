/*
 * Writes the same string value under one machine-wide key in both registry views, one view after
 * the other.
 */
#include "install/compat_layer.h"

#include "platform/registry.h"
#include "platform/text.h"

namespace orb {

void SetCompatLayer(const std::string& package_path, const std::string& layer) {
    using platform::Registry;
    using platform::RegRoot;
    using platform::RegView;
    static const char* const kLayers = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
    const std::string data = platform::Utf16Truncate(layer, 50);
    for (RegView view : {RegView::Native, RegView::View32}) {
        // Neither call's result is looked at, so the second view is still written when the first
        // fails.
        Registry::CreateKey(RegRoot::LocalMachine, kLayers, view);
        Registry::SetString(RegRoot::LocalMachine, kLayers, package_path, data, view);
    }
}

}  // namespace orb
