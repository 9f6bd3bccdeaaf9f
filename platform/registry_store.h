// One registry store file in SQLite: a tree of keys per view with typed values. Key and value
// names are matched by their ASCII lower-case form and kept with the spelling of their creation.
// Every statement binds its parameters; no SQL text is ever built from a name or a value.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

struct sqlite3;

namespace orb::platform {

class RegistryStore {
public:
    enum class Kind { Machine, User };  // file and folder modes: 0644/0755 or 0600/0700

    // Opens the store file. With create, the folder, the file and the tables are made when
    // missing; without, a missing file gives nullptr. nullptr on any failure.
    static std::unique_ptr<RegistryStore> Open(const std::string& path, Kind kind, bool create);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // Key paths are the components below the root of the view (already split, none empty).
    using Path = std::vector<std::string>;

    // Read-only operations.
    bool KeyExists(int view, const Path& key);
    std::optional<RegValue> GetValue(int view, const Path& key, const std::string& name);
    std::optional<std::vector<std::string>> ListSubkeys(int view, const Path& key);
    std::optional<std::vector<std::pair<std::string, RegValue>>> ListValues(int view, const Path& key);

    // Writing operations, each one transaction.
    bool CreateKey(int view, const Path& key);
    bool SetValue(int view, const Path& key, const std::string& name, const RegValue& value);
    bool DeleteValue(int view, const Path& key, const std::string& name);
    bool DeleteKey(int view, const Path& key);  // with all subkeys and values

private:
    explicit RegistryStore(sqlite3* db) : db_(db) {}
    bool Exec(const char* sql);
    bool Begin(bool write);
    bool Commit();
    void Rollback();
    std::optional<std::int64_t> RootId(int view);
    std::optional<std::int64_t> FindKey(int view, const Path& key);
    std::optional<std::int64_t> EnsureKey(int view, const Path& key);
    bool InitSchema();

    sqlite3* db_ = nullptr;
};

// ASCII lower case, the form names are compared in.
std::string RegistryFold(const std::string& name);

}  // namespace orb::platform
