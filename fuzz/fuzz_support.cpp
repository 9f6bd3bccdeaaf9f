/*
 * Cuts input into pieces and keeps one temporary file per process, which successive inputs
 * overwrite. The path sits in a function-local static that the writer and the exit handler share.
 * A failed step prints its reason and aborts.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"

namespace orb::fuzz {

std::vector<std::string> Split(std::string_view input, char sep, std::size_t max_pieces) {
    std::vector<std::string> out;
    // With max_pieces 2, "a,b,c" cut at commas gives "a" and "b,c"; with 0 or 1 nothing is cut.
    // Empty input still gives one empty piece, so callers may read index 0 unchecked.
    while (out.size() + 1 < max_pieces) {
        std::size_t at = input.find(sep);
        if (at == std::string_view::npos) break;
        out.emplace_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    out.emplace_back(input);
    return out;
}

std::string TempTemplate(const char* stem) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
}

namespace {

std::string& InputPath() {
    static std::string path;
    return path;
}

void RemoveInputFile() {
    if (!InputPath().empty()) ::unlink(InputPath().c_str());
}

}  // namespace

const std::string& WriteInputFile(const std::string& bytes) {
    std::string& path = InputPath();
    if (path.empty()) {
        std::string name = TempTemplate("orb-fuzz");
        int fd = ::mkstemp(name.data());
        if (fd < 0) Fail("cannot make the input file", __FILE__, __LINE__);
        ::close(fd);
        path = name;
        std::atexit(RemoveInputFile);
    }
    // Without O_TRUNC, a shorter input would keep the tail of a longer earlier one.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) Fail("cannot open the input file", __FILE__, __LINE__);
    if (!platform::WriteAll(fd, bytes)) Fail("cannot write the input file", __FILE__, __LINE__);
    ::close(fd);
    return path;
}

void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

}  // namespace orb::fuzz
