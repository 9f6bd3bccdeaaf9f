/*
 * Keeps a tree of registry keys and their typed values in an SQLite file that several processes
 * can use at once. Open prepares the file and, when asked to create, has InitSchema set up WAL
 * mode, the two tables and one root row for each view. Key rows hold their parent's id, so a path
 * is resolved one component at a time from the root, comparing folded names. Operations on keys
 * and values each run in a single transaction: Begin, FindKey or EnsureKey, the work on the rows
 * found, then Commit or Rollback. FindKey and EnsureKey rely on the caller's transaction.
 */
#include "platform/registry_store.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace orb::platform {

namespace {

// How long an operation waits for another thread or process that holds the store's write lock
// (each holds it for one short transaction only): long enough that many writers on a loaded
// machine never fail for waiting, short enough that a hung holder is not waited for forever.
constexpr int kBusyTimeoutMs = 60000;

// Value type numbers as stored (the classic registry numbers).
int TypeCode(RegType t) {
    // Existing store files depend on these numbers; changing one would make stored values
    // unreadable or give them another type.
    switch (t) {
        case RegType::String: return 1;
        case RegType::Binary: return 3;
        case RegType::Dword: return 4;
        case RegType::Qword: return 11;
    }
    return 0;
}

// The inverse of TypeCode, so the two switches must stay in step. For a number outside them
// GetValue reports no value and ListValues skips the row.
std::optional<RegType> TypeFromCode(int code) {
    switch (code) {
        case 1: return RegType::String;
        case 3: return RegType::Binary;
        case 4: return RegType::Dword;
        case 11: return RegType::Qword;
        default: return std::nullopt;
    }
}

// A prepared statement that finalises itself.
class Stmt {
public:
    // A failed prepare leaves stmt_ null; Bind then does nothing and Step reports SQLITE_ERROR, so
    // callers need to check only the result of Step.
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    Stmt& Bind(int i, std::int64_t v) {
        if (stmt_) bind_ok_ &= sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK;
        return *this;
    }
    Stmt& Bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, because callers pass temporaries such as
        // RegistryFold(name) that are gone before Step.
        if (stmt_) bind_ok_ &= sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Stmt& BindBlob(int i, const std::string& v) {
        if (stmt_) bind_ok_ &= sqlite3_bind_blob(stmt_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                                                 SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() {
        if (!stmt_ || !bind_ok_) return SQLITE_ERROR;
        return sqlite3_step(stmt_);
    }
    std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string Text(int col) const {
        // The length comes from sqlite3_column_bytes, so zero bytes inside the data survive and
        // ReadValue can use this for Binary too. SQLite's pointer does not outlive the next step,
        // hence the copy.
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        int n = sqlite3_column_bytes(stmt_, col);
        return p && n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool bind_ok_ = true;
};

bool EnsureFolder(const std::string& path, mode_t mode) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!MakeFolders(path, mode) || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    chmod(path.c_str(), mode);  // the last folder is ours: exactly the mode of its kind
    return true;
}

// Creates the empty store file with its mode, never through a link.
bool EnsureFile(const std::string& path, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno == EEXIST;
    // The umask cuts the mode given to open: 0644 under umask 077 would become 0600, so the mode
    // is set again on the descriptor.
    bool ok = fchmod(fd, mode) == 0;
    close(fd);
    return ok;
}

RegValue ReadValue(const Stmt& s, int data_col, RegType type) {
    RegValue v;
    v.type = type;
    switch (type) {
        case RegType::String: v.text = s.Text(data_col); break;
        case RegType::Binary: v.bytes = s.Text(data_col); break;
        case RegType::Dword: v.dword = static_cast<std::uint32_t>(s.Int(data_col)); break;
        case RegType::Qword: v.qword = static_cast<std::uint64_t>(s.Int(data_col)); break;
    }
    return v;
}

}  // namespace

// Folds only A to Z, so the result does not depend on the locale and the bytes of other UTF-8
// letters stay as they are. The lname columns hold this form; with a different folding, names
// already stored might no longer be found.
std::string RegistryFold(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Without create, a missing file gives null and the schema is not touched; on a file without the
// tables the later statements fail to prepare, and lookups report nothing found.
std::unique_ptr<RegistryStore> RegistryStore::Open(const std::string& path, Kind kind, bool create) {
    const mode_t file_mode = kind == Kind::Machine ? 0644 : 0600;
    const mode_t dir_mode = kind == Kind::Machine ? 0755 : 0700;
    if (path.empty()) return nullptr;
    if (create) {
        std::size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0 && !EnsureFolder(path.substr(0, slash), dir_mode)) return nullptr;
        if (!EnsureFile(path, file_mode)) return nullptr;
    } else {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    }
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection, so one RegistryStore must not be
    // used by two threads at once; separate stores on the same file are coordinated through file
    // locks.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and that handle still has to be
        // closed.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    std::unique_ptr<RegistryStore> store(new RegistryStore(db));
    if (create && !store->InitSchema()) return nullptr;
    return store;
}

// sqlite3_close refuses while statements are open; the Stmt objects are local to the methods, so
// none is left by now.
RegistryStore::~RegistryStore() { sqlite3_close(db_); }

bool RegistryStore::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool RegistryStore::InitSchema() {
    {
        // A store that is already set up needs no write at all.
        Stmt s(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')");
        if (s.Step() == SQLITE_ROW && s.Int(0) == 2) {
            Stmt mode(db_, "PRAGMA journal_mode");
            if (mode.Step() == SQLITE_ROW && RegistryFold(mode.Text(0)) == "wal") return true;
        }
    }
    // Switching to WAL needs the file to itself for a moment; another process opening the new
    // store at the same time may make it wait.
    bool wal = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    while (!wal && std::chrono::steady_clock::now() < give_up) {
        Stmt s(db_, "PRAGMA journal_mode=WAL");
        // A row that names another mode means the switch did not happen, and the loop tries again.
        // For errors, the low byte is the primary code: the extended code SQLITE_BUSY_RECOVERY,
        // 261, masks to 5, which is SQLITE_BUSY.
        const int r = s.Step();
        if (r == SQLITE_ROW && RegistryFold(s.Text(0)) == "wal") {
            wal = true;
            break;
        }
        // Only a busy store is worth waiting for; anything else (not a database) fails now.
        if (r != SQLITE_ROW && (r & 0xFF) != SQLITE_BUSY && (r & 0xFF) != SQLITE_LOCKED) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!wal) return false;
    // SQLite cannot switch to WAL inside a transaction, so this one starts only after the switch.
    if (!Begin(true)) return false;
    // IF NOT EXISTS and OR IGNORE let two processes set up the store one after the other: the
    // second finds the tables, and the UNIQUE constraint drops its root rows. SQLite numbers these
    // rows from 1, so parent 0 is no key's id and marks the roots.
    bool ok = Exec("CREATE TABLE IF NOT EXISTS keys("
                   " id INTEGER PRIMARY KEY,"
                   " parent INTEGER NOT NULL,"
                   " view INTEGER NOT NULL,"
                   " name TEXT NOT NULL,"
                   " lname TEXT NOT NULL,"
                   " UNIQUE(parent, view, lname))") &&
              Exec("CREATE TABLE IF NOT EXISTS vals("
                   " key_id INTEGER NOT NULL,"
                   " name TEXT NOT NULL,"
                   " lname TEXT NOT NULL,"
                   " type INTEGER NOT NULL,"
                   " data BLOB,"
                   " PRIMARY KEY(key_id, lname))") &&
              Exec("INSERT OR IGNORE INTO keys(parent, view, name, lname) VALUES (0, 64, '', ''), (0, 32, '', '')");
    if (!ok) {
        Rollback();
        return false;
    }
    return Commit();
}

// BEGIN IMMEDIATE takes the write lock at the start, where the busy timeout can wait for it. A
// plain BEGIN that reads first and writes later can fail with SQLITE_BUSY at once if another
// writer has committed in between.
bool RegistryStore::Begin(bool write) { return Exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
bool RegistryStore::Commit() {
    if (Exec("COMMIT")) return true;
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
    Rollback();
    return false;
}
void RegistryStore::Rollback() { Exec("ROLLBACK"); }

std::optional<std::int64_t> RegistryStore::RootId(int view) {
    Stmt s(db_, "SELECT id FROM keys WHERE parent = 0 AND view = ?1 AND lname = ''");
    s.Bind(1, std::int64_t{view});
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return s.Int(0);
}

// An empty path gives the root's id. For {"Software", "Classes"} the loop runs two queries: the
// root's id as parent finds Software, whose id as parent finds Classes. A query error looks the
// same as a missing key.
std::optional<std::int64_t> RegistryStore::FindKey(int view, const Path& key) {
    auto id = RootId(view);
    for (const auto& part : key) {
        if (!id) return std::nullopt;
        Stmt s(db_, "SELECT id FROM keys WHERE parent = ?1 AND view = ?2 AND lname = ?3");
        s.Bind(1, *id).Bind(2, std::int64_t{view}).Bind(3, RegistryFold(part));
        if (s.Step() != SQLITE_ROW) return std::nullopt;
        id = s.Int(0);
    }
    return id;
}

// Needs a write transaction. On failure some parents may already be inserted, so the caller must
// roll back.
std::optional<std::int64_t> RegistryStore::EnsureKey(int view, const Path& key) {
    auto id = RootId(view);
    for (const auto& part : key) {
        if (!id) return std::nullopt;
        const std::string lname = RegistryFold(part);
        Stmt find(db_, "SELECT id FROM keys WHERE parent = ?1 AND view = ?2 AND lname = ?3");
        find.Bind(1, *id).Bind(2, std::int64_t{view}).Bind(3, lname);
        int r = find.Step();
        if (r == SQLITE_ROW) {
            id = find.Int(0);
            continue;
        }
        if (r != SQLITE_DONE) return std::nullopt;
        Stmt add(db_, "INSERT INTO keys(parent, view, name, lname) VALUES (?1, ?2, ?3, ?4)");
        // name keeps the caller's spelling, while lname is what lookups and the UNIQUE constraint
        // compare.
        add.Bind(1, *id).Bind(2, std::int64_t{view}).Bind(3, part).Bind(4, lname);
        if (add.Step() != SQLITE_DONE) return std::nullopt;
        id = sqlite3_last_insert_rowid(db_);
    }
    return id;
}

bool RegistryStore::KeyExists(int view, const Path& key) {
    if (!Begin(false)) return false;
    bool found = FindKey(view, key).has_value();
    Commit();
    return found;
}

std::optional<RegValue> RegistryStore::GetValue(int view, const Path& key, const std::string& name) {
    if (!Begin(false)) return std::nullopt;
    std::optional<RegValue> result;
    // The statement lives inside this block so that it is finalised before Commit; one still open
    // on a row would keep the read going.
    if (auto id = FindKey(view, key)) {
        Stmt s(db_, "SELECT type, data FROM vals WHERE key_id = ?1 AND lname = ?2");
        s.Bind(1, *id).Bind(2, RegistryFold(name));
        if (s.Step() == SQLITE_ROW) {
            if (auto type = TypeFromCode(static_cast<int>(s.Int(0)))) result = ReadValue(s, 1, *type);
        }
    }
    Commit();
    return result;
}

std::optional<std::vector<std::string>> RegistryStore::ListSubkeys(int view, const Path& key) {
    if (!Begin(false)) return std::nullopt;
    std::optional<std::vector<std::string>> result;
    if (auto id = FindKey(view, key)) {
        Stmt s(db_, "SELECT name FROM keys WHERE parent = ?1 AND view = ?2 ORDER BY lname");
        s.Bind(1, *id).Bind(2, std::int64_t{view});
        std::vector<std::string> names;
        int r;
        while ((r = s.Step()) == SQLITE_ROW) names.push_back(s.Text(0));
        // The list is handed out only after SQLITE_DONE, so an error midway gives nullopt and not
        // a shortened list; a key without subkeys gives an empty list.
        if (r == SQLITE_DONE) result = std::move(names);
    }
    Commit();
    return result;
}

std::optional<std::vector<std::pair<std::string, RegValue>>> RegistryStore::ListValues(int view, const Path& key) {
    if (!Begin(false)) return std::nullopt;
    std::optional<std::vector<std::pair<std::string, RegValue>>> result;
    if (auto id = FindKey(view, key)) {
        // An update in SetValue keeps the existing row, so ordering by rowid leaves a rewritten
        // value in its old place.
        Stmt s(db_, "SELECT name, type, data FROM vals WHERE key_id = ?1 ORDER BY rowid");
        s.Bind(1, *id);
        std::vector<std::pair<std::string, RegValue>> values;
        int r;
        while ((r = s.Step()) == SQLITE_ROW) {
            if (auto type = TypeFromCode(static_cast<int>(s.Int(1)))) values.emplace_back(s.Text(0), ReadValue(s, 2, *type));
        }
        if (r == SQLITE_DONE) result = std::move(values);
    }
    Commit();
    return result;
}

bool RegistryStore::CreateKey(int view, const Path& key) {
    if (!Begin(true)) return false;
    if (!EnsureKey(view, key)) {
        Rollback();
        return false;
    }
    return Commit();
}

bool RegistryStore::SetValue(int view, const Path& key, const std::string& name, const RegValue& value) {
    if (!Begin(true)) return false;
    // Missing keys are made in the same transaction as the value, so a failed write leaves neither
    // behind.
    auto id = EnsureKey(view, key);
    if (!id) {
        Rollback();
        return false;
    }
    // The name keeps the spelling it was first written with.
    Stmt s(db_, "INSERT INTO vals(key_id, name, lname, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
                " ON CONFLICT(key_id, lname) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.Bind(1, *id).Bind(2, name).Bind(3, RegistryFold(name)).Bind(4, std::int64_t{TypeCode(value.type)});
    switch (value.type) {
        case RegType::String: s.Bind(5, value.text); break;
        case RegType::Binary: s.BindBlob(5, value.bytes); break;
        case RegType::Dword: s.Bind(5, std::int64_t{value.dword}); break;
        // SQLite integers are signed 64-bit: 0xFFFFFFFFFFFFFFFF is stored as -1, and the cast in
        // ReadValue turns it back.
        case RegType::Qword: s.Bind(5, static_cast<std::int64_t>(value.qword)); break;
    }
    if (s.Step() != SQLITE_DONE) {
        Rollback();
        return false;
    }
    return Commit();
}

bool RegistryStore::DeleteValue(int view, const Path& key, const std::string& name) {
    if (!Begin(true)) return false;
    auto id = FindKey(view, key);
    bool deleted = false;
    if (id) {
        Stmt s(db_, "DELETE FROM vals WHERE key_id = ?1 AND lname = ?2");
        s.Bind(1, *id).Bind(2, RegistryFold(name));
        // A DELETE that matches no row still ends with SQLITE_DONE; sqlite3_changes tells whether
        // a value was there.
        deleted = s.Step() == SQLITE_DONE && sqlite3_changes(db_) > 0;
    }
    if (!deleted) {
        Rollback();
        return false;
    }
    return Commit();
}

bool RegistryStore::DeleteKey(int view, const Path& key) {
    if (key.empty()) return false;  // a root is never deleted
    if (!Begin(true)) return false;
    auto id = FindKey(view, key);
    if (!id) {
        Rollback();
        return false;
    }
    // The subtree never reaches a root (parent 0), even when a damaged store holds a key with id 0
    // under it, and each key is taken once, so a loop in the rows cannot make the walk endless.
    Stmt vals(db_, "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id"
                   " WHERE k.parent <> 0) DELETE FROM vals WHERE key_id IN (SELECT id FROM sub)");
    vals.Bind(1, *id);
    Stmt keys(db_, "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id"
                   " WHERE k.parent <> 0) DELETE FROM keys WHERE id IN (SELECT id FROM sub)");
    keys.Bind(1, *id);
    // The values must go first: both statements work out the subtree from the rows in keys, which
    // the second one removes.
    if (vals.Step() != SQLITE_DONE || keys.Step() != SQLITE_DONE) {
        Rollback();
        return false;
    }
    return Commit();
}

}  // namespace orb::platform
