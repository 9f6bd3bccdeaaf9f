/*
 * Puts result codes into words, and reads a code back from its report text.
 */
#include "install/failure_meaning.h"

#include <cstdlib>

#include "download/result_meaning.h"

namespace orb {

const char* InstallCodeMeaning(std::int32_t code) {
    if (code == 0) return "success";
    if (code == -1) return "the package was not started (missing, not trusted by its signature, or not runnable)";
    return "the package's own installer ended with this exit code";
}

std::string FailingStepText(std::int32_t down_code, std::int32_t install_code) {
    // The download is looked at first, so an install code is not mentioned when both are non-zero.
    if (down_code != 0)
        return std::string("the download failed: ") + ns_LUX::TaskResultMeaning(down_code) + " (code " +
               std::to_string(down_code) + ")";
    if (install_code != 0)
        return std::string("the install failed: ") + InstallCodeMeaning(install_code) + " (code " +
               std::to_string(install_code) + ")";
    return std::string();
}

std::int32_t CodeFromField(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // Goes through 32 unsigned bits, so "4294967295" and "-1" both give -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(value)));
}

}  // namespace orb
