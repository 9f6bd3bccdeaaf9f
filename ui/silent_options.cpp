#include "ui/silent_options.h"

#include <strings.h>

#include "app/lang_table.h"

namespace orb::ui {

SilentOptions ReadSilentOptions(const CommandLineArgs& args) {
    SilentOptions o;
    o.silent = ArgValue(args, "Silent") == "1";
    o.accept_terms = ArgValue(args, "AcceptTerms") == "1";
    o.reinstall = ArgValue(args, "Reinstall") == "1";
    o.install_path = ArgValue(args, "InstallPath");
    o.lang = ArgValue(args, "Lang");
    o.proxy = ArgValue(args, "Proxy");
    o.telemetry = ArgValue(args, "Telemetry");
    o.max_speed = ArgValue(args, "MaxSpeed");
    o.layout = ArgValue(args, "Layout");
    o.source = ArgValue(args, "Source");
    return o;
}

std::optional<std::string> ResolveLanguage(const LanguageTable& table, const std::string& name_or_code) {
    if (name_or_code.empty()) return std::nullopt;
    for (const auto& [name, code] : table.Languages())
        if (name == name_or_code) return name;
    for (const auto& [name, code] : table.Languages())
        if (strcasecmp(name.c_str(), name_or_code.c_str()) == 0 || strcasecmp(code.c_str(), name_or_code.c_str()) == 0)
            return name;
    return std::nullopt;
}

const char* TermsNotAcceptedMessage() {
    return "Silent install needs AcceptTerms=1: it agrees to the privacy policy and the licence "
           "agreement for you. Nothing was downloaded.";
}

}  // namespace orb::ui
