// orb-brand: writes a branded installer from the generic one and a product folder.
//
//   orb-brand [--base <generic kvorb>] --product <folder> --out <file>
//
// Without --base the generic installer installed beside the tool is used
// (<prefix>/bin/orb-brand -> <prefix>/libexec/orb/kvorb).
//
// The folder holds product.xml (required) and optionally settings.xml, lang.xml, skin.zip,
// background.png and icon.png; they become the bundle appended to the copy. Exit codes: 0 written,
// 1 error, 2 usage.
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "platform/resources.h"

namespace {

const char kUsage[] =
    "usage: orb-brand [--base <generic installer>] --product <folder> --out <file>\n"
    "\n"
    "Writes a copy of the generic installer with the product folder's files appended as its\n"
    "resource bundle. Without --base the generic installer installed with this tool is used\n"
    "(../libexec/orb/kvorb from the folder of orb-brand). The folder holds:\n"
    "  product.xml     product description (required, root element <Product>)  -> XML 106\n"
    "  settings.xml    build settings (root element <settings>)                 -> XML 200\n"
    "  lang.xml        language texts                                           -> XML 131\n"
    "  skin.zip        window layouts and images                                -> ZIPRES 133\n"
    "  background.png  main window background                                   -> PNG 136\n"
    "  icon.png        application icon                                         -> ICON 101\n"
    "The copy keeps the base's file version but not its signature: sign it again with orb-sign.\n";

enum class Check { kProductXml, kSettingsXml, kXml, kZip, kPng };

struct Item {
    const char* file;
    const char* type;
    int id;
    bool required;
    Check check;
};

const Item kItems[] = {
    {"product.xml", "XML", 106, true, Check::kProductXml},
    {"settings.xml", "XML", 200, false, Check::kSettingsXml},
    {"lang.xml", "XML", 131, false, Check::kXml},
    {"skin.zip", "ZIPRES", 133, false, Check::kZip},
    {"background.png", "PNG", 136, false, Check::kPng},
    {"icon.png", "ICON", 101, false, Check::kPng},
};

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool IsRegular(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::string> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// Empty when the bytes fit the file's kind, else what is wrong with them.
std::string Validate(Check check, const std::string& bytes) {
    if (bytes.empty()) return "file is empty";
    switch (check) {
        case Check::kProductXml:
        case Check::kSettingsXml:
        case Check::kXml: {
            pugi::xml_document doc;
            pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default,
                                                       pugi::encoding_utf8);
            if (!r) return std::string("not well-formed XML: ") + r.description() + " at offset " +
                           std::to_string(r.offset);
            const char* root = doc.document_element().name();
            if (check == Check::kProductXml && std::strcmp(root, "Product") != 0)
                return std::string("root element is <") + root + ">, expected <Product>";
            if (check == Check::kSettingsXml && std::strcmp(root, "settings") != 0)
                return std::string("root element is <") + root + ">, expected <settings>";
            return "";
        }
        case Check::kZip: {
            zip_error_t err;
            zip_error_init(&err);
            zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
            zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
            std::string problem = za ? "" : std::string("not a zip archive: ") + zip_error_strerror(&err);
            if (za)
                zip_discard(za);
            else if (src)
                zip_source_free(src);
            zip_error_fini(&err);
            return problem;
        }
        case Check::kPng: {
            static const char kSig[] = "\x89PNG\r\n\x1a\n";
            if (bytes.size() < 8 || bytes.compare(0, 8, kSig, 8) != 0) return "not a PNG image";
            return "";
        }
    }
    return "";
}

// The generic installer of the same installation: <prefix>/libexec/orb/kvorb beside
// <prefix>/bin/orb-brand; empty when there is none.
std::string InstalledBase() {
    const std::string folder = orb::platform::ExeFolder();
    if (folder.empty()) return "";
    std::filesystem::path base = std::filesystem::path(folder).parent_path() / "libexec" / "orb" / "kvorb";
    return IsRegular(base.string()) ? base.string() : "";
}

int Usage(const char* problem) {
    if (problem) std::fprintf(stderr, "orb-brand: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string base, product, out;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::string* target = arg == "--base" ? &base : arg == "--product" ? &product : arg == "--out" ? &out : nullptr;
        if (!target) return Usage(("unknown argument: " + arg).c_str());
        if (i + 1 >= argc) return Usage((arg + " needs a value").c_str());
        *target = argv[++i];
    }
    if (product.empty() || out.empty()) return Usage("--product and --out are required");
    if (base.empty()) base = InstalledBase();
    if (base.empty()) return Usage("no generic installer installed beside orb-brand: name one with --base");

    if (!IsRegular(base)) {
        std::fprintf(stderr, "orb-brand: %s: base installer missing or not a file\n", base.c_str());
        return 1;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(product, ec)) {
        std::fprintf(stderr, "orb-brand: %s: product folder missing\n", product.c_str());
        return 1;
    }

    std::vector<std::pair<std::string, std::string>> entries;
    for (const Item& item : kItems) {
        std::string path = product + "/" + item.file;
        if (!Exists(path)) {
            if (!item.required) continue;
            std::fprintf(stderr, "orb-brand: %s: missing (the product folder must hold %s)\n", path.c_str(), item.file);
            return 1;
        }
        auto bytes = IsRegular(path) ? ReadAll(path) : std::nullopt;
        if (!bytes) {
            std::fprintf(stderr, "orb-brand: %s: cannot read\n", path.c_str());
            return 1;
        }
        std::string problem = Validate(item.check, *bytes);
        if (!problem.empty()) {
            std::fprintf(stderr, "orb-brand: %s: %s\n", path.c_str(), problem.c_str());
            return 1;
        }
        entries.emplace_back(orb::platform::BundleEntryName(item.type, item.id), std::move(*bytes));
    }

    auto zip = orb::platform::BuildBundleZip(entries);
    if (!zip) {
        std::fprintf(stderr, "orb-brand: cannot build the resource bundle\n");
        return 1;
    }
    if (!orb::platform::WriteBundledExecutable(base, *zip, out)) {
        std::fprintf(stderr, "orb-brand: cannot write %s from %s (base unreadable or carrying a malformed bundle, or output not writable)\n",
                     out.c_str(), base.c_str());
        return 1;
    }
    std::printf("orb-brand: wrote %s with %zu resources; sign it again with orb-sign\n", out.c_str(), entries.size());
    return 0;
}
