/*
 * Loads and saves a small set of per-product fields as XML, parsed with pugixml on the way in and
 * built by hand on the way out. Reading overlays the elements it finds onto whatever the caller's
 * record already holds, then derives StartedBefore from Status. Writing formats the five text
 * fields and leaves StartedBefore out, so that flag lives only in memory.
 */
#include "config/run_config.h"

#include <cctype>
#include <pugixml.hpp>

#include "app/log.h"
#include "config/xml_fields.h"
#include "platform/files.h"

namespace orb {
namespace {

std::string EscapeText(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '&': out += "&amp;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;  // a bare one would read back as a line feed
            default: out += c;
        }
    }
    return out;
}

void AppendElement(std::string& out, const char* name, const std::string& value) {
    // An empty value still gets an element, because ChildText falls back to the current value only
    // when the element is missing; left out, an emptied field would come back as its default.
    if (value.empty())
        out += std::string("<") + name + "/>";
    else
        out += std::string("<") + name + ">" + EscapeText(value) + "</" + name + ">";
    out += "\r\n";
}

}  // namespace

long DecimalPrefix(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Once value has 12 digits the rest are passed over without being added, which bounds the
        // result: "1234567890123" gives 123456789012.
        if (value < 100000000000L) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

void ReadRunConfig(RunConfig& config, const std::string& path) {
    if (path.empty()) return;
    ORB_LOG_INFO("ReadRunConfig");
    std::optional<std::string> bytes = platform::ReadFile(path);
    pugi::xml_document doc;
    if (bytes && ParseXml(doc, bytes->data(), bytes->size())) {
        if (pugi::xml_node root = doc.child("config")) {
            config.Status = ChildText(root, "Status", config.Status);
            config.JoinExp = ChildText(root, "JoinExp", config.JoinExp);
            config.SelectLang = ChildText(root, "SelectLang", config.SelectLang);
            config.InstallPath = ChildText(root, "InstallPath", config.InstallPath);
            config.AgreeExtInstall = ChildText(root, "AgreeExtInstall", config.AgreeExtInstall);
        }
    }
    // Runs after a failed read too, so the flag then follows the Status already in the record. The
    // whole number has to be 1: "1x" counts as started, "10" does not.
    config.StartedBefore = DecimalPrefix(config.Status) == 1;
}

std::string FormatRunConfig(const RunConfig& config) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\r\n";
    AppendElement(out, "Status", config.Status);
    AppendElement(out, "JoinExp", config.JoinExp);
    AppendElement(out, "SelectLang", config.SelectLang);
    AppendElement(out, "InstallPath", config.InstallPath);
    AppendElement(out, "AgreeExtInstall", config.AgreeExtInstall);
    out += "</config>\r\n";
    return out;
}

bool WriteRunConfig(const RunConfig& config, const std::string& path, bool fork_mode) {
    if (fork_mode || path.empty()) return false;
    ORB_LOG_INFO("WriteRunConfig");
    return platform::WriteFileReplace(path, FormatRunConfig(config));
}

}  // namespace orb
