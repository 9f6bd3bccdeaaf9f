// Fills the printf-style placeholders of a language text ("%s is still installing,%d%s
// finished.", "Downloading (%02dm%02ds left)") with given values. Only %s and %d (with an
// optional 0 flag and width) and %% are understood; any other conversion is kept as written,
// so a text from a branded bundle can never read arguments that were not given. A placeholder
// without a value becomes empty.
#pragma once
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace orb::ui {

using FormatArg = std::variant<long long, std::string>;

std::string FormatLangText(const std::string& format, const std::vector<FormatArg>& args);

}  // namespace orb::ui
