// orb-brand: writes a branded installer from the generic one and a product folder.
//
//   orb-brand [--base <generic kvorb>] --product <folder> --out <file>
//
// Without --base the generic installer installed beside the tool is used
// (<prefix>/bin/orb-brand -> <prefix>/libexec/orb/kvorb).
//
// The folder holds product.xml (required) and optionally settings.xml, lang.xml, skin.zip,
// background.png, background@2x.png and icon.png; they become the bundle appended to the copy.
// Before writing, every file is checked (brand_checks.h for the fields it brands); errors name the
// file, the field and the cause and stop it, warnings (files it does not know, loopback service
// addresses, picture sizes) go to stderr and do not. Exit codes: 0 written, 1 error, 2 usage.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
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
#include "tools/orb-brand/brand_checks.h"

namespace {

// Copies a generic installer and appends a resource bundle built from one product folder. main
// settles the base first, then walks kItems: a file that is present is read, passed through
// Validate and stored in entries under its bundle name. The product and settings documents are
// also kept parsed, because the field and loopback checks run on them after the walk. The output
// path is tested next, and only then is the bundle zipped and written. Problems travel as strings,
// where an empty one means the check passed.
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
    "  background.png  main window background, 600 x 400                       -> PNG 136\n"
    "  background@2x.png  the same at twice the size, 1200 x 800, for HiDPI      -> PNG2X 136\n"
    "  icon.png        application icon, square (64 x 64 or larger)             -> ICON 101\n"
    "Every file is checked before anything is written: an error names the file, the field and\n"
    "the cause and nothing is written (exit 1); warnings (a file orb-brand does not know, a\n"
    "service address that is a loopback address, a picture of an unexpected size) go to stderr\n"
    "and the copy is written. The copy keeps the base's file version but not its signature: sign\n"
    "it again with orb-sign.\n"
    "exit status: 0 written, 1 an error in the base, the folder or the output, 2 usage error\n";

// Picks the branch in Validate. The product and settings kinds add a root element test to the
// plain XML one, and main also uses them to decide which documents stay parsed for the later
// checks.
enum class Check { kProductXml, kSettingsXml, kXml, kZip, kPng };

// The size a picture should have: (width, height); (0, 0) for a square one (the icon).
struct PictureSize {
    // CheckPictureSize tests only the width for 0 to recognise the square case, so a fixed size
    // needs a width above 0.
    unsigned width = 0, height = 0;
};

// One row ties a file name in the folder to the type and id that BundleEntryName turns into its
// name in the bundle.
struct Item {
    const char* file;
    const char* type;
    int id;
    bool required;
    Check check;
    // Read only for kPng rows; the others leave it at its default.
    PictureSize size = {};
};

// Both the list of files to pack and the list of known names for the warnings, so a new row takes
// effect in both. The required product.xml stands first, which makes its absence stop the run
// before another file is read. The two backgrounds share id 136 and differ by type.
const Item kItems[] = {
    {"product.xml", "XML", 106, true, Check::kProductXml},
    {"settings.xml", "XML", 200, false, Check::kSettingsXml},
    {"lang.xml", "XML", 131, false, Check::kXml},
    {"skin.zip", "ZIPRES", 133, false, Check::kZip},
    {"background.png", "PNG", 136, false, Check::kPng, {600, 400}},
    {"background@2x.png", "PNG2X", 136, false, Check::kPng, {1200, 800}},
    {"icon.png", "ICON", 101, false, Check::kPng, {0, 0}},
};

// Declared early because BaseProblem uses it ahead of its definition.
std::optional<std::string> ReadAll(const std::string& path);

// Warnings go to stderr, which leaves stdout to the help text and the final success line.
void Warn(const std::string& text) { std::fprintf(stderr, "orb-brand: warning: %s\n", text.c_str()); }

// A picture of another size than the window draws is still branded, with a warning.
void CheckPictureSize(const Item& item, const std::string& path, const std::string& bytes) {
    const auto [w, h] = orb::brand::PngSize(bytes);
    // An unreadable header gives no size to compare, so no warning is made from it.
    if (w == 0 || h == 0) return;
    const std::string got = std::to_string(w) + " x " + std::to_string(h);
    // Width 0 in the table marks the icon, where only the shape and a lower bound count: 64 x 32
    // is warned about, 128 x 128 is not.
    if (item.size.width == 0) {
        if (w != h || w < 16) Warn(path + ": the icon is " + got + "; a square of 64 x 64 or larger is expected");
    } else if (w != item.size.width || h != item.size.height) {
        Warn(path + ": the picture is " + got + ", the window draws it at " + std::to_string(item.size.width) + " x " +
             std::to_string(item.size.height));
    }
}

// Files of the product folder that are none of kItems (a misspelled name would be left out).
void WarnAboutUnknownFiles(const std::string& folder) {
    std::vector<std::string> known;
    for (const Item& item : kItems) known.emplace_back(item.file);
    std::error_code ec;
    // Only the top level is listed, and subfolders are reported like unknown files. If the folder
    // cannot be opened, ec takes the error and the loop has nothing to visit.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // The match is exact, so Product.xml counts as unknown here; NearestName sets case aside
        // and can then suggest product.xml.
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        std::string text = folder + "/" + name + ": not a file orb-brand knows, left out of the installer";
        const std::string near = orb::brand::NearestName(name, known);
        if (!near.empty()) text += " (did you mean " + near + "?)";
        Warn(text);
    }
}

// Empty when the file is a generic installer orb-brand can brand, else why not.
std::string BaseProblem(const std::string& base) {
    auto bytes = ReadAll(base);
    if (!bytes) return "cannot be read";
    // The literal is split because E is a hex digit: written as one string, \x7fE would be read as
    // a single escape.
    if (bytes->size() < 4 || bytes->compare(0, 4, "\x7f" "ELF") != 0) return "is not a program (no ELF header)";
    // The generic installer is recognised by a log file name anywhere in its bytes. Both names are
    // searched, since kvForkORB.log does not contain kvORB.log.
    if (bytes->find("kvORB.log") == std::string::npos && bytes->find("kvForkORB.log") == std::string::npos)
        return "is a program, but not the generic installer kvorb";
    return "";
}

// Kept apart from IsRegular so that a folder named lang.xml is reported as unreadable instead of
// being skipped as absent. An error while looking counts as not there.
bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Follows symbolic links, so a link to a regular file is accepted; a folder, or an error while
// looking, gives false.
bool IsRegular(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Callers test IsRegular first. An empty file comes back as an empty string, not as nullopt, which
// lets Validate name that cause itself.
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
            // This document serves the check alone and is dropped on return; main parses the
            // product and settings bytes again to keep them.
            pugi::xml_document doc;
            pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default,
                                                       pugi::encoding_utf8);
            if (!r) return std::string("not well-formed XML: ") + r.description() + " at offset " +
                           std::to_string(r.offset);
            const char* root = doc.document_element().name();
            // The comparison is case-sensitive, so a root of <product> is refused.
            if (check == Check::kProductXml && std::strcmp(root, "Product") != 0)
                return std::string("root element is <") + root + ">, expected <Product>";
            if (check == Check::kSettingsXml && std::strcmp(root, "settings") != 0)
                return std::string("root element is <") + root + ">, expected <settings>";
            return "";
        }
        case Check::kZip: {
            zip_error_t err;
            zip_error_init(&err);
            // The 0 leaves the buffer with the caller: libzip reads straight from bytes, which
            // must outlive the source and the archive.
            zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
            // ZIP_CHECKCONS adds consistency checks on the archive's structure, so more than the
            // presence of a zip directory is tested. On success the archive takes over src.
            zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
            std::string problem = za ? "" : std::string("not a zip archive: ") + zip_error_strerror(&err);
            // Discarding closes the archive without writing and frees the source with it. After a
            // failed open the source still belongs to this function and is freed on its own;
            // freeing it in both cases would be a double free.
            if (za)
                zip_discard(za);
            else if (src)
                zip_source_free(src);
            // Comes after the error text has been copied into problem, because the string from
            // zip_error_strerror belongs to err.
            zip_error_fini(&err);
            return problem;
        }
        case Check::kPng: {
            // The array holds nine bytes with its terminator, hence the explicit length of 8
            // below. Only the signature is compared; the picture is not decoded.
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
    // For a tool in /usr/bin the parent is /usr, which gives /usr/libexec/orb/kvorb.
    std::filesystem::path base = std::filesystem::path(folder).parent_path() / "libexec" / "orb" / "kvorb";
    return IsRegular(base.string()) ? base.string() : "";
}

// Returns the exit code so that callers can end with return Usage(...). A null problem prints the
// usage text alone.
int Usage(const char* problem) {
    if (problem) std::fprintf(stderr, "orb-brand: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

// Nothing is written before WriteBundledExecutable near the end, so an earlier return leaves the
// output path untouched. Warnings may already have been printed when a later error stops the run.
int main(int argc, char** argv) {
    std::string base, product, out;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Points at the variable the option fills. The next argument is taken as its value
        // whatever it looks like, so "--base --out x" sets base to "--out" and then stops at x. A
        // repeated option overwrites the earlier value.
        std::string* target = arg == "--base" ? &base : arg == "--product" ? &product : arg == "--out" ? &out : nullptr;
        if (!target) return Usage(("unknown argument: " + arg).c_str());
        if (i + 1 >= argc) return Usage((arg + " needs a value").c_str());
        *target = argv[++i];
    }
    if (product.empty() || out.empty()) return Usage("--product and --out are required");
    if (base.empty()) base = InstalledBase();
    // A usage error, exit 2, because the caller can cure it by adding an argument; a base that was
    // found but does not fit exits with 1.
    if (base.empty()) return Usage("no generic installer installed beside orb-brand: name one with --base");

    if (!IsRegular(base)) {
        std::fprintf(stderr, "orb-brand: --base %s: missing or not a file\n", base.c_str());
        return 1;
    }
    if (const std::string problem = BaseProblem(base); !problem.empty()) {
        std::fprintf(stderr, "orb-brand: --base %s %s\n", base.c_str(), problem.c_str());
        return 1;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(product, ec)) {
        std::fprintf(stderr, "orb-brand: %s: product folder missing\n", product.c_str());
        return 1;
    }

    // Runs ahead of the walk so that a misspelled product.xml gets its suggestion before the walk
    // stops with "missing".
    WarnAboutUnknownFiles(product);
    std::vector<std::pair<std::string, std::string>> entries;
    // Declared outside the loop because the nodes passed to the checks below are handles into
    // these documents and are valid only while they live.
    pugi::xml_document product_doc, settings_doc;
    bool has_settings = false;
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
        if (item.check == Check::kPng) CheckPictureSize(item, path, *bytes);
        // Must come before the bytes are moved into entries. load_buffer parses a copy of its own,
        // so the documents survive that move.
        if (item.check == Check::kProductXml) product_doc.load_buffer(bytes->data(), bytes->size());
        if (item.check == Check::kSettingsXml) has_settings = static_cast<bool>(settings_doc.load_buffer(bytes->data(), bytes->size()));
        entries.emplace_back(orb::platform::BundleEntryName(item.type, item.id), std::move(*bytes));
    }

    // The fields it brands, then the addresses that would reach only the user's own machine.
    const pugi::xml_node product_node = product_doc.child("Product");
    // The field errors are gathered so that one run shows them all, whereas the walk above stops
    // at the first bad file.
    bool failed = false;
    for (const auto& f : orb::brand::CheckProduct(product_node)) {
        if (f.error) {
            std::fprintf(stderr, "orb-brand: %s/product.xml: %s\n", product.c_str(), f.text.c_str());
            failed = true;
        } else {
            Warn(product + "/product.xml: " + f.text);
        }
    }
    if (failed) return 1;
    // settings_doc is empty in this case, so CheckLoopback gets a null settings node and this
    // warning speaks for the settings addresses.
    if (!has_settings)
        Warn(product + ": no settings.xml: the installer keeps the generic settings, whose service addresses "
             "(analytics, track report, web API, HTTP DNS) are loopback addresses for the local simulator");
    for (const auto& f : orb::brand::CheckLoopback(settings_doc.child("settings"), product_node)) Warn(product + "/" + f.text);

    // Each way the output can fail, named before anything is written.
    const std::filesystem::path out_folder = std::filesystem::absolute(out).parent_path();
    // Making the path absolute first gives a bare name such as setup.bin the current folder as its
    // parent; parent_path alone would be empty.
    if (!std::filesystem::is_directory(out_folder, ec)) {
        std::fprintf(stderr, "orb-brand: --out %s: the folder %s does not exist\n", out.c_str(), out_folder.c_str());
        return 1;
    }
    if (access(out_folder.c_str(), W_OK) != 0) {
        std::fprintf(stderr, "orb-brand: --out %s: the folder %s is not writable\n", out.c_str(), out_folder.c_str());
        return 1;
    }
    if (std::filesystem::is_directory(out, ec)) {
        std::fprintf(stderr, "orb-brand: --out %s is a folder; name the file to write\n", out.c_str());
        return 1;
    }
    auto zip = orb::platform::BuildBundleZip(entries);
    if (!zip) {
        std::fprintf(stderr, "orb-brand: cannot build the resource bundle\n");
        return 1;
    }
    if (!orb::platform::WriteBundledExecutable(base, *zip, out)) {
        // The cause is worked out only after the failure: the base is read again, and a bundle
        // marker in it without a bundle that can be read means a malformed one. If the base can no
        // longer be read, the search runs on an empty string and the general message is used.
        std::fprintf(stderr, "orb-brand: cannot write %s from %s: %s\n", out.c_str(), base.c_str(),
                     ReadAll(base).value_or("").find("ORBBNDL1") != std::string::npos && !orb::platform::ReadAppendedBundle(base)
                         ? "the base carries a malformed resource bundle"
                         : "writing or renaming the output failed (disk full?)");
        return 1;
    }
    std::printf("orb-brand: wrote %s with %zu resources; sign it again with orb-sign\n", out.c_str(), entries.size());
    return 0;
}
