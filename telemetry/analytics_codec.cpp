/*
 * Packs a text of JSON records into a form body by compressing it, writing the bytes as Base64 and
 * percent-encoding the result. AnalyticsFormBody chains the other three functions, which share no
 * state. Only the compression step reports failure, and it does so with nullopt.
 */
#include "telemetry/analytics_codec.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <climits>

namespace orb {

std::optional<std::string> GzipCompress(std::string_view bytes, int level) {
    // This also refuses -1, which zlib itself would take as its default level.
    if (level < 0 || level > 9) return std::nullopt;
    z_stream zs{};
    // 15 window bits plus 16: a gzip header and trailer instead of the zlib ones.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out;
    char chunk[16384];
    std::size_t offset = 0;
    // zlib counts input in a uInt, so larger texts are fed in pieces. Z_FINISH goes with the last
    // piece; empty input still makes one round and yields a complete gzip stream.
    for (;;) {
        const std::size_t left = bytes.size() - offset;
        const uInt feed = left > UINT_MAX / 2 ? UINT_MAX / 2 : static_cast<uInt>(left);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
        zs.avail_in = feed;
        offset += feed;
        const int flush = offset == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
        // With room left in the output, deflate has taken all input (and ended the stream on
        // Z_FINISH).
        do {
            zs.next_out = reinterpret_cast<Bytef*>(chunk);
            zs.avail_out = sizeof(chunk);
            // Other results are no failure here: when the output was filled exactly, the extra
            // call may report Z_BUF_ERROR simply because nothing is left to do.
            if (deflate(&zs, flush) == Z_STREAM_ERROR) {
                deflateEnd(&zs);
                return std::nullopt;
            }
            out.append(chunk, sizeof(chunk) - zs.avail_out);
        } while (zs.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&zs);
    return out;
}

std::string Base64Encode(std::string_view bytes) {
    // Whole groups of three bytes per call, so every piece but the last needs no padding.
    constexpr std::size_t kPiece = 3 * 16384;
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    // A full piece of 49152 bytes becomes 65536 characters; the extra byte takes the NUL that
    // EVP_EncodeBlock appends.
    std::string buffer(kPiece / 3 * 4 + 1, '\0');
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
        const std::size_t n = bytes.size() - offset < kPiece ? bytes.size() - offset : kPiece;
        const int written = EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(buffer.data()),
            reinterpret_cast<const unsigned char*>(bytes.data() + offset), static_cast<int>(n));
        if (written > 0) out.append(buffer.data(), static_cast<std::size_t>(written));
    }
    return out;
}

std::string PercentEncode(std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        // Without the cast, bytes from 0x80 up could be negative and index outside kHex below.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            // High half first: "+" is 0x2B and becomes "%2B".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> AnalyticsFormBody(std::string_view records_json) {
    std::optional<std::string> gz = GzipCompress(records_json, 9);
    if (!gz) return std::nullopt;
    // Base64 may hold "+", which a form decoder reads as a blank, so it must be percent-encoded
    // before it goes into the body.
    return "data_list=" + PercentEncode(Base64Encode(*gz)) + "&gzip=1";
}

}  // namespace orb
