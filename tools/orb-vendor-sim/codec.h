// Encodings the simulator reads and writes: Base64, percent-encoding, gzip, digests, HTTP dates.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace orb::vendorsim {

std::string Base64Encode(std::string_view bytes);
// False when the text is not Base64 (whitespace is not allowed).
bool Base64Decode(std::string_view text, std::string& bytes);
// %XX sequences decoded; '+' stays '+' unless plus_is_space. False on a broken % sequence.
bool PercentDecode(std::string_view text, std::string& out, bool plus_is_space);
// gzip (or zlib) stream to bytes; false when the stream is damaged or incomplete.
bool Gunzip(std::string_view compressed, std::string& out);
std::string Sha256Hex(std::string_view bytes);
// "Tue, 14 Nov 2023 22:13:20 GMT"
std::string HttpDate(std::int64_t seconds);
// Well-formed UTF-8 without control characters other than tab, CR and LF.
bool IsPlainText(std::string_view bytes);
// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(size_t n);

}  // namespace orb::vendorsim
