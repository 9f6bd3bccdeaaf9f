// Windows locale ids by (language, territory). An empty territory marks the language's neutral id.
#include <iterator>

#include "platform/sysinfo.h"

namespace orb::platform {
namespace {

// One row of the lookup table. Both texts point at string literals, so they live as long as the
// program and are never null; the lookup relies on that when it compares them and reads the first
// character of the territory.
struct LocaleRow {
    const char* language;
    const char* territory;
    int id;
};

// The low ten bits of a regional id hold the language and the bits above them the regional
// variant: German is 7, so DE is 1 * 1024 + 7 = 1031 and CH is 2 * 1024 + 7 = 2055. The neutral
// ids of nb and nn are larger numbers, but their low ten bits are still 20, the value of no. An id
// does not lead back to one row, since no and nb share 1044 for NO. A new language needs a row
// with an empty territory, or its unlisted territories will give 0.
constexpr LocaleRow kLocales[] = {
    // Arabic
    {"ar", "", 1}, {"ar", "SA", 1025}, {"ar", "IQ", 2049}, {"ar", "EG", 3073}, {"ar", "LY", 4097},
    {"ar", "DZ", 5121}, {"ar", "MA", 6145}, {"ar", "TN", 7169}, {"ar", "OM", 8193}, {"ar", "YE", 9217},
    {"ar", "SY", 10241}, {"ar", "JO", 11265}, {"ar", "LB", 12289}, {"ar", "KW", 13313}, {"ar", "AE", 14337},
    {"ar", "BH", 15361}, {"ar", "QA", 16385},
    // Chinese: the neutral id is the simplified one
    {"zh", "", 4}, {"zh", "TW", 1028}, {"zh", "CN", 2052}, {"zh", "HK", 3076}, {"zh", "SG", 4100},
    {"zh", "MO", 5124},
    // German
    {"de", "", 7}, {"de", "DE", 1031}, {"de", "CH", 2055}, {"de", "AT", 3079}, {"de", "LU", 4103},
    {"de", "LI", 5127},
    // English
    {"en", "", 9}, {"en", "US", 1033}, {"en", "GB", 2057}, {"en", "AU", 3081}, {"en", "CA", 4105},
    {"en", "NZ", 5129}, {"en", "IE", 6153}, {"en", "ZA", 7177}, {"en", "JM", 8201}, {"en", "BZ", 10249},
    {"en", "TT", 11273}, {"en", "ZW", 12297}, {"en", "PH", 13321}, {"en", "IN", 16393}, {"en", "MY", 17417},
    {"en", "SG", 18441},
    // Spanish: Spain gives the modern-sort id 3082 (1034 is the traditional sort)
    {"es", "", 10}, {"es", "ES", 3082}, {"es", "MX", 2058}, {"es", "GT", 4106}, {"es", "CR", 5130},
    {"es", "PA", 6154}, {"es", "DO", 7178}, {"es", "VE", 8202}, {"es", "CO", 9226}, {"es", "PE", 10250},
    {"es", "AR", 11274}, {"es", "EC", 12298}, {"es", "CL", 13322}, {"es", "UY", 14346}, {"es", "PY", 15370},
    {"es", "BO", 16394}, {"es", "SV", 17418}, {"es", "HN", 18442}, {"es", "NI", 19466}, {"es", "PR", 20490},
    {"es", "US", 21514},
    // French
    {"fr", "", 12}, {"fr", "FR", 1036}, {"fr", "BE", 2060}, {"fr", "CA", 3084}, {"fr", "CH", 4108},
    {"fr", "LU", 5132}, {"fr", "MC", 6156},
    // Italian, Japanese, Korean, Dutch, Portuguese, Russian, Swedish, Indonesian
    {"it", "", 16}, {"it", "IT", 1040}, {"it", "CH", 2064},
    {"ja", "", 17}, {"ja", "JP", 1041},
    {"ko", "", 18}, {"ko", "KR", 1042},
    {"nl", "", 19}, {"nl", "NL", 1043}, {"nl", "BE", 2067},
    {"pt", "", 22}, {"pt", "BR", 1046}, {"pt", "PT", 2070},
    {"ru", "", 25}, {"ru", "RU", 1049}, {"ru", "MD", 2073},
    {"sv", "", 29}, {"sv", "SE", 1053}, {"sv", "FI", 2077},
    {"id", "", 33}, {"id", "ID", 1057},
    // Indian languages
    {"hi", "", 57}, {"hi", "IN", 1081},
    {"bn", "", 69}, {"bn", "IN", 1093}, {"bn", "BD", 2117},
    {"ta", "", 73}, {"ta", "IN", 1097}, {"ta", "LK", 2121},
    {"te", "", 74}, {"te", "IN", 1098},
    {"mr", "", 78}, {"mr", "IN", 1102},
    {"pa", "", 70}, {"pa", "IN", 1094},
    {"gu", "", 71}, {"gu", "IN", 1095},
    {"kn", "", 75}, {"kn", "IN", 1099},
    {"ml", "", 76}, {"ml", "IN", 1100},
    // Other European and Asian languages
    {"bg", "", 2}, {"bg", "BG", 1026},
    {"ca", "", 3}, {"ca", "ES", 1027},
    {"cs", "", 5}, {"cs", "CZ", 1029},
    {"da", "", 6}, {"da", "DK", 1030},
    {"el", "", 8}, {"el", "GR", 1032},
    {"fi", "", 11}, {"fi", "FI", 1035},
    {"he", "", 13}, {"he", "IL", 1037},
    {"hu", "", 14}, {"hu", "HU", 1038},
    {"is", "", 15}, {"is", "IS", 1039},
    {"no", "", 20}, {"no", "NO", 1044},
    {"nb", "", 31764}, {"nb", "NO", 1044},
    {"nn", "", 30740}, {"nn", "NO", 2068},
    {"pl", "", 21}, {"pl", "PL", 1045},
    {"ro", "", 24}, {"ro", "RO", 1048},
    {"hr", "", 26}, {"hr", "HR", 1050},
    {"sk", "", 27}, {"sk", "SK", 1051},
    {"sq", "", 28}, {"sq", "AL", 1052},
    {"th", "", 30}, {"th", "TH", 1054},
    {"tr", "", 31}, {"tr", "TR", 1055},
    {"ur", "", 32}, {"ur", "PK", 1056},
    {"uk", "", 34}, {"uk", "UA", 1058},
    {"be", "", 35}, {"be", "BY", 1059},
    {"sl", "", 36}, {"sl", "SI", 1060},
    {"et", "", 37}, {"et", "EE", 1061},
    {"lv", "", 38}, {"lv", "LV", 1062},
    {"lt", "", 39}, {"lt", "LT", 1063},
    {"fa", "", 41}, {"fa", "IR", 1065},
    {"vi", "", 42}, {"vi", "VN", 1066},
    {"hy", "", 43}, {"hy", "AM", 1067},
    {"eu", "", 45}, {"eu", "ES", 1069},
    {"mk", "", 47}, {"mk", "MK", 1071},
    {"af", "", 54}, {"af", "ZA", 1078},
    {"ka", "", 55}, {"ka", "GE", 1079},
    {"ms", "", 62}, {"ms", "MY", 1086},
    {"kk", "", 63}, {"kk", "KZ", 1087},
    {"sw", "", 65}, {"sw", "KE", 1089},
    {"gl", "", 86}, {"gl", "ES", 1110},
};

}  // namespace

// Scans the table for an exact pair and falls back to the language's neutral id. For de, CH gives
// 2055, while BE has no row and gives 7. An empty territory matches the neutral row directly. An
// unknown language gives 0, an id that no row uses. The comparison is case-sensitive, so the
// language has to come in lower case and the territory in upper case.
int LocaleIdFor(std::string_view language, std::string_view territory) {
    int neutral = 0;
    for (const LocaleRow& row : kLocales) {
        if (language != row.language) continue;
        if (territory == row.territory) return row.id;
        // The neutral id is only remembered here, because a matching territory may still follow:
        // pt with PT passes 22 and the BR row before it returns 2070. The scan covers the whole
        // table, so the rows of a language need not stand together.
        if (*row.territory == '\0') neutral = row.id;
    }
    return neutral;
}

}  // namespace orb::platform
