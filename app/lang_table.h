// The language table: the window's texts by key, loaded from the embedded "XML" 131 resource,
// the fixed list of selectable languages with their codes, and the language guessed from the
// user's locale.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orb {

class LanguageTable {
public:
    // Display name and the code handed to the package installer and the reports.
    using Language = std::pair<std::string, std::string>;

    // Sets CurrentLanguage "English", fills the language list and runs InitLangCode with the
    // locale ids of this machine.
    LanguageTable();
    // The same with given user and system locale ids.
    LanguageTable(int user_lcid, int system_lcid);

    // Guesses CurrentLanguage from the user locale id; true when a row of the system language
    // table matched. The system locale id is only logged.
    bool InitLangCode();
    bool InitLangCode(int user_lcid, int system_lcid);

    // Loads the texts of the "XML" 131 resource, putting the brand word in place of
    // "Kestrelvane" unless the brand is that word (in any letter case) or empty. False when the
    // resource is missing or empty, does not parse or has no Lang root.
    bool loadLangXML(const std::string& brand);

    // The text for the key; the key itself when it is missing or its text is empty.
    std::string GetText(const std::string& key) const;
    // The text for the key, or an empty string.
    std::string GetTextOrEmpty(const std::string& key) const;
    // Code of the first language whose display name equals the name exactly; "ENG" if none does.
    std::string CodeForName(const std::string& display_name) const;
    // The same over the fixed language list, without a table (and so without guessing a
    // language from the locale, which logs).
    static std::string CodeForLanguageName(const std::string& display_name);

    const std::vector<Language>& Languages() const { return languages_; }
    const std::map<std::string, std::string>& Texts() const { return texts_; }
    const std::string& CurrentLanguage() const { return current_language_; }
    void SetCurrentLanguage(const std::string& display_name) { current_language_ = display_name; }

private:
    std::string current_language_;
    std::map<std::string, std::string> texts_;
    std::vector<Language> languages_;
};

}  // namespace orb
