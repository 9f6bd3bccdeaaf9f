// The track report document built from a given input: member order, the first value of a
// repeated key, state codes, number renderings, dependent lists and the limited joins.
#include "telemetry/track_document.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using orb::TrackDocumentInput;
using Members = std::vector<std::pair<std::string, std::string>>;

// Returns the first match, so a repeated key would show its earliest value. The "<absent>" text
// keeps a missing member apart from one that is present but empty.
std::string Value(const Members& members, const std::string& key) {
    for (const auto& [k, v] : members)
        if (k == key) return v;
    return "<absent>";
}

std::vector<std::string> Keys(const Members& members) {
    std::vector<std::string> keys;
    for (const auto& m : members) keys.push_back(m.first);
    return keys;
}

// The fill constructor of std::string repeats a single byte; the joins below need a multi-byte
// UTF-8 character repeated as a unit.
std::string Repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(TrackDocument, MembersInOrderWithFieldsBetweenIdentityAndSystemFacts) {
    TrackDocumentInput in;
    in.product = "1234";
    in.orbversion = "1.2.3.4";
    in.name_digits = "1234";
    // A field that repeats a key of the document does not replace the first value.
    in.fields = {{"product_id", "9999"}, {"orbver", "1"}, {"zeta", "z"}, {"Alpha", "A"}, {"alpha", "a"},
                 {"remark3", "r"}};
    const Members m = orb::TrackDocumentMembers(in);
    // The four identity members come first, then the fields in byte order ("Alpha" before
    // "alpha"), then the system facts. The fields product_id and orbver are skipped because those
    // keys are already written. The field remark3 takes its place among the fields, so the key
    // does not come again between remark2 and orbtrackid.
    const std::vector<std::string> expected = {
        "product_id", "orbver", "orbversion", "orbnamepid", "Alpha", "alpha", "remark3", "zeta",
        "winver", "winbits", "iever", "orbstart", "orbend", "downstate", "installstate", "cdniplist",
        "cdnurllist", "bindtasks", "binddownfail", "bindinstallfail", "binddowntime", "bindinstalltime",
        "crash", "crashcode", "crashattr", "crashoffset", "crashfilename", "crashsection", "timezone",
        "syslcid", "srceensize", "orbclose", "remark1", "remark2", "orbtrackid"};
    EXPECT_EQ(Keys(m), expected);
    EXPECT_EQ(Value(m, "product_id"), "1234");
    // The document writes its own value here; the field's "1" came too late to count.
    EXPECT_EQ(Value(m, "orbver"), "204");
    EXPECT_EQ(Value(m, "remark3"), "r");  // the field came first
}

// A failed download (status 2) gives "10" followed by the code padded to two digits: 7 becomes
// "1007" and 123 becomes "10123". Code 0 therefore reads "1000", the same as a finished download
// (status 3), which ignores its code. Status 1 depends on the crash flag, and the statuses 4 and
// -1 give "1099".
TEST(TrackDocument, StateCodes) {
    struct Case {
        std::int32_t status, code;
        bool crashed;
        const char* down;
    } down[] = {
        {0, 0, false, "1017"}, {1, 0, false, "1015"}, {1, 0, true, "1016"}, {2, 7, false, "1007"},
        {2, 123, false, "10123"}, {2, 0, false, "1000"}, {3, 9, false, "1000"}, {4, 0, false, "1099"},
        {-1, 0, false, "1099"},
    };
    for (const Case& c : down) {
        SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.code));
        EXPECT_EQ(orb::DownStateCode(c.status, c.code, c.crashed), c.down);
    }
    // Status 2 separates code 5 ("2002") and code 1 ("2001") from 0 and -1, which share "2003".
    // Status 3 gives "2000" whatever the code, and the unknown status 7 reads like 0.
    struct InstallCase {
        std::int32_t status, code;
        const char* install;
    } install[] = {
        {3, 0, "2000"}, {3, 5, "2000"}, {2, 5, "2002"}, {2, 1, "2001"}, {2, 0, "2003"},
        {2, -1, "2003"}, {1, 0, "2004"}, {0, 0, "2005"}, {7, 0, "2005"},
    };
    for (const InstallCase& c : install) {
        SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.code));
        EXPECT_EQ(orb::InstallStateCode(c.status, c.code), c.install);
    }
}

// The crash flag changes the download state of a running task from "1015" to "1016"; a running
// install stays "2004". The address is written as eight hexadecimal digits, but the offset in
// decimal: 0x1234 is 4660.
TEST(TrackDocument, CrashedRunReportsRunningTasksAsInterrupted) {
    TrackDocumentInput in;
    in.down_status = 1;
    in.install_status = 1;
    in.crash.crashed = true;
    in.crash.code = 11;
    in.crash.address = 0xBEEF;
    in.crash.offset = 0x1234;
    in.crash.module_path = "/opt/kv/kvorb";
    in.crash.section = ".text";
    const Members m = orb::TrackDocumentMembers(in);
    EXPECT_EQ(Value(m, "downstate"), "1016");
    EXPECT_EQ(Value(m, "installstate"), "2004");
    EXPECT_EQ(Value(m, "crash"), "1");
    EXPECT_EQ(Value(m, "crashcode"), "11");
    EXPECT_EQ(Value(m, "crashattr"), "0x0000BEEF");
    EXPECT_EQ(Value(m, "crashoffset"), "4660");
    EXPECT_EQ(Value(m, "crashfilename"), "/opt/kv/kvorb");
    EXPECT_EQ(Value(m, "crashsection"), ".text");

    // Without a crash the members are still written: zeros for the numbers and a dash for the two
    // texts.
    const Members none = orb::TrackDocumentMembers(TrackDocumentInput());
    EXPECT_EQ(Value(none, "crash"), "0");
    EXPECT_EQ(Value(none, "crashattr"), "0x00000000");
    EXPECT_EQ(Value(none, "crashfilename"), "-");
    EXPECT_EQ(Value(none, "crashsection"), "-");
}

// The timezone is the negated bias in hours, with halves rounded away from zero, then written as
// unsigned 32 bits. A bias of -330 is 5.5 hours and gives 6; 330 gives -6, written as 4294967290;
// -29 is under half an hour and gives 0.
TEST(TrackDocument, NumbersAreUnsignedLow32Bits) {
    struct Case {
        std::int32_t bias;
        const char* timezone;
    } cases[] = {
        {-480, "8"}, {300, "4294967291"}, {-330, "6"}, {330, "4294967290"}, {0, "0"},
        {30, "4294967295"}, {-30, "1"}, {-29, "0"}, {-345, "6"}, {-765, "13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bias);
        TrackDocumentInput in;
        in.timezone_bias_minutes = c.bias;
        EXPECT_EQ(Value(orb::TrackDocumentMembers(in), "timezone"), c.timezone);
    }
    TrackDocumentInput in;
    in.start_time = 0x100000005LL;  // beyond 32 bits: the low 32 bits are written
    in.end_time = 1700000000;
    // All 32 bits are set, so -1 is written as 4294967295.
    in.close_time = -1;
    in.system_locale_id = 2052;
    in.screen_width = 1920;
    in.screen_height = 1080;
    const Members m = orb::TrackDocumentMembers(in);
    EXPECT_EQ(Value(m, "orbstart"), "5");
    EXPECT_EQ(Value(m, "orbend"), "1700000000");
    EXPECT_EQ(Value(m, "orbclose"), "4294967295");
    EXPECT_EQ(Value(m, "syslcid"), "2052");
    EXPECT_EQ(Value(m, "srceensize"), "1920*1080");
}

// Entries are joined with ";" in ascending id order: "id,flag" or "id,code" for the first three
// lists and "id:start,end" for the times. With no dependents the two failure lists are "-" while
// the task and time lists are empty.
TEST(TrackDocument, DependentLists) {
    struct Case {
        const char* name;
        std::map<std::int32_t, orb::DependentRecord> deps;
        const char* tasks;
        const char* downfail;
        const char* installfail;
        const char* downtime;
        const char* installtime;
    };
    orb::DependentRecord forced_ok;
    forced_ok.force = true;
    // The two records fill opposite halves, a the download and b the install, so a value written
    // to the wrong list shows up. What they leave unset is written as 0.
    orb::DependentRecord a, b;
    a.download_code = 9;
    a.download_start = 100;
    a.download_end = 160;
    b.force = true;
    b.install_code = -3;
    b.install_start = 170;
    b.install_end = 200;
    const Case cases[] = {
        {"none", {}, "", "-", "-", "", ""},
        {"forced 4321 downloaded", {{4321, forced_ok}}, "4321,1", "4321,0", "4321,0", "4321:0,0", "4321:0,0"},
        {"two, ascending", {{300, b}, {200, a}}, "200,0;300,1", "200,9;300,0", "200,0;300,-3", "200:100,160;300:0,0",
         "200:0,0;300:170,200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackDocumentInput in;
        in.dependents = c.deps;
        const Members m = orb::TrackDocumentMembers(in);
        EXPECT_EQ(Value(m, "bindtasks"), c.tasks);
        EXPECT_EQ(Value(m, "binddownfail"), c.downfail);
        EXPECT_EQ(Value(m, "bindinstallfail"), c.installfail);
        EXPECT_EQ(Value(m, "binddowntime"), c.downtime);
        EXPECT_EQ(Value(m, "bindinstalltime"), c.installtime);
    }
}

// The length is tested before an entry is added, so the entry that crosses 2000 is kept whole and
// the next one is left out. Commas count too: 20 entries of 100 make 2000 plus 19 commas, 2019,
// and stop there. Exactly 2000 is not yet over the limit, so "b" still follows.
TEST(TrackDocument, JoinsStopAfterTwoThousandUtf16Characters) {
    // Six characters before the filler and two after it make 100; the ASSERT guards the sums in
    // the cases below.
    const std::string hundred = "{\"k\":\"" + std::string(92, 'x') + "\"}";
    ASSERT_EQ(hundred.size(), 100u);
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::size_t kept;
    } cases[] = {
        {"thirty of 100", std::vector<std::string>(30, hundred), 20},
        {"exactly 2000 then more", {std::string(2000, 'a'), "b", "c"}, 2},
        {"2001 stops at once", {std::string(2001, 'a'), "b"}, 1},
        // 700 two-byte characters count as 700, not 1400: the third entry still fits.
        {"counted in UTF-16, not bytes", std::vector<std::string>(4, Repeat("\xC3\xA9", 700)), 3},
        // A character outside the basic plane counts as two: 2 x (501 x 2) + 1 > 2000.
        {"astral characters count twice", std::vector<std::string>(3, Repeat("\xF0\x9F\x98\x80", 501)), 2},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        for (std::size_t i = 0; i < c.kept; ++i) expected += (i ? "," : "") + c.entries[i];
        EXPECT_EQ(orb::JoinLimited(c.entries), expected);
    }
    EXPECT_EQ(orb::JoinLimited(std::vector<std::string>(30, hundred)).size(), 2019u);
}

// Just the keys are written; the counts 3 and 1 leave no trace in the text. An empty map gives a
// dash, not an empty string.
TEST(TrackDocument, CdnKeysJoinedInUtf16OrderOrDash) {
    orb::CdnCounts counts;
    EXPECT_EQ(orb::JoinKeys(counts), "-");
    counts["http://b.test/p"] = 3;
    counts["http://a.test/p"] = 1;
    // U+1F600 sorts after U+FF21 in UTF-8 bytes but before it in UTF-16 code units.
    counts["\xF0\x9F\x98\x80"] = 1;
    counts["\xEF\xBC\xA1"] = 1;
    EXPECT_EQ(orb::JoinKeys(counts), "http://a.test/p,http://b.test/p,\xF0\x9F\x98\x80,\xEF\xBC\xA1");
}

TEST(TrackDocument, TextIsCompactJsonWithEveryMemberAString) {
    TrackDocumentInput in;
    in.product = "1234";
    in.remarks = {"{\"retry\":1}", "{\"filemd5_3\":\"abc\"}"};
    in.events = {"{\"1234\":\"open,1700000000,ok\"}"};
    // The literal is split after \xFF because a hex escape would otherwise take the following b as
    // another digit.
    in.fields = {{"bad", std::string("a\xFF" "b")}, {"line", "a\r\nb"}};
    const std::string text = orb::BuildTrackDocument(in);
    ASSERT_FALSE(text.empty());
    // The line break in the "line" field has to be escaped in the text, so a raw newline could
    // come only from formatting.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(text.rfind("{\"product_id\":\"1234\",\"orbver\":\"204\",", 0), 0u) << text;

    cJSON* json = cJSON_Parse(text.c_str());
    ASSERT_NE(json, nullptr) << text;
    // Built again from the same input, so the parsed text can be compared with it member by
    // member, order included.
    const Members members = orb::TrackDocumentMembers(in);
    std::size_t i = 0;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, json) {
        // Stops before members[i] would be read past its end if the text held more members than
        // the list.
        ASSERT_LT(i, members.size());
        EXPECT_EQ(item->string, members[i].first);
        EXPECT_TRUE(cJSON_IsString(item)) << item->string;
        ++i;
    }
    EXPECT_EQ(i, members.size());
    // The remarks are JSON objects, but the member is one string holding them joined by a comma,
    // not a nested array.
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(json, "remark1")->valuestring,
                 "{\"retry\":1},{\"filemd5_3\":\"abc\"}");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(json, "line")->valuestring, "a\r\nb");
    // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the replacement character.
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(json, "bad")->valuestring, "a\xEF\xBF\xBD" "b");
    cJSON_Delete(json);
}

// Digits are collected from the whole name, not just the first run: "kv2orb-1.0" gives 2, 1 and 0,
// hence "210".
TEST(TrackDocument, DecimalDigitsOfTheExecutableName) {
    EXPECT_EQ(orb::DecimalDigits("setup_1234.exe"), "1234");
    EXPECT_EQ(orb::DecimalDigits("kv2orb-1.0"), "210");
    EXPECT_EQ(orb::DecimalDigits("kvorb"), "");
}

}  // namespace
