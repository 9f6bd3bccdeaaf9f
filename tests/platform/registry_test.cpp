#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace orb::platform;

constexpr RegRoot LM = RegRoot::LocalMachine;
constexpr RegRoot CU = RegRoot::CurrentUser;
constexpr RegRoot CR = RegRoot::ClassesRoot;

RegValue Str(const std::string& s) {
    RegValue v;
    v.type = RegType::String;
    v.text = s;
    return v;
}
RegValue Dw(std::uint32_t d) {
    RegValue v;
    v.type = RegType::Dword;
    v.dword = d;
    return v;
}
RegValue Qw(std::uint64_t q) {
    RegValue v;
    v.type = RegType::Qword;
    v.qword = q;
    return v;
}
RegValue Bin(const std::string& b) {
    RegValue v;
    v.type = RegType::Binary;
    v.bytes = b;
    return v;
}

bool Same(const RegValue& a, const RegValue& b) {
    return a.type == b.type && a.text == b.text && a.dword == b.dword && a.qword == b.qword && a.bytes == b.bytes;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Registry, StoresEveryTypeExactly) {
    orb::test::TempTree tree;
    const struct {
        const char* name;
        RegValue value;
    } cases[] = {
        {"text", Str("C:/Program Files/Kestrelvane caf\xc3\xa9")},
        {"empty text", Str("")},
        {"text with nul", Str(std::string("a\0b", 3))},
        {"dword", Dw(0xFFFFFFFFu)},
        {"dword zero", Dw(0)},
        {"qword", Qw(0xFFFFFFFFFFFFFFFFull)},
        {"qword high bit", Qw(0x8000000000000001ull)},
        {"binary", Bin(std::string("\x00\x01\xff\x7f", 4))},
        {"empty binary", Bin("")},
    };
    for (RegRoot root : {LM, CU}) {
        for (const auto& c : cases) {
            ASSERT_TRUE(Registry::SetValue(root, "Software\\Kestrelvane\\Types", c.name, c.value)) << c.name;
            auto got = Registry::GetValue(root, "Software\\Kestrelvane\\Types", c.name);
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_TRUE(Same(*got, c.value)) << c.name;
        }
    }
}

TEST(Registry, ReadingAnotherTypeFails) {
    orb::test::TempTree tree;
    ASSERT_TRUE(Registry::SetDword(LM, "Software\\K", "Install", 1));
    ASSERT_TRUE(Registry::SetString(LM, "Software\\K", "Version", "4.5"));
    ASSERT_TRUE(Registry::SetValue(LM, "Software\\K", "Blob", Bin("1")));
    EXPECT_EQ(Registry::GetDword(LM, "Software\\K", "Install"), 1u);
    EXPECT_EQ(Registry::GetString(LM, "Software\\K", "Install"), std::nullopt);
    EXPECT_EQ(Registry::GetDword(LM, "Software\\K", "Version"), std::nullopt);
    EXPECT_EQ(Registry::GetString(LM, "Software\\K", "Blob"), std::nullopt);
    // Writing another type replaces the value and its type.
    ASSERT_TRUE(Registry::SetString(LM, "Software\\K", "Install", "yes"));
    EXPECT_EQ(Registry::GetDword(LM, "Software\\K", "Install"), std::nullopt);
    EXPECT_EQ(Registry::GetString(LM, "Software\\K", "Install"), "yes");
}

TEST(Registry, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
    orb::test::TempTree tree;
    ASSERT_TRUE(Registry::SetString(LM, "Software\\Kestrelvane\\Suite", "Version", "1"));
    ASSERT_TRUE(Registry::SetString(LM, "SOFTWARE\\KESTRELVANE\\suite", "VERSION", "2"));
    EXPECT_EQ(Registry::GetString(LM, "software\\kestrelVANE\\SUITE", "version"), "2");
    EXPECT_EQ(Registry::ListSubkeys(LM, "Software"), (std::vector<std::string>{"Kestrelvane"}));
    auto values = Registry::ListValues(LM, "Software\\Kestrelvane\\Suite");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].first, "Version");
    // Only ASCII letters fold: other bytes must match exactly.
    ASSERT_TRUE(Registry::SetString(LM, "Software\\\xc3\x89t\xc3\xa9", "v", "x"));
    EXPECT_FALSE(Registry::KeyExists(LM, "Software\\\xc3\xa9t\xc3\xa9"));
}

TEST(Registry, KeyPathsIgnoreStraySeparators) {
    orb::test::TempTree tree;
    ASSERT_TRUE(Registry::SetString(LM, "\\Software\\\\A\\B\\", "n", "v"));
    for (const char* path : {"Software\\A\\B", "Software\\A\\B\\", "\\\\Software\\A\\\\B", "software\\a\\b"})
        EXPECT_EQ(Registry::GetString(LM, path, "n"), "v") << path;
    EXPECT_EQ(Registry::ListSubkeys(LM, "Software\\A"), (std::vector<std::string>{"B"}));
    // "/" is an ordinary character of a key name.
    ASSERT_TRUE(Registry::SetString(LM, "Software\\a/b", "n", "slash"));
    EXPECT_EQ(Registry::GetString(LM, "Software\\a/b", "n"), "slash");
    EXPECT_EQ(Registry::GetString(LM, "Software\\a\\b", "n"), "v");
}

TEST(Registry, DefaultValueIsTheEmptyName) {
    orb::test::TempTree tree;
    ASSERT_TRUE(Registry::SetString(CR, "kvorb\\shell\\open\\command", "", "run %1"));
    EXPECT_EQ(Registry::GetString(CR, "kvorb\\shell\\open\\command", ""), "run %1");
    EXPECT_EQ(Registry::GetString(CR, "kvorb\\shell\\open\\command", "other"), std::nullopt);
    auto values = Registry::ListValues(CR, "kvorb\\shell\\open\\command");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].first, "");
}

TEST(Registry, RootsAndViewsAreSeparate) {
    orb::test::TempTree tree;
    ASSERT_TRUE(Registry::SetString(LM, "Software\\P", "where", "lm64"));
    ASSERT_TRUE(Registry::SetString(LM, "Software\\P", "where", "lm32", RegView::View32));
    ASSERT_TRUE(Registry::SetString(CU, "Software\\P", "where", "cu"));
    EXPECT_EQ(Registry::GetString(LM, "Software\\P", "where"), "lm64");
    EXPECT_EQ(Registry::GetString(LM, "Software\\P", "where", RegView::View32), "lm32");
    EXPECT_EQ(Registry::GetString(CU, "Software\\P", "where"), "cu");
    // The user store has one view.
    EXPECT_EQ(Registry::GetString(CU, "Software\\P", "where", RegView::View32), "cu");
    ASSERT_TRUE(Registry::SetString(CU, "Software\\Q", "n", "via32", RegView::View32));
    EXPECT_EQ(Registry::GetString(CU, "Software\\Q", "n"), "via32");
    // The classes root is the machine store's Software\Classes, per view.
    ASSERT_TRUE(Registry::SetString(CR, ".kv", "", "kvfile"));
    EXPECT_EQ(Registry::GetString(LM, "Software\\Classes\\.kv", ""), "kvfile");
    EXPECT_EQ(Registry::GetString(CR, ".kv", "", RegView::View32), std::nullopt);
    EXPECT_EQ(Registry::GetString(CU, "Software\\Classes\\.kv", ""), std::nullopt);
    // Deleting in one view leaves the other.
    ASSERT_TRUE(Registry::DeleteKey(LM, "Software\\P", RegView::View32));
    EXPECT_EQ(Registry::GetString(LM, "Software\\P", "where"), "lm64");
}

TEST(Registry, CreateSemanticsMakeEmptyKeys) {
    orb::test::TempTree tree;
    EXPECT_FALSE(Registry::KeyExists(LM, "Software\\Microsoft\\Internet Explorer"));
    ASSERT_TRUE(Registry::CreateKey(LM, "Software\\Microsoft\\Internet Explorer", RegView::View32));
    EXPECT_TRUE(Registry::KeyExists(LM, "Software\\Microsoft", RegView::View32));
    EXPECT_TRUE(Registry::KeyExists(LM, "Software\\Microsoft\\Internet Explorer", RegView::View32));
    EXPECT_FALSE(Registry::KeyExists(LM, "Software\\Microsoft\\Internet Explorer"));
    EXPECT_TRUE(Registry::ListValues(LM, "Software\\Microsoft\\Internet Explorer", RegView::View32).empty());
    EXPECT_EQ(Registry::GetString(LM, "Software\\Microsoft\\Internet Explorer", "Version", RegView::View32),
              std::nullopt);
    EXPECT_TRUE(Registry::CreateKey(LM, "Software\\Microsoft\\Internet Explorer", RegView::View32));  // again
    EXPECT_EQ(Registry::ListSubkeys(LM, "Software\\Microsoft", RegView::View32),
              (std::vector<std::string>{"Internet Explorer"}));
}

TEST(Registry, DeletesKeysWithEverythingBelow) {
    orb::test::TempTree tree;
    const std::string base = "Software\\Kestrelvane";
    ASSERT_TRUE(Registry::SetString(LM, base + "\\Suite", "InstallInfo", "x"));
    ASSERT_TRUE(Registry::SetString(LM, base + "\\Suite\\Deep\\Deeper", "v", "y"));
    ASSERT_TRUE(Registry::SetString(LM, base + "\\Suite2", "v", "sibling"));
    ASSERT_TRUE(Registry::SetString(LM, base, "top", "stays"));

    EXPECT_TRUE(Registry::DeleteKey(LM, base + "\\SUITE"));
    EXPECT_FALSE(Registry::KeyExists(LM, base + "\\Suite"));
    EXPECT_FALSE(Registry::KeyExists(LM, base + "\\Suite\\Deep\\Deeper"));
    EXPECT_EQ(Registry::GetString(LM, base + "\\Suite2", "v"), "sibling");
    EXPECT_EQ(Registry::GetString(LM, base, "top"), "stays");
    EXPECT_FALSE(Registry::DeleteKey(LM, base + "\\Suite"));  // already gone

    // A key made again under the old name starts empty.
    ASSERT_TRUE(Registry::CreateKey(LM, base + "\\Suite\\Deep"));
    EXPECT_EQ(Registry::GetString(LM, base + "\\Suite", "InstallInfo"), std::nullopt);
    EXPECT_TRUE(Registry::ListSubkeys(LM, base + "\\Suite\\Deep").empty());

    // Roots are never deleted.
    for (const char* root_path : {"", "\\", "\\\\"}) {
        EXPECT_FALSE(Registry::DeleteKey(LM, root_path)) << root_path;
        EXPECT_FALSE(Registry::DeleteKey(CR, root_path)) << root_path;
    }
    EXPECT_EQ(Registry::GetString(LM, base, "top"), "stays");
}

TEST(Registry, DeletesValues) {
    orb::test::TempTree tree;
    ASSERT_TRUE(Registry::SetString(CU, "Software\\K", "NoGuiFromShim", "1"));
    ASSERT_TRUE(Registry::SetString(CU, "Software\\K", "Other", "2"));
    EXPECT_TRUE(Registry::DeleteValue(CU, "Software\\K", "noguifromshim"));
    EXPECT_FALSE(Registry::DeleteValue(CU, "Software\\K", "NoGuiFromShim"));
    EXPECT_FALSE(Registry::DeleteValue(CU, "Software\\Missing", "x"));
    EXPECT_EQ(Registry::GetString(CU, "Software\\K", "Other"), "2");
    EXPECT_TRUE(Registry::KeyExists(CU, "Software\\K"));
}

TEST(Registry, ListsSubkeysInCaseInsensitiveOrder) {
    orb::test::TempTree tree;
    for (const char* name : {"beta", "Alpha", "gamma", "ALPHA2", "Beta1", "10", "9"})
        ASSERT_TRUE(Registry::CreateKey(LM, std::string("Software\\L\\") + name));
    ASSERT_TRUE(Registry::CreateKey(LM, "Software\\L\\beta\\child"));
    EXPECT_EQ(Registry::ListSubkeys(LM, "Software\\L"),
              (std::vector<std::string>{"10", "9", "Alpha", "ALPHA2", "beta", "Beta1", "gamma"}));
    EXPECT_TRUE(Registry::ListSubkeys(LM, "Software\\Missing").empty());
    EXPECT_EQ(Registry::ListSubkeys(LM, ""), (std::vector<std::string>{"Software"}));
}

TEST(Registry, ValuesListInWritingOrder) {
    orb::test::TempTree tree;
    for (const char* name : {"z", "a", "m"}) ASSERT_TRUE(Registry::SetString(LM, "Software\\V", name, name));
    ASSERT_TRUE(Registry::SetDword(LM, "Software\\V", "A", 5));  // rewrite keeps its place
    auto values = Registry::ListValues(LM, "Software\\V");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].first, "z");
    EXPECT_EQ(values[1].first, "a");
    EXPECT_EQ(values[1].second.type, RegType::Dword);
    EXPECT_EQ(values[2].first, "m");
}

TEST(Registry, NamesAndTextNeverReachTheQueryLanguage) {
    orb::test::TempTree tree;
    const std::string evil = "x'); DROP TABLE keys; --\"%_*";
    ASSERT_TRUE(Registry::SetString(LM, "Software\\" + evil, evil, evil));
    EXPECT_EQ(Registry::GetString(LM, "Software\\" + evil, evil), evil);
    EXPECT_EQ(Registry::ListSubkeys(LM, "Software"), (std::vector<std::string>{evil}));
    // "%" and "_" are not patterns.
    EXPECT_EQ(Registry::GetString(LM, "Software\\x'); DROP TABLE keys; --\"%_?", evil), std::nullopt);
}

TEST(Registry, StoreFilesLiveWhereTheyBelongWithTheirModes) {
    orb::test::TempTree tree;
    EXPECT_EQ(Registry::StorePath(LM), tree.Path("sysroot/var/lib/orb/registry.sqlite3"));
    EXPECT_EQ(Registry::StorePath(CR), Registry::StorePath(LM));
    EXPECT_EQ(Registry::StorePath(CU), tree.Path("home/.local/state/orb/registry.sqlite3"));

    // Reading never creates a store.
    EXPECT_EQ(Registry::GetString(LM, "Software\\K", "v"), std::nullopt);
    EXPECT_FALSE(Registry::KeyExists(CU, "Software"));
    EXPECT_FALSE(Registry::DeleteKey(CU, "Software"));
    EXPECT_FALSE(fs::exists(Registry::StorePath(LM)));
    EXPECT_FALSE(fs::exists(Registry::StorePath(CU)));

    ASSERT_TRUE(Registry::SetString(LM, "Software\\K", "v", "1"));
    ASSERT_TRUE(Registry::SetString(CU, "Software\\K", "v", "1"));
    EXPECT_EQ(ModeOf(Registry::StorePath(LM)), 0644u);
    EXPECT_EQ(ModeOf(tree.Path("sysroot/var/lib/orb")), 0755u);
    EXPECT_EQ(ModeOf(Registry::StorePath(CU)), 0600u);
    EXPECT_EQ(ModeOf(tree.Path("home/.local/state/orb")), 0700u);

    setenv("XDG_STATE_HOME", tree.Path("state").c_str(), 1);
    EXPECT_EQ(Registry::StorePath(CU), tree.Path("state/orb/registry.sqlite3"));
    EXPECT_EQ(Registry::GetString(CU, "Software\\K", "v"), std::nullopt);  // another store
}

TEST(Registry, UnusableStoreFailsQuietly) {
    struct Case {
        const char* name;
        void (*plant)(const orb::test::TempTree&, const std::string&);
    } cases[] = {
        {"folder in place of the file", [](const orb::test::TempTree&, const std::string& p) { fs::create_directories(p); }},
        {"not a database", [](const orb::test::TempTree& t, const std::string&) {
             t.Write("sysroot/var/lib/orb/registry.sqlite3", std::string(8192, 'G'));
         }},
        {"link to elsewhere", [](const orb::test::TempTree& t, const std::string& p) {
             t.Write("elsewhere.db", "");
             fs::create_directories(fs::path(p).parent_path());
             fs::create_symlink(t.Path("elsewhere.db"), p);
         }},
        {"file in place of the folder", [](const orb::test::TempTree& t, const std::string&) {
             t.Write("sysroot/var/lib/orb", "file");
         }},
    };
    for (const auto& c : cases) {
        orb::test::TempTree tree;
        const std::string path = Registry::StorePath(LM);
        c.plant(tree, path);
        EXPECT_FALSE(Registry::SetString(LM, "Software\\K", "v", "1")) << c.name;
        EXPECT_FALSE(Registry::CreateKey(LM, "Software\\K")) << c.name;
        EXPECT_EQ(Registry::GetString(LM, "Software\\K", "v"), std::nullopt) << c.name;
        EXPECT_FALSE(Registry::KeyExists(LM, "Software\\K")) << c.name;
        EXPECT_TRUE(Registry::ListSubkeys(LM, "Software").empty()) << c.name;
        EXPECT_FALSE(Registry::DeleteKey(LM, "Software\\K")) << c.name;
        if (fs::exists(tree.Path("elsewhere.db"))) {
            EXPECT_EQ(fs::file_size(tree.Path("elsewhere.db")), 0u) << c.name;
        }
    }
}

TEST(Registry, SharedByThreadsAndProcesses) {
    orb::test::TempTree tree;
    constexpr int kWriters = 6, kValues = 40;
    auto write_some = [](const std::string& who) {
        bool ok = true;
        for (int i = 0; i < kValues; ++i) {
            // Everyone also writes into one common key, so the writers really meet.
            ok &= Registry::SetDword(LM, "Software\\Shared\\" + who, "v" + std::to_string(i), static_cast<std::uint32_t>(i));
            ok &= Registry::SetString(LM, "Software\\Shared\\Common", who + "_" + std::to_string(i), who);
        }
        return ok;
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kWriters; ++p) {
        pid_t pid = fork();
        if (pid == 0) _exit(write_some("proc" + std::to_string(p)) ? 0 : 1);
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    std::vector<char> thread_ok(kWriters, 0);
    for (int t = 0; t < kWriters; ++t)
        threads.emplace_back([&, t] { thread_ok[t] = write_some("thread" + std::to_string(t)) ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int t = 0; t < kWriters; ++t) EXPECT_TRUE(thread_ok[t]) << t;

    EXPECT_EQ(Registry::ListSubkeys(LM, "Software\\Shared").size(), static_cast<std::size_t>(2 * kWriters + 1));
    EXPECT_EQ(Registry::ListValues(LM, "Software\\Shared\\Common").size(), static_cast<std::size_t>(2 * kWriters * kValues));
    for (const char* kind : {"proc", "thread"}) {
        for (int w = 0; w < kWriters; ++w) {
            const std::string key = std::string("Software\\Shared\\") + kind + std::to_string(w);
            EXPECT_EQ(Registry::GetDword(LM, key, "v" + std::to_string(kValues - 1)), static_cast<std::uint32_t>(kValues - 1))
                << key;
        }
    }
}

}  // namespace
