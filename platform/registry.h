// The registry store: keys and typed values with Windows registry semantics, kept in SQLite so
// that several processes share it. Machine store: SysPath("/var/lib/orb/registry.sqlite3");
// user store: $XDG_STATE_HOME/orb/registry.sqlite3. Key paths use "\" between components and are
// compared case-insensitively (ASCII); the empty value name is the default value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orb::platform {

enum class RegRoot { LocalMachine, CurrentUser, ClassesRoot };  // ClassesRoot = machine "Software\Classes"
enum class RegView { Native, View32 };  // the user store has one view; Native is the 64-bit view
enum class RegType { String, Dword, Qword, Binary };

struct RegValue {
    RegType type = RegType::String;
    std::string text;            // String
    std::uint32_t dword = 0;     // Dword
    std::uint64_t qword = 0;     // Qword
    std::string bytes;           // Binary
};

class Registry {
public:
    // Reads a string value; nullopt when the key or value is missing or not a string.
    static std::optional<std::string> GetString(RegRoot root, const std::string& key, const std::string& name,
                                                RegView view = RegView::Native);
    static std::optional<std::uint32_t> GetDword(RegRoot root, const std::string& key, const std::string& name,
                                                 RegView view = RegView::Native);
    static std::optional<RegValue> GetValue(RegRoot root, const std::string& key, const std::string& name,
                                            RegView view = RegView::Native);
    // Writes a value, creating the missing keys (create semantics). False on failure.
    static bool SetValue(RegRoot root, const std::string& key, const std::string& name, const RegValue& value,
                         RegView view = RegView::Native);
    static bool SetString(RegRoot root, const std::string& key, const std::string& name, const std::string& text,
                          RegView view = RegView::Native);
    static bool SetDword(RegRoot root, const std::string& key, const std::string& name, std::uint32_t value,
                         RegView view = RegView::Native);
    static bool DeleteValue(RegRoot root, const std::string& key, const std::string& name,
                            RegView view = RegView::Native);
    // Deletes the key with all its subkeys and values.
    static bool DeleteKey(RegRoot root, const std::string& key, RegView view = RegView::Native);
    static bool KeyExists(RegRoot root, const std::string& key, RegView view = RegView::Native);
    // Creates the key (and missing parents) empty if missing.
    static bool CreateKey(RegRoot root, const std::string& key, RegView view = RegView::Native);
    // Subkey names (spelling of creation) in ascending case-insensitive order; empty when missing.
    static std::vector<std::string> ListSubkeys(RegRoot root, const std::string& key, RegView view = RegView::Native);
    // Value names of the key with their values.
    static std::vector<std::pair<std::string, RegValue>> ListValues(RegRoot root, const std::string& key,
                                                                   RegView view = RegView::Native);
    // Path of the store file for a root (for tools and tests).
    static std::string StorePath(RegRoot root);
};

}  // namespace orb::platform
