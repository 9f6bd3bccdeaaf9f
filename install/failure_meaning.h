// The failing step of a run in words, for the log, the support ticket and the demo: the
// download's result (its meaning from download/result_meaning.h) or the package install's code.
#pragma once
#include <cstdint>
#include <string>

namespace orb {

// The meaning of a package install's code (RunPackage's answer); never null.
const char* InstallCodeMeaning(std::int32_t code);

// "the download failed: <meaning> (code N)" when the download failed, else "the install
// failed: <meaning> (code N)" when the install did; empty when neither did.
std::string FailingStepText(std::int32_t down_code, std::int32_t install_code);

// A code as the track report's fields hold it (the unsigned decimal text of its 32 bits, or a
// signed one); 0 for an empty text.
std::int32_t CodeFromField(const std::string& text);

}  // namespace orb
