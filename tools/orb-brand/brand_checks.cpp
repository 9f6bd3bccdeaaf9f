/*
 * Looks through a product's XML description and settings for values that would not work and
 * returns each as a finding: a flag and a sentence for the user. CheckProduct goes through names,
 * number, addresses and languages in a fixed order, while CheckLoopback tests the service
 * addresses of both documents. Values are read as trimmed text, so a missing element and a blank
 * one look alike unless the element itself is asked for. A misspelt name gets a suggestion by edit
 * distance between folded spellings. The remaining functions work on plain strings, and nothing
 * here changes the documents.
 */
#include "tools/orb-brand/brand_checks.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "app/lang_table.h"

namespace orb::brand {
namespace {

std::string Trim(const std::string& s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    // Text of nothing but blanks ends here; substr with npos as its start would throw.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A missing child is a null node in pugixml and its text is empty, so callers need no check of
// their own.
std::string Text(const pugi::xml_node& parent, const char* name) { return Trim(parent.child(name).text().get()); }

bool IsHttpUrl(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        const std::size_t n = std::char_traits<char>::length(scheme);
        if (url.size() > n && url.compare(0, n, scheme) == 0 && url[n] != '/' && url.find(' ') == std::string::npos)
            return true;
    }
    return false;
}

// Code points of UTF-8 text; a byte that does not start a sequence stands for itself.
std::u32string CodePoints(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The top bits of the first byte give the length, and the mask below keeps its payload.
        // For the bytes D0 B5, n is 2 and D0 & 1F is 10 hex; shifted by six and joined with 35 hex
        // that makes 435 hex, the Cyrillic "е".
        const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        // A sequence cut off by the end of the text is built from the bytes there are, without
        // reading past the end.
        for (int k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// Letter case aside, and Cyrillic and Greek letters drawn like Latin ones read as those.
char32_t Fold(char32_t c) {
    static const std::map<char32_t, char32_t> kLookAlike = {
        {U'а', U'a'}, {U'в', U'b'}, {U'е', U'e'}, {U'к', U'k'}, {U'м', U'm'}, {U'н', U'h'}, {U'о', U'o'},
        {U'р', U'p'}, {U'с', U'c'}, {U'т', U't'}, {U'у', U'y'}, {U'х', U'x'}, {U'і', U'i'}, {U'ј', U'j'},
        {U'ѕ', U's'}, {U'А', U'a'}, {U'В', U'b'}, {U'Е', U'e'}, {U'К', U'k'}, {U'М', U'm'}, {U'Н', U'h'},
        {U'О', U'o'}, {U'Р', U'p'}, {U'С', U'c'}, {U'Т', U't'}, {U'У', U'y'}, {U'Х', U'x'}, {U'І', U'i'},
        {U'Α', U'a'}, {U'Β', U'b'}, {U'Ε', U'e'}, {U'Κ', U'k'}, {U'Μ', U'm'}, {U'Ν', U'n'}, {U'Ο', U'o'},
        {U'Ρ', U'p'}, {U'Τ', U't'}, {U'Χ', U'x'}, {U'ο', U'o'},
    };
    if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
    // The table comes before the general Cyrillic shift. Otherwise the capital "А" would turn into
    // the small Cyrillic letter and no longer match the Latin "a".
    auto it = kLookAlike.find(c);
    if (it != kLookAlike.end()) return it->second;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;  // other Cyrillic capitals
    return c;
}

// Works on code points, not bytes, so that one wrong letter counts as one edit whatever its length
// in UTF-8.
std::u32string Folded(const std::string& s) {
    std::u32string out = CodePoints(s);
    std::transform(out.begin(), out.end(), out.begin(), Fold);
    return out;
}

// Levenshtein distance with a single row: after round i, row[j] is the number of edits from the
// first i letters of a to the first j of b. "cat" and "cart" are 1 apart.
std::size_t Distance(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value is the diagonal for the next column, so it is saved before being
            // overwritten.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string Nearest(const std::string& name, const std::vector<std::string>& candidates) {
    const std::u32string folded = Folded(name);
    std::string best;
    // Starting at 3 allows at most two edits, and the edits must also be fewer than half the
    // name's length: a name of five letters may differ by two, one of three or four by one, one of
    // two only by what folding removes. Among equally near candidates the first wins.
    std::size_t best_distance = 3;
    for (const std::string& c : candidates) {
        const std::size_t d = Distance(folded, Folded(c));
        if (d < best_distance && d * 2 < std::max<std::size_t>(folded.size(), 2)) best = c, best_distance = d;
    }
    return best;
}

// Names of folders and registry keys: not empty, no path or key separators, no control characters.
std::string NameProblem(const std::string& value) {
    // The result is the end of a sentence that CheckProduct puts after the field's name; an empty
    // result means the name is fine.
    if (value.empty()) return "is empty";
    if (value == "." || value == "..") return "is not usable as a folder name";
    // Unsigned, so that bytes of UTF-8 letters are above 0x7F and not negative, which would make
    // them look like control characters.
    for (unsigned char c : value) {
        if (c == '/' || c == '\\') return "holds a \"/\" or \"\\\", which would split the folder or registry key name";
        if (c < 0x20 || c == 0x7F) return "holds a control character";
    }
    return "";
}

std::vector<std::string> TableNames() {
    std::vector<std::string> names;
    const LanguageTable table(0, 0);
    for (const auto& [name, code] : table.Languages()) names.push_back(name);
    return names;
}

void CheckLanguages(const std::string& list, Findings& out) {
    static const std::vector<std::string> table = TableNames();
    std::size_t start = 0;
    // The last piece has no comma, so the end of the list stands in for one and start then passes
    // the size, ending the loop. Empty pieces, as in "A,,B" or an empty list, are skipped.
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string name = Trim(list.substr(start, comma - start));
        start = comma + 1;
        if (name.empty() || std::find(table.begin(), table.end(), name) != table.end()) continue;
        std::string text = "Languages: \"" + name + "\" is not in the language table";
        // The table is searched for the exact spelling, so a name that differs only in case is
        // reported too, with the table's spelling as the suggestion.
        const std::string near = NearestLanguage(name, table);
        if (!near.empty()) text += " (did you mean \"" + near + "\", as the table writes it?)";
        out.push_back({true, text});
    }
}

}  // namespace

Findings CheckProduct(const pugi::xml_node& p) {
    Findings out;
    for (const char* field : {"ProductName", "ProductBrand"}) {
        // A field that is missing altogether is reported as empty.
        const std::string problem = NameProblem(Text(p, field));
        if (!problem.empty()) out.push_back({true, std::string(field) + " " + problem});
    }
    // Nine digits stay below 2,147,483,647, so an accepted number fits a signed 32-bit integer.
    const std::string id = Text(p, "ProductID");
    if (id.empty())
        out.push_back({true, "ProductID is empty (the product's number, such as 1234)"});
    else if (id.size() > 9 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        out.push_back({true, "ProductID \"" + id + "\" is not a decimal number of at most nine digits"});
    const std::string host = Text(p, "ServerHost");
    // The element may be left out, but once it is there it must hold an address: a blank one is
    // reported as well. The addresses below are reported only when they are not blank.
    if (p.child("ServerHost") && !IsHttpUrl(host))
        out.push_back({true, "ServerHost \"" + host + "\" is not an http:// or https:// address"});
    for (const char* group : {"Downurl", "Downurl_x64"}) {
        const std::string url = Text(p.child(group), "Url_Down");
        if (!url.empty() && !IsHttpUrl(url))
            out.push_back({true, std::string(group) + "/Url_Down \"" + url + "\" is not an http:// or https:// address"});
    }
    // These findings and the one for Url_Install carry false in the flag, unlike those above.
    for (const char* field : {"Url_License", "UserAgreementUrl", "PrivacyAgreementUrl", "InstallErrorUrl", "Url_Jump"}) {
        const std::string url = Text(p, field);
        if (!url.empty() && !IsHttpUrl(url))
            out.push_back({false, std::string(field) + " \"" + url + "\" is not an http:// or https:// address"});
    }
    const std::string thanks = Text(p.child("Installurl"), "Url_Install");
    if (!thanks.empty() && !IsHttpUrl(thanks))
        out.push_back({false, "Installurl/Url_Install \"" + thanks + "\" is not an http:// or https:// address"});
    CheckLanguages(Text(p, "Languages"), out);
    return out;
}

Findings CheckLoopback(const pugi::xml_node& settings, const pugi::xml_node& product) {
    struct Source {
        pugi::xml_node node;
        const char* file;
        const char* key;
        const char* what;
    };
    // Findings come out in the order of these rows; the last column goes into the message.
    const Source sources[] = {
        {settings, "settings.xml", "analytics_host_primary", "analytics"},
        {settings, "settings.xml", "analytics_host_secondary", "analytics"},
        {settings, "settings.xml", "platform_api_base", "track report"},
        {product, "product.xml", "ServerHost", "track report and web API"},
        {settings, "settings.xml", "api_host_primary", "web API"},
        {settings, "settings.xml", "api_host_secondary", "web API"},
        {settings, "settings.xml", "httpdns_primary", "HTTP DNS"},
        {settings, "settings.xml", "httpdns_secondary", "HTTP DNS"},
        {settings, "settings.xml", "product_web_url", "product web"},
    };
    Findings out;
    for (const Source& s : sources) {
        const std::string value = Text(s.node, s.key);
        if (!value.empty() && IsLoopbackAddress(value))
            out.push_back({false, std::string(s.file) + " " + s.key + " \"" + value + "\": the " + s.what +
                                      " address is a loopback address, which reaches only the user's own machine"});
    }
    return out;
}

bool IsLoopbackAddress(const std::string& address) {
    std::string host = Trim(address);
    if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty() && host[0] == '[') {
        // "[::1]:80" becomes "::1": the text between the brackets, without the port. If the
        // closing bracket is missing, all that follows the first one is kept.
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        // Exactly one colon marks a port. A bare IPv6 address has more and stays whole.
        host = host.substr(0, host.find(':'));
    }
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The length check asks for at least one character before ".localhost".
    if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) return true;
    if (host == "::1" || host == "0:0:0:0:0:0:0:1" || host == "0.0.0.0" || host == "::") return true;
    // Digits and dots only, so a host name such as "127.example.com" does not count.
    return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::pair<unsigned, unsigned> PngSize(const std::string& bytes) {
    // The last byte read is number 23, the end of the height, hence the minimum of 24. Zero by
    // zero stands for data without the header at its place.
    if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        // Big-endian, highest byte first. The cast keeps bytes from 0x80 up from being
        // sign-extended over the bits already collected.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return static_cast<unsigned>(v);
    };
    return {be32(16), be32(20)};
}

// Returns the entry as the table spells it, or an empty string when none is near enough.
std::string NearestLanguage(const std::string& name, const std::vector<std::string>& table) {
    return Nearest(name, table);
}

std::string NearestName(const std::string& name, const std::vector<std::string>& known) { return Nearest(name, known); }

}  // namespace orb::brand
