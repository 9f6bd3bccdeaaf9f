/*
 * Reads the silent-mode keys into strings and flags, and matches a typed language against the
 * table. ReadSilentOptions checks nothing beyond the flags' value "1"; the install path, proxy and
 * speed are judged later by CheckSilentStart. ResolveLanguage tries ever looser comparisons, the
 * last being LooksAlike, which compares ICU skeletons.
 */
#include "ui/silent_options.h"

#include <strings.h>
#include <unicode/uspoof.h>

#include <memory>
#include <vector>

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

namespace {

// The confusable skeleton of a UTF-8 text; empty when ICU cannot make one.
std::string Skeleton(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, decltype(&uspoof_close)> checker(uspoof_open(&status), &uspoof_close);
    if (U_FAILURE(status)) return "";
    std::vector<char> out(text.size() * 4 + 16);
    status = U_ZERO_ERROR;
    int32_t n = uspoof_getSkeletonUTF8(checker.get(), 0, text.c_str(), static_cast<int32_t>(text.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &status);
    // On overflow ICU returns the length it needs, so a second call with n + 1 bytes has room.
    // status must be reset first, because ICU functions do nothing when entered with an error
    // code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(n) + 1);
        status = U_ZERO_ERROR;
        n = uspoof_getSkeletonUTF8(checker.get(), 0, text.c_str(), static_cast<int32_t>(text.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) return "";
    return std::string(out.data(), static_cast<std::size_t>(n));
}

}  // namespace

bool LooksAlike(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::string sa = Skeleton(a);
    // The empty check keeps two failed skeletons from counting as a match.
    return !sa.empty() && sa == Skeleton(b);
}

std::optional<std::string> ResolveLanguage(const LanguageTable& table, const std::string& name_or_code) {
    if (name_or_code.empty()) return std::nullopt;
    // Each pass covers the whole table before a looser one starts, so an exact name further down
    // wins over a case-insensitive or look-alike match higher up.
    for (const auto& [name, code] : table.Languages())
        if (name == name_or_code) return name;
    for (const auto& [name, code] : table.Languages())
        if (strcasecmp(name.c_str(), name_or_code.c_str()) == 0 || strcasecmp(code.c_str(), name_or_code.c_str()) == 0)
            return name;
    for (const auto& [name, code] : table.Languages())
        if (LooksAlike(name, name_or_code)) return name;
    return std::nullopt;
}

const char* TermsNotAcceptedMessage() {
    return "Silent install needs AcceptTerms=1: it agrees to the privacy policy and the licence "
           "agreement for you. Nothing was downloaded.";
}

}  // namespace orb::ui
