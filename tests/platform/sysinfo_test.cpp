/*
 * Checks the locale id lookups, the choice of locale from environment variables and sysroot files,
 * and the helpers for time zone, kernel release, random bytes and thread ids. The table tests loop
 * over their cases and print the failing one. The environment belongs to the whole process, so
 * tests that change it go through EnvScope, which puts the old values back at the end of its
 * scope. Locale files are written below the sysroot directory of a TempTree.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_tree.h"

namespace orb::platform {
namespace {

// Changes environment variables for one scope. Each Set records the value it replaces and the
// destructor undoes the records, so a variable may be set several times in one scope.
class EnvScope {
public:
    EnvScope& Set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        // Copied into a string before the change, because the pointer from getenv may not survive
        // setenv. nullopt records that the variable did not exist, which is not the same as being
        // empty.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
        return *this;
    }
    ~EnvScope() {
        // Newest first, so the oldest record of a name is applied last. With TZ set to UTC0 and
        // then CST-8, the walk restores UTC0 and then the value from before the scope.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct LocaleCase {
    const char* name;
    int id;
};

// An id is the language number plus 1024 times a regional variant: es_MX is 2 * 1024 + 10 = 2058,
// plain es is 10. A known language with an unmatched region, fr_SN, gets just the language number
// 12. An unknown or missing language gives 1033, the same as en_US.
TEST(LocaleIds, NamesAndTheirForms) {
    const std::vector<LocaleCase> cases = {
        {"es_MX.UTF-8", 2058}, {"en_US", 1033},       {"en_GB.UTF-8", 2057}, {"sv", 29},
        {"xx_YY", 1033},       {"xx", 1033},          {"C", 1033},           {"POSIX", 1033},
        {"C.UTF-8", 1033},     {"", 1033},            {"zh_TW.UTF-8@x", 1028}, {"de_DE@euro", 1031},
        {"zh_CN.GB18030", 2052}, {"de-AT", 3079},     {"EN_gb", 2057},       {"fr_SN.UTF-8", 12},
        {"es_ES.UTF-8", 3082}, {"es", 10},            {"fr", 12},            {"mr", 78},
        {"te", 74},            {"ta", 73},            {"hi", 57},            {"en", 9},
        {"pt_BR.utf8", 1046},  {"nb_NO.UTF-8", 1044}, {".UTF-8", 1033},      {"_US", 1033},
    };
    for (const auto& c : cases) EXPECT_EQ(LocaleIdFromName(c.name), c.id) << c.name;
}

TEST(LocaleIds, EveryIdOfTheLanguageGuessHasALocale) {
    // Each locale id the installer's language guess looks for, with the locale that yields it.
    // (1034, the traditional-sort id of Spanish in Spain, is not reachable: es_ES gives the modern 3082.)
    const std::vector<LocaleCase> cases = {
        {"fr_BE", 2060}, {"fr_CA", 3084}, {"fr_FR", 1036}, {"fr_LU", 5132}, {"fr_MC", 6156}, {"fr_CH", 4108},
        {"de_AT", 3079}, {"de_DE", 1031}, {"de_LI", 5127}, {"de_LU", 4103}, {"de_CH", 2055},
        {"ja_JP", 1041}, {"pt_BR", 1046}, {"pt_PT", 2070},
        {"es_AR", 11274}, {"es_BO", 16394}, {"es_CL", 13322}, {"es_CO", 9226}, {"es_CR", 5130},
        {"es_DO", 7178}, {"es_EC", 12298}, {"es_SV", 17418}, {"es_GT", 4106}, {"es_HN", 18442},
        {"es_MX", 2058}, {"es_NI", 19466}, {"es_PA", 6154}, {"es_PY", 15370}, {"es_PE", 10250},
        {"es_PR", 20490}, {"es_ES", 3082}, {"es_UY", 14346}, {"es_VE", 8202},
        {"it_IT", 1040}, {"it_CH", 2064}, {"zh_TW", 1028}, {"zh_HK", 3076}, {"zh_CN", 2052}, {"zh_SG", 4100},
        {"ru_RU", 1049}, {"ru_MD", 2073}, {"nl_NL", 1043}, {"nl_BE", 2067}, {"ko_KR", 1042}, {"id_ID", 1057},
        {"sv", 29}, {"sv_SE", 1053}, {"sv_FI", 2077},
        {"ar_AE", 14337}, {"ar_BH", 15361}, {"ar_DZ", 5121}, {"ar_EG", 3073}, {"ar_IQ", 2049},
        {"ar_JO", 11265}, {"ar_KW", 13313}, {"ar_LB", 12289}, {"ar_LY", 4097}, {"ar_MA", 6145},
        {"ar_OM", 8193}, {"ar_QA", 16385}, {"ar_SA", 1025}, {"ar_SY", 10241}, {"ar_TN", 7169}, {"ar_YE", 9217},
        {"mr", 78}, {"mr_IN", 1102}, {"te", 74}, {"te_IN", 1098}, {"ta", 73}, {"ta_IN", 1097},
        {"bn_IN", 1093}, {"hi", 57}, {"hi_IN", 1081},
        {"en_AU", 3081}, {"en_CA", 4105}, {"en_IE", 6153}, {"en_NZ", 5129}, {"en_IN", 16393},
    };
    for (const auto& c : cases) EXPECT_EQ(LocaleIdFromName(c.name), c.id) << c.name;
    // With language and region passed separately, an unknown region still gives the language
    // number, but an unknown language gives 0, where LocaleIdFromName gives 1033.
    EXPECT_EQ(LocaleIdFor("es", "ES"), 3082);
    EXPECT_EQ(LocaleIdFor("es", "ZZ"), 10);
    EXPECT_EQ(LocaleIdFor("qq", ""), 0);
}

// LC_ALL beats LC_MESSAGES, which beats LANG. With none of them set the result is 1033.
TEST(LocaleIds, UserLocalePrecedence) {
    orb::test::TempTree tree;
    struct Case {
        std::optional<std::string> lc_all, lc_messages, lang;
        int id;
    };
    const std::vector<Case> cases = {
        {"fr_FR.UTF-8", "de_DE.UTF-8", "es_MX.UTF-8", 1036},
        {std::nullopt, "de_DE.UTF-8", "es_MX.UTF-8", 1031},
        {"", "", "es_MX.UTF-8", 2058},  // empty values do not count
        {std::nullopt, std::nullopt, "ja_JP.UTF-8", 1041},
        {std::nullopt, std::nullopt, std::nullopt, 1033},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so each case starts from the original environment.
        EnvScope env;
        // Variables that are nullopt in the table are removed, so a value from the machine running
        // the test cannot decide a case.
        env.Set("LC_ALL", c.lc_all).Set("LC_MESSAGES", c.lc_messages).Set("LANG", c.lang);
        EXPECT_EQ(UserLocaleId(), c.id) << c.lc_all.value_or("-") << "/" << c.lc_messages.value_or("-") << "/"
                                        << c.lang.value_or("-");
    }
}

// Only LANG counts in these files: the commented-out case also has a live LC_ALL line and still
// gives 1033. Quotes, an export prefix and a CR before the line end must not become part of the
// name.
TEST(LocaleIds, SystemLocaleFromTheSysroot) {
    orb::test::TempTree tree;
    struct Case {
        const char* name;
        std::optional<std::string> default_locale, locale_conf;
        int id;
    };
    const std::vector<Case> cases = {
        {"plain", "LANG=fr_CA.UTF-8\n", std::nullopt, 3084},
        {"double quotes", "#  File generated by update-locale\nLANG=\"de_CH.UTF-8\"\nLANGUAGE=\"de_CH:de\"\n",
         std::nullopt, 2055},
        {"single quotes, export, CR LF", "export LANG='ko_KR.UTF-8'\r\n", std::nullopt, 1042},
        {"last one wins", "LANG=it_IT.UTF-8\nLANG=nl_BE.UTF-8\n", std::nullopt, 2067},
        {"commented out", "# LANG=ru_RU.UTF-8\nLC_ALL=ru_RU.UTF-8\n", std::nullopt, 1033},
        {"locale.conf fallback", std::nullopt, "LANG=pt_PT.UTF-8\n", 2070},
        {"nothing", std::nullopt, std::nullopt, 1033},
    };
    for (const auto& c : cases) {
        // The cases share one tree. A default/locale left by an earlier case could hide the
        // locale.conf that the fallback case relies on. Removing a file that is not there merely
        // fails, and the result is ignored.
        std::remove(tree.Path("sysroot/etc/default/locale").c_str());
        std::remove(tree.Path("sysroot/etc/locale.conf").c_str());
        if (c.default_locale) tree.Write("sysroot/etc/default/locale", *c.default_locale);
        if (c.locale_conf) tree.Write("sysroot/etc/locale.conf", *c.locale_conf);
        EXPECT_EQ(SystemLocaleId(), c.id) << c.name;
    }
}

// The first entry of LANGUAGE wins and keeps its region, written with a hyphen. Names taken from
// LC_ALL or LANG come out as the bare language here, es_MX as es, and the C locale becomes en.
TEST(LocaleIds, PreferredUiLanguage) {
    orb::test::TempTree tree;
    struct Case {
        std::optional<std::string> language, lc_all, lang;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"pt_BR:pt:en", std::nullopt, "de_DE.UTF-8", "pt-BR"},
        {"sv", std::nullopt, "de_DE.UTF-8", "sv"},
        {"", std::nullopt, "de_DE.UTF-8", "de"},
        {std::nullopt, "es_MX.UTF-8", "de_DE.UTF-8", "es"},
        {std::nullopt, "C.UTF-8", std::nullopt, "en"},
        {std::nullopt, std::nullopt, std::nullopt, "en"},
    };
    for (const auto& c : cases) {
        EnvScope env;
        // LC_MESSAGES has no column in the table, so it is removed to keep it from influencing the
        // result.
        env.Set("LANGUAGE", c.language).Set("LC_ALL", c.lc_all).Set("LC_MESSAGES", std::nullopt).Set("LANG", c.lang);
        EXPECT_EQ(PreferredUiLanguage(), c.expected) << c.language.value_or("-") << "/" << c.lang.value_or("-");
    }
}

TEST(SystemFacts, TimeZoneBiasUsesStandardTime) {
    struct Case {
        const char* tz;
        // Minutes to add to local time to get UTC, so places east of Greenwich are negative.
        // IST-5:30 gives -(5 * 60 + 30) = -330.
        int bias;
    };
    const std::vector<Case> cases = {
        {"UTC0", 0},
        {"CST-8", -480},
        {"IST-5:30", -330},
        {"EST5EDT,M3.2.0,M11.1.0", 300},             // whatever the date, daylight saving is left out
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", -720},       // southern hemisphere: summer time in January
        {"<-03>3", 180},
    };
    EnvScope env;
    for (const auto& c : cases) {
        // The zone changes between calls in one process, so a bias remembered from the first case
        // would fail the second.
        env.Set("TZ", std::string(c.tz));
        EXPECT_EQ(TimeZoneBiasMinutes(), c.bias) << c.tz;
    }
}

TEST(SystemFacts, KernelReleaseNumbers) {
    struct Case {
        const char* release;
        int major, minor, patch;
    };
    const std::vector<Case> cases = {
        {"6.1.0-18-amd64", 6, 1, 0}, {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153}, {"6.8", 6, 8, 0},
        {"4.19.0+", 4, 19, 0},       {"3.10.0-1160.el7.x86_64", 3, 10, 0},             {"", 0, 0, 0},
        {"rc-6.1", 0, 0, 0},         {"6.18.44-fc-v4990", 6, 18, 44},
    };
    for (const auto& c : cases) {
        const KernelVersion v = ParseKernelRelease(c.release);
        EXPECT_EQ(v.major, c.major) << c.release;
        EXPECT_EQ(v.minor, c.minor) << c.release;
        EXPECT_EQ(v.patch, c.patch) << c.release;
    }
}

TEST(SystemFacts, RandomBytesFillEveryByte) {
    std::vector<unsigned char> a(64), b(64);
    ASSERT_TRUE(RandomBytes(a.data(), a.size()));
    ASSERT_TRUE(RandomBytes(b.data(), b.size()));
    // Two independent 64-byte fills match with a chance of 1 in 2^512, so equality means the
    // buffers were not really filled.
    EXPECT_NE(a, b);
    // Larger than one getrandom call returns: the tail must be filled too.
    std::vector<unsigned char> big(40u << 20, 0);
    ASSERT_TRUE(RandomBytes(big.data(), big.size()));
    // The buffer started as zeros, so a fill that stopped early would leave these last 4096 bytes
    // zero.
    EXPECT_TRUE(std::any_of(big.end() - 4096, big.end(), [](unsigned char c) { return c != 0; }));
    EXPECT_TRUE(RandomBytes(nullptr, 0));
}

TEST(SystemFacts, ThreadIdsAreKernelIds) {
    // On Linux the first thread's id equals the process id, so this holds only while the test body
    // runs on the main thread.
    EXPECT_EQ(CurrentThreadId(), static_cast<int>(getpid()));  // the main thread
    int other = 0;
    // The join ends before the next line, so reading other there does not race with the thread.
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_GT(other, 0);
    EXPECT_NE(other, CurrentThreadId());
}

}  // namespace
}  // namespace orb::platform
