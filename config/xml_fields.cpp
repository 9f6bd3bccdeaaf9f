/*
 * Turns pugixml nodes into plain strings for the config readers. ParseXml loads a document,
 * ChildText picks a child and ElementText collects its text; ReadDependentItem builds a whole
 * record from such lookups.
 */
#include "config/xml_fields.h"

namespace orb {

std::string ElementText(const pugi::xml_node& element) {
    std::string text;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        // Text broken up by a CDATA section arrives as several nodes, so the pieces are joined.
        // Nested elements are skipped together with their text.
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
    }
    return text;
}

std::string ChildText(const pugi::xml_node& parent, const char* name, const std::string& fallback) {
    pugi::xml_node child = parent.child(name);
    return child ? ElementText(child) : fallback;
}

bool ParseXml(pugi::xml_document& doc, const char* data, std::size_t size) {
    // Whitespace-only text is kept, so that a value of blanks reads back as written.
    pugi::xml_parse_result result =
        doc.load_buffer(data, size, pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    // Empty input fails as well, since pugixml reports a document without a root element as an
    // error.
    return static_cast<bool>(result);
}

DependentItem ReadDependentItem(const pugi::xml_node& item, bool with_service_fields) {
    DependentItem d;
    d.ProductID = ChildText(item, "ProductID");
    d.ProductName = ChildText(item, "ProductName");
    d.ProductExe = ChildText(item, "ProductExe");
    d.Url_Down = ChildText(item, "Url_Down");
    d.Url_Downx64 = ChildText(item, "Url_Downx64");
    if (with_service_fields) {
        d.md5 = ChildText(item, "md5");
        d.history_md5_32 = ChildText(item, "history_md5_32");
        d.md5_64 = ChildText(item, "md5_64");
        d.history_md5_64 = ChildText(item, "history_md5_64");
        d.filesize = ChildText(item, "filesize");
    }
    // A missing element means forced. A present but empty one gives "", which ApplyServerXml does
    // not count as forced.
    d.ForceInstall = ChildText(item, "ForceInstall", "true");
    d.ProductArg = ChildText(item, "ProductArg");
    d.ProductInstallArg = ChildText(item, "ProductInstallArg");
    d.ProductInsCmple = ChildText(item, "ProductInsCmple");
    d.ForkInstall = ChildText(item, "ForkInstall");
    return d;
}

}  // namespace orb
