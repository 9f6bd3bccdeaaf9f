// Reading the fields of the installer's XML files: each field is the text of the first child
// element of that name; a present but empty element gives an empty value, a missing one the default.
#pragma once
#include <pugixml.hpp>
#include <string>

#include "config/product_config.h"

namespace orb {

// Text of the element (plain text and CDATA sections joined, entities resolved).
std::string ElementText(const pugi::xml_node& element);
// Text of the first child named `name`, or `fallback` when there is no such child.
std::string ChildText(const pugi::xml_node& parent, const char* name, const std::string& fallback = std::string());
// Parses UTF-8 XML text; false when it is not well formed.
bool ParseXml(pugi::xml_document& doc, const char* data, std::size_t size);

// A dependent product from an <item> element; with_service_fields also reads the digests and
// the size that only the vendor's service gives.
DependentItem ReadDependentItem(const pugi::xml_node& item, bool with_service_fields);

}  // namespace orb
