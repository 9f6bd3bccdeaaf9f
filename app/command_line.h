// The installer's command line: key=value tokens (one instance starts another with them).
#pragma once
#include <map>
#include <string>
#include <vector>

namespace orb {

using CommandLineArgs = std::map<std::string, std::string>;

// Each token "key=value" gives the pair (text before the first "=", text after it); a token
// without "=" is a key with an empty value; a later token with the same key wins.
CommandLineArgs ParseCommandLineTokens(const std::vector<std::string>& tokens);
// Splits the argument text with the platform's command-line rules, then parses the tokens.
CommandLineArgs ParseCommandLine(const std::string& argument_text);
// The value of the key, empty when absent.
std::string ArgValue(const CommandLineArgs& args, const std::string& key);

}  // namespace orb
