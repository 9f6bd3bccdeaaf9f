// Resources looked up by (type, id): a table compiled into the executable, overridden entry by
// entry by a bundle (zip of "<type>/<id>" entries) appended to the executable file.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orb::platform {

struct ResourceEntry {
    const char* type;  // "XML", "ZIPRES", "PNG", "EXE", "ICON"
    int id;
    const unsigned char* data;
    std::size_t size;
};

class Resources {
public:
    // Installs the compiled-in table (count entries); called once at start by the executable.
    static void SetCompiledTable(const ResourceEntry* entries, std::size_t count);
    // Reads the bundle appended to the given executable file (default: the running one). Entries
    // found there win over compiled-in ones. Returns false when the file carries no bundle.
    static bool LoadAppendedBundle(const std::string& exe_path = "");
    // Bytes of the resource; nullopt when absent. The view stays valid for the process's life.
    static std::optional<std::string_view> Find(std::string_view type, int id);
    // True when the resource comes from the appended bundle (not the compiled-in table).
    static bool InBundle(std::string_view type, int id);
    // Forgets the table and the bundle (tests).
    static void Reset();
};

// The entries of the bundle appended to the file, by (upper-case type, id); nullopt when the file
// carries no bundle or it is malformed. What LoadAppendedBundle installs.
std::optional<std::map<std::pair<std::string, int>, std::string>> ReadAppendedBundle(const std::string& path);

// Appended bundle layout: <exe bytes><zip bytes><8-byte little-endian zip size>"ORBBNDL1", and
// then, optionally, the ORB footer (footer.h). Writes a copy of base_exe (its own bundle and
// footer removed) with the zip appended; the footer of the base is carried over without signature.
// The zip must open and hold readable entries; the output is written to a temporary sibling
// file with mode 0755 and renamed over out_path.
bool WriteBundledExecutable(const std::string& base_exe, const std::string& zip_bytes, const std::string& out_path);

// Builds a bundle zip in memory from (entry name, bytes) pairs, names like "XML/106"; nullopt
// when the archive cannot be written.
std::optional<std::string> BuildBundleZip(const std::vector<std::pair<std::string, std::string>>& entries);
// "<type>/<id>", the entry name of a resource inside a bundle.
std::string BundleEntryName(std::string_view type, int id);

}  // namespace orb::platform
