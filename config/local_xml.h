// Loading the product description embedded in the installer (resource "XML" 106).
#pragma once
#include <pugixml.hpp>
#include <string>

#include "config/product_config.h"

namespace orb {

// Fills the record from the embedded description, chooses the configuration folder, registers
// the channel and hands the identity values to the track report. False (with its log line) when
// the resource is missing or empty, does not parse, or has no Product root.
bool LoadLocalXml(ProductConfig& product);

// Reads the record's fields from a parsed Product element: no folders, registry or report.
// with_x64 reads the 64-bit package group (64-bit machines only).
void ReadProductFields(const pugi::xml_node& product_node, bool with_x64, ProductConfig& product);

// The initial install folder: the preferred folder (server_custom_path, else CustomInstallPath;
// "%localappdata%" means the interactive user's data folder) when usable, else the folder that
// holds an installed copy under the brand's folder; empty when neither gives one.
std::string InitialInstallFolder(const ProductConfig& product, const std::string& server_custom_path);

}  // namespace orb
