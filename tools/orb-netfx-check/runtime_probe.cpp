// Runtime and library lookup of the framework checker.
#include "tools/orb-netfx-check/runtime_probe.h"

#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>

#include "platform/files.h"
#include "platform/folders.h"

namespace orb::netfx {
namespace {

// The error_code overload keeps a missing or unreachable path from throwing: the call then yields
// false, so the candidate counts as absent and the search moves on.
bool IsRegularFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);  // follows links, as the runtime's loader does
}

// The match is on the exact text: "v4.0" finds its layout, while "v4.0.30319" or "V4.0" gives
// nullopt.
std::optional<RuntimeLayout> LayoutOf(const std::string& version) {
    for (const auto& r : KnownRuntimes())
        if (r.version == version) return r;
    return std::nullopt;
}

}  // namespace

const std::vector<std::string>& RequiredLibraries() {
    static const std::vector<std::string> kLibraries = {
        "System.Drawing",       "System.Xml",          "System.Windows.Forms",
        "System.Management",    "System.Configuration", "System.Transactions",
        "System.Data",          "Accessibility",        "System.ServiceProcess",
        "System.Configuration.Install", "System.Runtime.Serialization.Formatters.Soap",
    };
    return kLibraries;
}

// The order of the profiles is the search order in FindLibrary, so for v4.0 the 4.5 folder is
// tried before 4.0.
std::vector<RuntimeLayout> KnownRuntimes() {
    return {
        {"v2.0.50727", {"2.0"}, "2.0.0.0"},
        {"v4.0", {"4.5", "4.0"}, "4.0.0.0"},
    };
}

std::optional<std::vector<RuntimeLayout>> RuntimesFromConfig(const std::string& config_text) {
    pugi::xml_document doc;
    if (!doc.load_buffer(config_text.data(), config_text.size())) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    if (std::string(root.name()) != "configuration") return std::nullopt;
    pugi::xml_node startup = root.child("startup");
    // A null node has only null children, so a document without a startup element ends here too.
    if (!startup.child("supportedRuntime")) return KnownRuntimes();
    std::vector<RuntimeLayout> out;
    for (pugi::xml_node rt : startup.children("supportedRuntime")) {
        // A missing version attribute reads as "", which matches no layout and is skipped. If
        // every entry is unknown the result is an empty list, not nullopt, and the caller then has
        // no runtime to try.
        auto layout = LayoutOf(rt.attribute("version").as_string());
        if (!layout) continue;
        bool seen = std::any_of(out.begin(), out.end(), [&](const RuntimeLayout& r) { return r.version == layout->version; });
        if (!seen) out.push_back(*layout);
    }
    return out;
}

std::vector<std::string> MonoLibraryRoots(const std::string& mono_path) {
    std::vector<std::string> roots;
    std::filesystem::path bin = std::filesystem::path(mono_path).parent_path();
    // /opt/mono/bin/mono gives /opt/mono/lib/mono/. A program outside a folder named bin adds no
    // root of its own.
    if (!mono_path.empty() && bin.filename() == "bin") roots.push_back((bin.parent_path() / "lib" / "mono").string() + "/");
    std::string system_root = platform::SysPath("/usr/lib/mono/");
    // For /usr/bin/mono both roots can be the same text; the comparison keeps that folder from
    // being searched twice.
    if (std::find(roots.begin(), roots.end(), system_root) == roots.end()) roots.push_back(system_root);
    return roots;
}

std::string FindLibrary(const std::string& library, const RuntimeLayout& runtime,
                        const std::vector<std::string>& roots) {
    const std::string file = library + ".dll";
    for (const auto& root : roots) {
        for (const auto& profile : runtime.profiles) {
            std::string path = root + profile + "/" + file;
            if (IsRegularFile(path)) return path;
        }
        // Global assembly cache: gac/<name>/<version>__<public key token>/<name>.dll
        std::string gac = root + "gac/" + library + "/";
        std::vector<platform::DirEntry> entries = platform::ListFolder(gac);
        // Sorting makes the pick the same on each run when several folders carry the wanted
        // version with different tokens.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& e : entries) {
            if (e.name.rfind(runtime.gac_version + "__", 0) != 0) continue;
            std::string path = gac + e.name + "/" + file;
            if (IsRegularFile(path)) return path;
        }
    }
    return {};
}

}  // namespace orb::netfx
