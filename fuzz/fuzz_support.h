// What the fuzz targets share: the libFuzzer entry point, the input as text, a private file for
// parsers that read from a path, and the check that turns a broken promise into a finding.
//
// Each target is built twice: with libFuzzer (the fuzz preset) and with standalone_main.cpp,
// which feeds every file of the folders it is given to the entry point once (the regression
// tests of the normal build).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace orb::fuzz {

inline std::string Text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at every `sep`, at most `max_pieces` pieces (the last keeps the rest).
std::vector<std::string> Split(std::string_view input, char sep, std::size_t max_pieces);

// "$TMPDIR/<stem>-XXXXXX" ($TMPDIR unset or empty: /tmp), a template for mkstemp or mkdtemp.
std::string TempTemplate(const char* stem);

// A file of this process in $TMPDIR (or /tmp), removed at exit; each call replaces its bytes and
// answers its path.
const std::string& WriteInputFile(const std::string& bytes);

// Ends the process with a message: the fuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* what, const char* file, int line);

}  // namespace orb::fuzz

#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond)) ::orb::fuzz::Fail(#cond, __FILE__, __LINE__); \
    } while (0)
