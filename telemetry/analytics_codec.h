// Encodings of the analytics intake: a batch of records travels as a gzip stream, written in
// Base64 and then percent-encoded into the form body "data_list=…&gzip=1".
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orb {

// The bytes as one gzip stream (deflate at the given zlib level, gzip header and trailer);
// nullopt when zlib fails or the level is outside 0..9.
std::optional<std::string> GzipCompress(std::string_view bytes, int level = 9);

// Standard Base64 with "+", "/" and "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);

// Letters, digits and "-", ".", "_", "~" as they are; every other byte as "%" and two upper-case
// hexadecimal digits.
std::string PercentEncode(std::string_view bytes);

// The form body of one batch: "data_list=" + the percent-encoded Base64 of the gzip stream of
// the JSON array text + "&gzip=1". nullopt when compression fails.
std::optional<std::string> AnalyticsFormBody(std::string_view records_json);

}  // namespace orb
