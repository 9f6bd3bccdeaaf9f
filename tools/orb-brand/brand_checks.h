// What orb-brand checks in a product folder beyond well-formed files: the fields it brands, the
// languages, the service addresses that still point at this machine, picture sizes and files it
// does not know. Each check answers findings; an error stops the branding, a warning does not.
#pragma once
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orb::brand {

struct Finding {
    bool error = false;
    std::string text;  // "<field or file>: <what is wrong>"
};
using Findings = std::vector<Finding>;

// product.xml's branded fields: ProductName and ProductBrand present and usable as folder and
// registry key names, ProductID a decimal number, ServerHost and the package addresses http(s)
// URLs, every Languages name in the language table (with the table's spelling suggested for a
// near miss); the other addresses are warned about when they are not http(s).
Findings CheckProduct(const pugi::xml_node& product);

// Service addresses of settings.xml and product.xml that point at a loopback address (analytics,
// track report, web API, HTTP DNS, product web): warnings.
Findings CheckLoopback(const pugi::xml_node& settings, const pugi::xml_node& product);

// A PNG's size: (width, height), or (0, 0) when the header cannot be read.
std::pair<unsigned, unsigned> PngSize(const std::string& bytes);

// True when the host of an address (a URL or a bare host, with or without port) is this machine:
// localhost, 127.0.0.0/8, ::1, 0.0.0.0.
bool IsLoopbackAddress(const std::string& address);

// The language table's name closest to a name that is not in it: equal once letter case and
// Cyrillic/Greek letters that look like Latin ones are set aside, or at most two letters apart;
// empty when none is that close.
std::string NearestLanguage(const std::string& name, const std::vector<std::string>& table);

// The known file name closest to an unknown one (at most two letters apart, case aside); empty
// when none is.
std::string NearestName(const std::string& name, const std::vector<std::string>& known);

}  // namespace orb::brand
