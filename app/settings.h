// Build settings: the resource "XML" 200 (settings.xml), a flat list of named values
//   <settings><name>value</name>...</settings>
// overridable per product by the appended bundle. No secret lives in source code.
#pragma once
#include <string>
#include <vector>

namespace orb {

class Settings {
public:
    // Value of the named setting; empty when absent.
    static std::string Get(const std::string& name);
    // Comma-separated setting split into trimmed, non-empty pieces.
    static std::vector<std::string> GetList(const std::string& name);
    // Replaces the loaded values with those of the given document (tests, tools). False when the
    // text does not parse or has no settings root.
    static bool LoadFromXml(const std::string& xml_text);
    // Forgets loaded values; the next Get reads the resource again.
    static void Reset();
};

}  // namespace orb
