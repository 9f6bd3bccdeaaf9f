// A registry store file that another program wrote (or damaged): raw rows go straight into its
// tables, whatever the store itself would never write, and then the store reads and writes it.
//
// Input lines (rows are written before the operations run, in any order of lines):
//   K id parent view name [lname]      a key row
//   V key_id type name i:N|t:TEXT|b:HEX|n   a value row (data as integer, text, blob or null)
//   G|L|E|D view path [name [text]]    get value, list, exists, delete key
//   S|X view path name [text]          set a string value, delete a value
// Paths are components joined by '\'.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "platform/registry_store.h"

namespace {

using orb::platform::RegistryStore;

struct Files {
    std::string folder;
    std::string path;
    std::unique_ptr<RegistryStore> store;
    sqlite3* raw = nullptr;
};

void RemoveFiles();

Files& F() {
    static Files* files = [] {
        auto* f = new Files;
        std::string name = orb::fuzz::TempTemplate("orb-fuzz-reg");
        FUZZ_CHECK(mkdtemp(name.data()) != nullptr);
        f->folder = name;
        f->path = name + "/registry.sqlite3";
        f->store = RegistryStore::Open(f->path, RegistryStore::Kind::User, true);
        FUZZ_CHECK(f->store != nullptr);
        FUZZ_CHECK(sqlite3_open_v2(f->path.c_str(), &f->raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
        sqlite3_busy_timeout(f->raw, 5000);
        sqlite3_exec(f->raw, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
        std::atexit(RemoveFiles);
        return f;
    }();
    return *files;
}

void RemoveFiles() {
    Files& f = F();
    f.store.reset();
    sqlite3_close(f.raw);
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((f.path + suffix).c_str());
    rmdir(f.folder.c_str());
}

void Exec(const char* sql) { FUZZ_CHECK(sqlite3_exec(F().raw, sql, nullptr, nullptr, nullptr) == SQLITE_OK); }

long long Number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::string Unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

void InsertKey(const std::vector<std::string>& w) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(F().raw, "INSERT OR IGNORE INTO keys(id, parent, view, name, lname) VALUES (?1, ?2, ?3, ?4, ?5)", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, Number(w[1]));
    sqlite3_bind_int64(s, 2, Number(w[2]));
    sqlite3_bind_int64(s, 3, Number(w[3]));
    sqlite3_bind_text(s, 4, w[4].data(), static_cast<int>(w[4].size()), SQLITE_TRANSIENT);
    const std::string lname = w.size() > 5 ? w[5] : orb::platform::RegistryFold(w[4]);
    sqlite3_bind_text(s, 5, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
}

void InsertValue(const std::vector<std::string>& w) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(F().raw, "INSERT OR IGNORE INTO vals(key_id, name, lname, type, data) VALUES (?1, ?2, ?3, ?4, ?5)", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, Number(w[1]));
    sqlite3_bind_text(s, 2, w[3].data(), static_cast<int>(w[3].size()), SQLITE_TRANSIENT);
    const std::string lname = orb::platform::RegistryFold(w[3]);
    sqlite3_bind_text(s, 3, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, Number(w[2]));
    const std::string d = w[4];
    const std::string body = d.size() > 2 ? d.substr(2) : std::string();
    if (d.rfind("i:", 0) == 0) {
        sqlite3_bind_int64(s, 5, Number(body));
    } else if (d.rfind("t:", 0) == 0) {
        sqlite3_bind_text(s, 5, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    } else if (d.rfind("b:", 0) == 0) {
        const std::string blob = Unhex(body);
        sqlite3_bind_blob(s, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(s, 5);
    }
    sqlite3_step(s);
    sqlite3_finalize(s);
}

RegistryStore::Path PathOf(const std::string& text) {
    RegistryStore::Path path;
    for (std::string& part : orb::fuzz::Split(text, '\\', 64))
        if (!part.empty()) path.push_back(std::move(part));
    return path;
}

void Operate(const std::vector<std::string>& w) {
    RegistryStore& store = *F().store;
    const int view = static_cast<int>(Number(w[1]));
    const RegistryStore::Path path = PathOf(w[2]);
    const std::string name = w.size() > 3 ? w[3] : std::string();
    switch (w[0][0]) {
        case 'G': (void)store.GetValue(view, path, name); break;
        case 'L':
            (void)store.ListSubkeys(view, path);
            (void)store.ListValues(view, path);
            break;
        case 'E': (void)store.KeyExists(view, path); break;
        case 'D':
            if (store.DeleteKey(view, path)) {
                FUZZ_CHECK(!store.KeyExists(view, path));
                // A root is never deleted, whatever the rows say.
                FUZZ_CHECK(store.KeyExists(64, {}) && store.KeyExists(32, {}));
            }
            break;
        case 'S': {
            orb::platform::RegValue v;
            v.text = w.size() > 4 ? w[4] : std::string();
            if (store.SetValue(view, path, name, v)) {
                auto back = store.GetValue(view, path, name);
                FUZZ_CHECK(back && back->type == orb::platform::RegType::String && back->text == v.text);
            }
            break;
        }
        case 'X': (void)store.DeleteValue(view, path, name); break;
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    F();
    Exec("BEGIN; DELETE FROM vals; DELETE FROM keys;"
         "INSERT INTO keys(parent, view, name, lname) VALUES (0, 64, '', ''), (0, 32, '', ''); COMMIT");
    std::vector<std::vector<std::string>> lines;
    for (const std::string& line : orb::fuzz::Split(orb::fuzz::Text(data, size), '\n', 48))
        lines.push_back(orb::fuzz::Split(line, ' ', 6));
    // The rows first, in one transaction of this connection; then the store's own operations.
    Exec("BEGIN");
    for (const auto& w : lines) {
        if (w[0] == "K" && w.size() >= 5) InsertKey(w);
        else if (w[0] == "V" && w.size() >= 5) InsertValue(w);
    }
    Exec("COMMIT");
    for (const auto& w : lines)
        if (w[0].size() == 1 && w[0] != "K" && w[0] != "V" && w.size() >= 3) Operate(w);
    return 0;
}
