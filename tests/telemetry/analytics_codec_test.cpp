/*
 * Checks the steps that turn a JSON array of analytics records into a form body: gzip, then
 * Base64, then percent-encoding. Each step is tested alone, against fixed texts or by decoding its
 * result. The last test undoes all three in reverse order with the intake's strict decoders, so a
 * fault in an encoder cannot be hidden by the same fault in its decoder.
 */
#include "telemetry/analytics_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/telemetry/analytics_intake.h"

namespace orb {
namespace {

// One input and its expected encoding, for both the percent and the Base64 table. The input is a
// std::string so that it can hold a zero byte, given an explicit length.
struct PercentCase {
    std::string in;
    std::string out;
};

TEST(AnalyticsCodec, PercentEncodingKeepsOnlyUnreservedCharacters) {
    const PercentCase cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"+/=", "%2B%2F%3D"},  // the Base64 alphabet's own characters must not pass
        {" &%?#", "%20%26%25%3F%23"},
        {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
        {"\xc3\xa9", "%C3%A9"},  // every byte of a multi-byte character
        {"a*b!c'd(e)", "a%2Ab%21c%27d%28e%29"},
    };
    for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;
}

TEST(AnalyticsCodec, Base64MatchesTheStandardVectors) {
    const PercentCase cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

TEST(AnalyticsCodec, Base64OfLongInputsHasNoBreaksAndDecodesBack) {
    // Lengths around the encoder's internal piece size (3 * 16384 bytes).
    for (std::size_t n : {49151u, 49152u, 49153u, 49154u, 200000u}) {
        std::string bytes(n, '\0');
        // i * 131 alone repeats every 256 bytes, which would make all full pieces of 49152 bytes
        // (192 * 256) equal and hide swapped ones; i / 7 breaks that period.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
        const std::string text = Base64Encode(bytes);
        // Four characters for each started group of three bytes: 49152 bytes give 65536, 49153
        // give 65540.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << n;
        std::string back;
        ASSERT_TRUE(test::StrictBase64Decode(text, back)) << n;
        EXPECT_EQ(back, bytes) << n;
    }
}

TEST(AnalyticsCodec, GzipStreamsDecodeBackAndAreMarkedAsMaximumCompression) {
    std::string large;
    for (int i = 0; i < 40000; ++i) large += "{\"event\":\"e" + std::to_string(i % 97) + "\"},";
    for (const std::string& input : {std::string(), std::string("["), large}) {
        const auto gz = GzipCompress(input, 9);
        ASSERT_TRUE(gz.has_value());
        // A gzip header takes 10 bytes and the trailer 8; stopping here also keeps the indexes
        // below in range.
        ASSERT_GE(gz->size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
        EXPECT_EQ((*gz)[2], 8);  // deflate
        EXPECT_EQ((*gz)[8], 2);  // extra flags: slowest, best compression (level 9)
        std::string back;
        ASSERT_TRUE(test::Gunzip(*gz, back));
        EXPECT_EQ(back, input);
    }
    EXPECT_LT(GzipCompress(large, 9)->size(), large.size() / 10);
}

TEST(AnalyticsCodec, GzipRefusesLevelsOutsideZlibRange) {
    // -1 is zlib's own sign for its default level, yet it is refused here, while 0 (stored without
    // compression) is accepted.
    EXPECT_FALSE(GzipCompress("x", -1).has_value());
    EXPECT_FALSE(GzipCompress("x", 10).has_value());
    EXPECT_TRUE(GzipCompress("x", 0).has_value());
}

TEST(AnalyticsCodec, FormBodyCarriesTheRecordsThroughEveryEncoding) {
    // Text chosen so that its gzip Base64 holds "+" and "/" characters somewhere.
    std::string json = "[";
    for (int i = 0; i < 300; ++i)
        json += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i * 7919) + "}";
    json += "]";
    const auto body = AnalyticsFormBody(json);
    ASSERT_TRUE(body.has_value());
    const std::string head = "data_list=", tail = "&gzip=1";
    ASSERT_EQ(body->compare(0, head.size(), head), 0);
    // The head check above proves at least 10 characters, so subtracting the 7 of the tail cannot
    // wrap around.
    ASSERT_EQ(body->substr(body->size() - tail.size()), tail);
    const std::string field = body->substr(head.size(), body->size() - head.size() - tail.size());
    std::string base64, gz, back;
    ASSERT_TRUE(test::StrictPercentDecode(field, base64));
    ASSERT_TRUE(test::StrictBase64Decode(base64, gz));
    ASSERT_TRUE(test::Gunzip(gz, back));
    EXPECT_EQ(back, json);
}

}  // namespace
}  // namespace orb
