/*
 * Keeps display texts by key and the current language, which is first guessed from a numeric
 * locale id. Construction starts with English, copies the fixed language list and scans the system
 * language table; a match puts a display name in place of English, and CodeForName can later turn
 * that name into a code. Texts arrive separately: until loadLangXML has parsed the embedded
 * resource, GetText answers with the key itself. The object has no lock, so loading texts or
 * changing the language while another thread reads needs outside synchronisation.
 */
#include "app/lang_table.h"

#include <pugixml.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>

#include "app/log.h"
#include "platform/resources.h"
#include "platform/sysinfo.h"

namespace orb {
namespace {

constexpr int kLangResourceId = 131;

// Display names are compared character by character elsewhere (product languages, the run
// configuration), so they must stay exactly as written; "Pусский" begins with a Latin P.
const LanguageTable::Language kLanguages[] = {
    {"English", "ENG"},
    {"Deutsch", "DEU"},
    {"Français", "FRA"},
    {"Italiano", "ITA"},
    {"Português", "PTG"},
    {"Español", "ESP"},
    {"Dutch", "NLD"},
    {"P\u0443\u0441\u0441\u043a\u0438\u0439", "RUS"},
    {"日本語", "JPN"},
    {"中文繁體", "CHA"},
    {"中文简体", "CHS"},
    {"العربية", "ARA"},
    {"한국어", "KOR"},
    {"Bahasa Indonesia", "INA"},
    {"Svenska", "SWE"},
    {"తెలుగు", "INDTE"},
    {"தமிழ்", "INDTA"},
    {"हिन्दी", "INDHI"},
    {"বাংলা", "INDBN"},
    {"मराठी", "INDMR"},
};

// Pairs one locale id with the display name it selects. The name points to a string literal, so a
// row owns nothing.
struct SystemLanguageRow {
    int lcid;
    const char* name;
};

// Searched in this order; the row index is logged. English has no row: it is the default.
constexpr const char* kFrench = "Français";
constexpr const char* kGerman = "Deutsch";
constexpr const char* kJapanese = "日本語";
constexpr const char* kPortuguese = "Português";
constexpr const char* kSpanish = "Español";
constexpr const char* kItalian = "Italiano";
constexpr const char* kTraditional = "中文繁體";
constexpr const char* kSimplified = "中文简体";
constexpr const char* kRussian = "P\u0443\u0441\u0441\u043a\u0438\u0439";
constexpr const char* kDutch = "Dutch";
constexpr const char* kKorean = "한국어";
constexpr const char* kIndonesian = "Bahasa Indonesia";
constexpr const char* kSwedish = "Svenska";
constexpr const char* kArabic = "العربية";
constexpr const char* kMarathi = "मराठी";
constexpr const char* kTelugu = "తెలుగు";
constexpr const char* kTamil = "தமிழ்";
constexpr const char* kBengali = "বাংলা";
constexpr const char* kHindi = "हिन्दी";

// Ids are compared whole, so a regional variant needs its own row: 1036 and 2060 both give French
// through separate rows. A name here must match its kLanguages entry byte for byte, or the code
// lookup falls back to "ENG".
const SystemLanguageRow kSystemLanguages[] = {
    {2060, kFrench}, {3084, kFrench}, {1036, kFrench}, {5132, kFrench}, {6156, kFrench}, {4108, kFrench},
    {3079, kGerman}, {1031, kGerman}, {5127, kGerman}, {4103, kGerman}, {2055, kGerman},
    {1041, kJapanese},
    {1046, kPortuguese}, {2070, kPortuguese},
    {11274, kSpanish}, {16394, kSpanish}, {13322, kSpanish}, {9226, kSpanish}, {5130, kSpanish},
    {7178, kSpanish}, {12298, kSpanish}, {17418, kSpanish}, {4106, kSpanish}, {18442, kSpanish},
    {2058, kSpanish}, {19466, kSpanish}, {6154, kSpanish}, {15370, kSpanish}, {10250, kSpanish},
    {20490, kSpanish}, {1034, kSpanish}, {3082, kSpanish}, {14346, kSpanish}, {8202, kSpanish},
    {1040, kItalian}, {2064, kItalian},
    {1028, kTraditional}, {3076, kTraditional},
    {2052, kSimplified}, {4100, kSimplified},
    {1049, kRussian}, {2073, kRussian},
    {1043, kDutch}, {2067, kDutch},
    {1042, kKorean},
    {1057, kIndonesian},
    {29, kSwedish}, {1053, kSwedish}, {2077, kSwedish},
    {14337, kArabic}, {15361, kArabic}, {5121, kArabic}, {3073, kArabic}, {2049, kArabic}, {11265, kArabic},
    {13313, kArabic}, {12289, kArabic}, {4097, kArabic}, {6145, kArabic}, {8193, kArabic}, {16385, kArabic},
    {1025, kArabic}, {10241, kArabic}, {7169, kArabic}, {9217, kArabic},
    {78, kMarathi}, {1102, kMarathi},
    {74, kTelugu}, {1098, kTelugu},
    {73, kTamil}, {1097, kTamil},
    {1093, kBengali},
    {57, kHindi}, {1081, kHindi},
};
// Inserting a row shifts the logged index of those after it: 1031 is row 7, behind six French rows
// and 3079. The count must be changed along with the table or the build stops.
static_assert(sizeof(kSystemLanguages) / sizeof(kSystemLanguages[0]) == 74);

constexpr std::string_view kDefaultBrand = "Kestrelvane";

// Folds A to Z only and compares other bytes as they are, so the result does not depend on the
// process locale and UTF-8 text is left intact.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The text to find must not be empty, because find would then match at every position.
void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continues after the inserted text. With the brand "Kestrelvane Plus", searching from the
        // old position would find the word just inserted and never end.
        pos += to.size();
    }
}

}  // namespace

LanguageTable::LanguageTable() : LanguageTable(platform::UserLocaleId(), platform::SystemLocaleId()) {}

LanguageTable::LanguageTable(int user_lcid, int system_lcid)
    : current_language_("English"), languages_(std::begin(kLanguages), std::end(kLanguages)) {
    InitLangCode(user_lcid, system_lcid);
}

bool LanguageTable::InitLangCode() { return InitLangCode(platform::UserLocaleId(), platform::SystemLocaleId()); }

// Without a match the current language stays as it was, so a second call does not bring back
// English after SetCurrentLanguage.
bool LanguageTable::InitLangCode(int user_lcid, int system_lcid) {
    ORB_LOG_INFO("InitLangCode SystemDefaultLCID: %d", system_lcid);
    ORB_LOG_INFO("InitLangCode GetUserDefaultLCID: %d", user_lcid);
    int row = 0;
    for (const auto& entry : kSystemLanguages) {
        if (entry.lcid == user_lcid) {
            current_language_ = entry.name;
            ORB_LOG_INFO("InitLangCode set: %d", row);
            return true;
        }
        ++row;
    }
    ORB_LOG_INFO("InitLangCode set: %d", -1);
    return false;
}

bool LanguageTable::loadLangXML(const std::string& brand) {
    ORB_LOG_INFO("loadLangXML");
    std::optional<std::string_view> resource = platform::Resources::Find("XML", kLangResourceId);
    if (!resource || resource->empty()) return false;

    // An empty brand word means the maker's own word: nothing is replaced.
    const bool replace = !brand.empty() && !EqualsIgnoringAsciiCase(brand, kDefaultBrand);
    // Items stored before an exception stay in texts_, so a false result does not always mean an
    // unchanged table; the parse and root checks fail before anything is stored.
    try {
        pugi::xml_document doc;
        pugi::xml_parse_result parsed =
            // A text of only blanks is a text as it stands (parse_ws_pcdata_single keeps it).
            doc.load_buffer(resource->data(), resource->size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                            pugi::encoding_utf8);
        if (!parsed) return false;
        pugi::xml_node root = doc.document_element();
        if (!root || std::string_view(root.name()) != "Lang") return false;
        // The map is not cleared first: loading again overwrites matching keys and keeps the rest.
        // Within one document a later item with the same name wins, and an item without a name
        // lands under the empty key. A Lang root without items still counts as success.
        for (pugi::xml_node item : root.children("item")) {
            std::string key = item.attribute("name").value();
            std::string text = item.text().get();
            // The search is case-sensitive, unlike the brand comparison above: "KESTRELVANE"
            // inside a text stays as it is. Keys are never rewritten, so lookups work the same for
            // every brand.
            if (replace) ReplaceAll(text, kDefaultBrand, brand);
            texts_[key] = std::move(text);
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Returning the key makes a missing text visible on screen; use GetTextOrEmpty where the caller
// must notice the gap.
std::string LanguageTable::GetText(const std::string& key) const {
    auto it = texts_.find(key);
    if (it == texts_.end() || it->second.empty()) return key;
    return it->second;
}

std::string LanguageTable::GetTextOrEmpty(const std::string& key) const {
    auto it = texts_.find(key);
    return it == texts_.end() ? std::string() : it->second;
}

// An unknown name is not reported: "Dutch" gives "NLD", but "dutch" gives "ENG", just as "English"
// does.
std::string LanguageTable::CodeForName(const std::string& display_name) const {
    for (const auto& [name, code] : languages_) {
        if (name == display_name) return code;
    }
    return "ENG";
}

// Reads kLanguages directly, which is filled during static initialisation, so it should not be
// called from another file's static constructors.
std::string LanguageTable::CodeForLanguageName(const std::string& display_name) {
    for (const auto& [name, code] : kLanguages) {
        if (name == display_name) return code;
    }
    return "ENG";
}

}  // namespace orb
