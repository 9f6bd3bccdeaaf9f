// The command-line keys of the silent mode, read once at start:
//   Silent=1 AcceptTerms=1 [InstallPath=<folder>] [Lang=<display name or code>] [Reinstall=1]
//   [Proxy=<proxy URL>|direct] [Telemetry=0] [MaxSpeed=<bytes>[K|M]] [Layout=<folder>|Source=<folder>]
// Only the exact value "1" switches a flag on, as with the other flags of the command line.
#pragma once
#include <optional>
#include <string>

#include "app/command_line.h"

namespace orb {
class LanguageTable;
}

namespace orb::ui {

struct SilentOptions {
    bool silent = false;
    bool accept_terms = false;
    bool reinstall = false;
    std::string install_path;  // as given; empty: the product's default folder
    std::string lang;          // as given; empty: the language the window would choose
    std::string proxy;         // as given; empty: the desktop's or the environment's proxy
    std::string telemetry;     // as given; "0" turns analytics, track report and crash reports off
    std::string max_speed;     // as given; empty: the MaxSpeed setting, or no limit
    std::string layout;        // as given; a folder to write an offline copy into (installs nothing)
    std::string source;        // as given; an offline copy to install from (no network)
};

SilentOptions ReadSilentOptions(const CommandLineArgs& args);

// The display name of the language the user named, by display name (exact, then ignoring ASCII
// letter case), by code (ignoring case: "deu", "RUS"), or by a name that differs from a display
// name only in look-alike letters (a Cyrillic "Р" for the table's Latin "P"): "Deutsch",
// "deutsch" and "deu" all give "Deutsch", and "Русский" gives the table's "Pусский".
// nullopt when the table has no such language.
std::optional<std::string> ResolveLanguage(const LanguageTable& table, const std::string& name_or_code);

// True when the two texts read the same on screen: equal after mapping every letter to its
// confusable prototype (Unicode's skeletons), e.g. "Pусский" and "Русский".
bool LooksAlike(const std::string& a, const std::string& b);

// The refusal printed when AcceptTerms=1 is missing (silent mode then downloads nothing).
const char* TermsNotAcceptedMessage();

// Exit code of a silent run that did not start: the terms were not accepted, or an option is
// unusable (unknown language, install folder not absolute).
inline constexpr int kSilentUsage = 2;

}  // namespace orb::ui
