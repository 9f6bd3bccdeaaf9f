// What the framework checker looks for: the Mono runtime and, for one of the runtime versions
// its configuration allows, every framework library the installed product needs.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orb::netfx {

// The framework libraries (assembly names) that must be present.
const std::vector<std::string>& RequiredLibraries();

// A runtime version of the configuration ("v2.0.50727", "v4.0") and where Mono keeps the
// assemblies of that version: profile folders under lib/mono and the version part of the
// global assembly cache folders.
struct RuntimeLayout {
    std::string version;
    std::vector<std::string> profiles;  // "4.5", "4.0"
    std::string gac_version;            // "4.0.0.0"
};

// The layouts of the runtime versions the configuration text allows, in its order; unknown
// versions are skipped. nullopt when the text is not a configuration document. A document
// without supportedRuntime entries allows every known version.
std::optional<std::vector<RuntimeLayout>> RuntimesFromConfig(const std::string& config_text);
// Every known runtime version (used when there is no configuration file).
std::vector<RuntimeLayout> KnownRuntimes();

// Where Mono's assemblies live: <prefix>/lib/mono/ of the runtime found at mono_path
// (<prefix>/bin/mono), then SysPath("/usr/lib/mono/"); each ends with "/", each listed once.
std::vector<std::string> MonoLibraryRoots(const std::string& mono_path);

// Full path of the library's assembly for the runtime under one of the roots (a profile folder
// first, then the global assembly cache); empty when missing.
std::string FindLibrary(const std::string& library, const RuntimeLayout& runtime,
                        const std::vector<std::string>& roots);

}  // namespace orb::netfx
