// orb-reg: reads and writes the registry store from the command line, for package installers,
// administrators and tests.
//
//   orb-reg query  <ROOT>\<key> [<name>] [--view32]
//   orb-reg set    <ROOT>\<key> <name> <type> <value> [--view32]
//   orb-reg delete <ROOT>\<key> [<name>] [--view32]
//   orb-reg list   <ROOT>\<key> [--view32]
//
// Exit status: 0 success, 1 not found (or the store refused the change), 2 usage error.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

using orb::platform::Registry;
using orb::platform::RegRoot;
using orb::platform::RegType;
using orb::platform::RegValue;
using orb::platform::RegView;

namespace {

constexpr int kOk = 0;
constexpr int kNotFound = 1;
constexpr int kUsage = 2;

const char kHelp[] =
    "usage: orb-reg <command> <ROOT>\\<key> ... [--view32]\n"
    "\n"
    "commands:\n"
    "  query  <ROOT>\\<key> [<name>]               print a value, or the values and subkeys of a key\n"
    "  set    <ROOT>\\<key> <name> <type> <value>  write a value (missing keys are created)\n"
    "  delete <ROOT>\\<key> [<name>]               delete a value, or a key with everything below it\n"
    "  list   <ROOT>\\<key>                        print the subkeys of a key\n"
    "\n"
    "ROOT:  HKLM | HKCU | HKCR (or HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT)\n"
    "name:  \"\" or @ is the default value\n"
    "type:  string | dword | qword | binary (value in hex digits)\n"
    "--view32  use the 32-bit view of the machine store\n"
    "\n"
    "A key is printed as lines \"name<TAB>type<TAB>value\" for its values (the default value as @),\n"
    "then one line \"name\\\" per subkey.\n"
    "exit status: 0 success, 1 not found or not written, 2 usage error\n";

// Returns the exit status, so callers can report and leave in one statement. A null message prints
// the help alone.
int Usage(const char* message) {
    if (message) std::fprintf(stderr, "orb-reg: %s\n", message);
    std::fputs(kHelp, stderr);
    return kUsage;
}

// Changes ASCII letters only, so the result doesn't depend on the locale; other bytes pass through
// unchanged.
std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// "HKLM\Software\X" -> root and "Software\X".
bool ParseKey(const std::string& text, RegRoot* root, std::string* key) {
    // Only the first backslash splits the text. Without one, substr takes all of it as the root
    // and the key stays empty: "HKLM" means the root itself.
    std::size_t slash = text.find('\\');
    const std::string head = Upper(text.substr(0, slash));
    *key = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") {
        *root = RegRoot::LocalMachine;
    } else if (head == "HKCU" || head == "HKEY_CURRENT_USER") {
        *root = RegRoot::CurrentUser;
    } else if (head == "HKCR" || head == "HKEY_CLASSES_ROOT") {
        *root = RegRoot::ClassesRoot;
    } else {
        // The root is left unassigned here although the key has already been written, so the
        // caller must not use either after false.
        return false;
    }
    return true;
}

// An empty argument and "@" both become the empty name, under which the default value is
// addressed. A value literally named "@" therefore can't be reached from the command line.
std::string ValueName(const std::string& arg) { return arg == "@" ? std::string() : arg; }

const char* TypeName(RegType t) {
    switch (t) {
        case RegType::String: return "string";
        case RegType::Dword: return "dword";
        case RegType::Qword: return "qword";
        case RegType::Binary: return "binary";
    }
    // Reached only by a number outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new type is added without a name.
    return "?";
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: as a negative char, byte 0xF0 would give a negative index after
    // the shift. Byte 0x3A becomes "3a".
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// Numbers come out in decimal however they were entered: a dword set as 0x10 is printed as 16.
// Binary output can be given back to set as it is, since ParseHex reads the same digits.
std::string Format(const RegValue& v) {
    switch (v.type) {
        case RegType::String: return v.text;
        case RegType::Dword: return std::to_string(v.dword);
        case RegType::Qword: return std::to_string(v.qword);
        case RegType::Binary: return Hex(v.bytes);
    }
    return {};
}

// Decimal, or hex with a 0x prefix; no sign, no trailing text.
std::optional<std::uint64_t> ParseNumber(const std::string& text, std::uint64_t max) {
    // strtoull accepts a leading minus and wraps the result, so without this test the qword "-1"
    // would be stored as the largest 64-bit number.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    // A bare "0x" is too short to count as hex; read as decimal it stops at the x and is refused
    // below. The base is explicit, so "010" is ten, not octal eight.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoull sets errno on overflow but doesn't clear it on success, so an old error would make
    // a good number look bad.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    // Refuses overflow past 64 bits, trailing text, a missing digit and a number above the
    // caller's limit. For a dword, "4294967296" parses fine but is one more than 0xFFFFFFFF, so it
    // is refused instead of being cut to 0.
    if (errno != 0 || !end || *end != '\0' || end == text.c_str() + (hex ? 2 : 0) || v > max) return std::nullopt;
    return v;
}

std::optional<std::string> ParseHex(const std::string& text) {
    // An odd count would leave half a byte. Empty text passes and gives an empty binary value.
    if (text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "3A" gives hi 3 and lo 10, and 3 << 4 | 10 is 0x3A.
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

// The nullopt result does not tell an unknown type from a bad value; Run checks the type name
// beforehand so that it can word the two errors differently.
std::optional<RegValue> ParseValue(const std::string& type, const std::string& text) {
    RegValue v;
    const std::string t = Upper(type);
    if (t == "STRING") {
        v.type = RegType::String;
        v.text = text;
    } else if (t == "DWORD") {
        auto n = ParseNumber(text, 0xFFFFFFFFull);
        if (!n) return std::nullopt;
        v.type = RegType::Dword;
        v.dword = static_cast<std::uint32_t>(*n);
    } else if (t == "QWORD") {
        // All 64 bits set is the largest possible limit, so only the overflow test inside
        // ParseNumber bounds a qword.
        auto n = ParseNumber(text, ~std::uint64_t{0});
        if (!n) return std::nullopt;
        v.type = RegType::Qword;
        v.qword = *n;
    } else if (t == "BINARY") {
        auto bytes = ParseHex(text);
        if (!bytes) return std::nullopt;
        v.type = RegType::Binary;
        v.bytes = *bytes;
    } else {
        return std::nullopt;
    }
    return v;
}

// The user's store is named without a view even when --view32 was given. HKCR is reported as part
// of the machine store.
const char* StoreName(RegRoot root, RegView view) {
    if (root == RegRoot::CurrentUser) return "the user's store";
    return view == RegView::View32 ? "the machine store's 32-bit view" : "the machine store";
}

// Says on stderr what was not found: the key, or the value in a key that exists.
int NotFound(RegRoot root, const std::string& key, const std::string* value, RegView view) {
    // The root is shown in its short form, whichever spelling was typed.
    const std::string shown = std::string(root == RegRoot::CurrentUser ? "HKCU" : root == RegRoot::ClassesRoot ? "HKCR" : "HKLM") +
                              (key.empty() ? "" : "\\" + key);
    // Called after an operation has already failed; asking for the key again is what separates a
    // missing key from a missing value. A null value pointer means that no value name was
    // involved.
    if (!Registry::KeyExists(root, key, view))
        std::fprintf(stderr, "orb-reg: %s: no such key in %s\n", shown.c_str(), StoreName(root, view));
    else if (value)
        std::fprintf(stderr, "orb-reg: %s: the key has no value \"%s\" in %s\n", shown.c_str(),
                     value->empty() ? "@" : value->c_str(), StoreName(root, view));
    return kNotFound;
}

// Here args holds only what follows the key, and Run has made sure that it is at most one name.
// With a name the bare value is printed, without type or name, which suits scripts.
int Query(RegRoot root, const std::string& key, const std::vector<std::string>& args, RegView view) {
    if (args.size() == 1) {
        const std::string name = ValueName(args[0]);
        auto v = Registry::GetValue(root, key, name, view);
        if (!v) return NotFound(root, key, &name, view);
        const std::string text = Format(*v) + "\n";
        // Writing by length keeps a string with a zero byte whole; printf with %s would stop
        // there.
        std::fwrite(text.data(), 1, text.size(), stdout);
        return kOk;
    }
    // Checked first because an existing key may have no values and no subkeys: that prints nothing
    // and still succeeds.
    if (!Registry::KeyExists(root, key, view)) return NotFound(root, key, nullptr, view);
    for (const auto& [name, value] : Registry::ListValues(root, key, view)) {
        const std::string line =
            (name.empty() ? std::string("@") : name) + "\t" + TypeName(value.type) + "\t" + Format(value) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    // The trailing backslash tells a subkey from a value line.
    for (const auto& sub : Registry::ListSubkeys(root, key, view)) std::printf("%s\\\n", sub.c_str());
    return kOk;
}

// Options are taken out first, wherever they stand, and the remaining arguments are then read by
// position: command, key, rest.
int Run(const std::vector<std::string>& raw) {
    std::vector<std::string> args;
    RegView view = RegView::Native;
    bool options_done = false;
    for (const auto& a : raw) {
        // After "--" nothing is an option any more, so "set HKCU\X n string -- --view32" stores
        // the text "--view32".
        if (!options_done && a == "--") {
            options_done = true;
        } else if (!options_done && a == "--view32") {
            view = RegView::View32;
        } else if (!options_done && (a == "--help" || a == "-h")) {
            std::fputs(kHelp, stdout);
            return kOk;
        } else {
            // Unknown words with a dash are kept as plain arguments, so a string value such as
            // "-5" needs no "--" before it.
            args.push_back(a);
        }
    }
    if (args.empty()) return Usage("no command");
    const std::string command = args[0];
    if (command == "help") {
        std::fputs(kHelp, stdout);
        return kOk;
    }
    if (args.size() < 2) return Usage(("\"" + command + "\" needs a key, such as HKLM\\Software\\Kestrelvane").c_str());
    // Has no value until ParseKey succeeds, so the return below has to come before any use.
    RegRoot root;
    std::string key;
    if (!ParseKey(args[1], &root, &key)) return Usage("the key must start with HKLM, HKCU or HKCR");
    // The size test above guarantees two elements, so the range is valid and is empty when nothing
    // follows the key.
    const std::vector<std::string> rest(args.begin() + 2, args.end());

    if (command == "query") {
        if (rest.size() > 1) return Usage("query takes a key and at most one value name");
        return Query(root, key, rest, view);
    }
    if (command == "set") {
        if (rest.size() != 3) return Usage("set takes a key, a value name, a type and a value");
        std::string type = rest[1];
        for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // With the type settled here, a failure of ParseValue can only mean that the value is bad,
        // which is what the next message says.
        if (type != "STRING" && type != "DWORD" && type != "QWORD" && type != "BINARY")
            return Usage(("unknown type \"" + rest[1] + "\" (string, dword, qword or binary)").c_str());
        auto value = ParseValue(rest[1], rest[2]);
        if (!value)
            return Usage(("\"" + rest[2] + "\" is not a " + rest[1] +
                          (type == "BINARY" ? " value (hex digits, two per byte)" : " value (a decimal or 0x number that fits)"))
                             .c_str());
        // A refused write shares status 1 with "not found". The hint about root is added only for
        // the roots outside HKCU and only when the process isn't root already.
        if (!Registry::SetValue(root, key, ValueName(rest[0]), *value, view)) {
            std::fprintf(stderr, "orb-reg: %s could not be written%s\n", StoreName(root, view),
                         root != RegRoot::CurrentUser && geteuid() != 0 ? " (the machine store needs root)" : "");
            return kNotFound;
        }
        return kOk;
    }
    if (command == "delete") {
        if (rest.size() > 1) return Usage("delete takes a key and at most one value name");
        const std::string name = rest.empty() ? "" : ValueName(rest[0]);
        // The number of arguments decides, not whether the name is empty: "delete HKCU\X @" has an
        // empty name yet removes just the default value, while "delete HKCU\X" removes the key
        // with everything below it. Testing name.empty() here would turn the first into the
        // second.
        const bool done = rest.empty() ? Registry::DeleteKey(root, key, view) : Registry::DeleteValue(root, key, name, view);
        return done ? kOk : NotFound(root, key, rest.empty() ? nullptr : &name, view);
    }
    if (command == "list") {
        if (!rest.empty()) return Usage("list takes a key only");
        if (!Registry::KeyExists(root, key, view)) return NotFound(root, key, nullptr, view);
        // Plain names without the backslash that query adds, as there are no value lines to tell
        // them from.
        for (const auto& sub : Registry::ListSubkeys(root, key, view)) std::printf("%s\n", sub.c_str());
        return kOk;
    }
    return Usage(("unknown command \"" + command + "\"").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return Run(args);
}
