#include "install/failure_meaning.h"

#include <gtest/gtest.h>

namespace orb {
namespace {

// The failing step as the log and the support ticket name it, from the codes the track report
// holds (unsigned 32-bit text for negative codes).
TEST(FailingStep, NamesTheStepThatFailedInWords) {
    struct Case {
        const char* down;
        const char* install;
        const char* text;
    } cases[] = {
        {"0", "0", ""},
        {"", "", ""},
        {"5", "0", "the download failed: the download host did not answer usably (code 5)"},
        {"10", "-1", "the download failed: no disk space for the file (code 10)"},
        {"11", "0", "the download failed: the file matched none of the digests (code 11)"},
        {"0", "4294967295",
         "the install failed: the package was not started (missing, not trusted by its signature, or not runnable) (code -1)"},
        {"0", "194", "the install failed: the package's own installer ended with this exit code (code 194)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.down) + "/" + c.install);
        EXPECT_EQ(FailingStepText(CodeFromField(c.down), CodeFromField(c.install)), c.text);
    }
}

}  // namespace
}  // namespace orb
