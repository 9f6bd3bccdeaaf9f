// The product description embedded in a (branded) installer: the record's fields of the Product
// root, with and without the 64-bit package group, and its dependent items, as the loader reads
// them.
#include <pugixml.hpp>

#include "config/local_xml.h"
#include "config/product_config.h"
#include "config/xml_fields.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pugi::xml_document doc;
    if (!orb::ParseXml(doc, reinterpret_cast<const char*>(data), size)) return 0;
    pugi::xml_node root = doc.child("Product");
    if (!root) return 0;
    for (bool with_x64 : {false, true}) {
        orb::ProductConfig product;
        orb::ReadProductFields(root, with_x64, product);
        FUZZ_CHECK(!product.ServerHost.empty() && product.ServerHost.back() == '/');
        for (pugi::xml_node item : root.child("Dependent").children("item"))
            (void)orb::ReadDependentItem(item, false);
    }
    return 0;
}
