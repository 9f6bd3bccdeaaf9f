/*
 * Turns argument text into a key/value map and reads values back; no state is kept between calls.
 */
#include "app/command_line.h"

#include "platform/process.h"

namespace orb {

CommandLineArgs ParseCommandLineTokens(const std::vector<std::string>& tokens) {
    CommandLineArgs args;
    for (const std::string& token : tokens) {
        // Later equals signs stay in the value: "a=b=c" stores "b=c" under "a", and "=x" stores
        // "x" under an empty key.
        std::size_t eq = token.find('=');
        if (eq == std::string::npos)
            args[token] = std::string();
        else
            args[token.substr(0, eq)] = token.substr(eq + 1);
    }
    return args;
}

CommandLineArgs ParseCommandLine(const std::string& argument_text) {
    return ParseCommandLineTokens(platform::SplitCommandLine(argument_text));
}

std::string ArgValue(const CommandLineArgs& args, const std::string& key) {
    auto it = args.find(key);
    return it == args.end() ? std::string() : it->second;
}

}  // namespace orb
