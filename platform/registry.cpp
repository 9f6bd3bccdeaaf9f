/*
 * Translates registry calls with a root, a key string and a view into operations on a
 * RegistryStore. They share one path: Locate picks the store file, view number and key components,
 * OpenFor opens the store, one store method does the work, and the store is closed on return. No
 * handle or cache lives between calls, so two calls in a row are separate transactions and another
 * process may change the store between them. Calls that write values or create keys may create the
 * store; reads and deletes treat a missing one as nothing found.
 */
#include "platform/registry.h"

#include "platform/folders.h"
#include "platform/registry_store.h"

namespace orb::platform {

namespace {

// Where a (root, key, view) lives: the store file and the components below that store's root.
struct Location {
    std::string path;
    RegistryStore::Kind kind = RegistryStore::Kind::Machine;
    int view = 64;
    RegistryStore::Path key;
};

// "\" separates components; leading, trailing and repeated separators are ignored.
RegistryStore::Path SplitKey(const std::string& key) {
    RegistryStore::Path parts;
    std::string part;
    for (char c : key) {
        if (c == '\\') {
            // Empty parts are dropped here: "\A\\B\" gives {"A", "B"}.
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

// Turns a caller's key into store coordinates. ClassesRoot has no store of its own but is a prefix
// in the machine store: ".txt\shell" with View32 becomes view 32 and {"Software", "Classes",
// ".txt", "shell"}.
Location Locate(RegRoot root, const std::string& key, RegView view) {
    Location loc;
    loc.path = Registry::StorePath(root);
    if (root == RegRoot::CurrentUser) {
        loc.kind = RegistryStore::Kind::User;
        loc.view = 64;  // one view only
    } else {
        loc.kind = RegistryStore::Kind::Machine;
        loc.view = view == RegView::View32 ? 32 : 64;
    }
    if (root == RegRoot::ClassesRoot) loc.key = {"Software", "Classes"};
    for (auto& part : SplitKey(key)) loc.key.push_back(std::move(part));
    return loc;
}

// Gives null when the store cannot be opened, which includes the empty path that StorePath returns
// without a user state folder; callers must test the pointer.
std::unique_ptr<RegistryStore> OpenFor(const Location& loc, bool create) {
    return RegistryStore::Open(loc.path, loc.kind, create);
}

}  // namespace

std::string Registry::StorePath(RegRoot root) {
    if (root == RegRoot::CurrentUser) {
        std::string folder = UserStateFolder();
        if (folder.empty()) return {};
        return folder + "/orb/registry.sqlite3";
    }
    return SysPath("/var/lib/orb/registry.sqlite3");
}

std::optional<RegValue> Registry::GetValue(RegRoot root, const std::string& key, const std::string& name,
                                           RegView view) {
    Location loc = Locate(root, key, view);
    auto store = OpenFor(loc, false);
    if (!store) return std::nullopt;
    return store->GetValue(loc.view, loc.key, name);
}

std::optional<std::string> Registry::GetString(RegRoot root, const std::string& key, const std::string& name,
                                               RegView view) {
    auto v = GetValue(root, key, name, view);
    if (!v || v->type != RegType::String) return std::nullopt;
    return v->text;
}

// No conversion takes place: a String that holds digits gives nullopt, just like a missing value.
std::optional<std::uint32_t> Registry::GetDword(RegRoot root, const std::string& key, const std::string& name,
                                                RegView view) {
    auto v = GetValue(root, key, name, view);
    if (!v || v->type != RegType::Dword) return std::nullopt;
    return v->dword;
}

bool Registry::SetValue(RegRoot root, const std::string& key, const std::string& name, const RegValue& value,
                        RegView view) {
    Location loc = Locate(root, key, view);
    // With create set, the first write also makes the folder, the file and its tables.
    auto store = OpenFor(loc, true);
    return store && store->SetValue(loc.view, loc.key, name, value);
}

bool Registry::SetString(RegRoot root, const std::string& key, const std::string& name, const std::string& text,
                         RegView view) {
    RegValue v;
    v.type = RegType::String;
    v.text = text;
    return SetValue(root, key, name, v, view);
}

bool Registry::SetDword(RegRoot root, const std::string& key, const std::string& name, std::uint32_t value,
                        RegView view) {
    RegValue v;
    v.type = RegType::Dword;
    v.dword = value;
    return SetValue(root, key, name, v, view);
}

bool Registry::DeleteValue(RegRoot root, const std::string& key, const std::string& name, RegView view) {
    Location loc = Locate(root, key, view);
    // Opened without create, so a delete that finds no store fails without leaving a new file
    // behind.
    auto store = OpenFor(loc, false);
    return store && store->DeleteValue(loc.view, loc.key, name);
}

// The emptiness test is made on the caller's key, before Locate: for ClassesRoot, Locate turns "\"
// into {"Software", "Classes"}, which the store's own check for an empty path would let through.
bool Registry::DeleteKey(RegRoot root, const std::string& key, RegView view) {
    // The roots themselves (and the classes root inside the machine store) stay.
    if (SplitKey(key).empty()) return false;
    Location loc = Locate(root, key, view);
    auto store = OpenFor(loc, false);
    return store && store->DeleteKey(loc.view, loc.key);
}

bool Registry::KeyExists(RegRoot root, const std::string& key, RegView view) {
    Location loc = Locate(root, key, view);
    auto store = OpenFor(loc, false);
    return store && store->KeyExists(loc.view, loc.key);
}

bool Registry::CreateKey(RegRoot root, const std::string& key, RegView view) {
    Location loc = Locate(root, key, view);
    auto store = OpenFor(loc, true);
    return store && store->CreateKey(loc.view, loc.key);
}

std::vector<std::string> Registry::ListSubkeys(RegRoot root, const std::string& key, RegView view) {
    Location loc = Locate(root, key, view);
    auto store = OpenFor(loc, false);
    if (!store) return {};
    // The store's nullopt, for a missing key or a failed read, becomes the same empty list as a
    // key without subkeys; a caller that must know whether the key is there asks KeyExists.
    return store->ListSubkeys(loc.view, loc.key).value_or(std::vector<std::string>{});
}

std::vector<std::pair<std::string, RegValue>> Registry::ListValues(RegRoot root, const std::string& key,
                                                                   RegView view) {
    Location loc = Locate(root, key, view);
    auto store = OpenFor(loc, false);
    if (!store) return {};
    return store->ListValues(loc.view, loc.key).value_or(std::vector<std::pair<std::string, RegValue>>{});
}

}  // namespace orb::platform
