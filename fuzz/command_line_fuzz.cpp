// The command line one instance hands another (the fork instance's key=value tokens): split as
// the system splits it, and each token quoted again splits back to itself.
#include "app/command_line.h"
#include "fuzz/fuzz_support.h"
#include "platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = orb::fuzz::Text(data, size);
    const std::vector<std::string> tokens = orb::platform::SplitCommandLine(text);
    std::string joined;
    for (const std::string& token : tokens) {
        const std::string quoted = orb::platform::QuoteArgument(token);
        FUZZ_CHECK(orb::platform::SplitCommandLine(quoted) == std::vector<std::string>{token});
        joined += (joined.empty() ? "" : " ") + quoted;
    }
    FUZZ_CHECK(orb::platform::SplitCommandLine(joined) == tokens);
    (void)orb::ParseCommandLine(text);
    return 0;
}
