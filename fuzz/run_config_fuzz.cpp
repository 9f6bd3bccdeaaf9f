// The run configuration file left by an earlier run: a damaged file keeps the defaults, and what
// is read is written back as the same values.
#include <unistd.h>

#include "config/run_config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = orb::fuzz::WriteInputFile(orb::fuzz::Text(data, size));
    orb::RunConfig config;
    orb::ReadRunConfig(config, path);
    FUZZ_CHECK(config.StartedBefore == (orb::DecimalPrefix(config.Status) == 1));

    // The written form reads back to the same choices.
    orb::RunConfig again;
    orb::fuzz::WriteInputFile(orb::FormatRunConfig(config));
    orb::ReadRunConfig(again, path);
    FUZZ_CHECK(again.Status == config.Status && again.JoinExp == config.JoinExp &&
               again.SelectLang == config.SelectLang && again.InstallPath == config.InstallPath &&
               again.AgreeExtInstall == config.AgreeExtInstall);
    return 0;
}
