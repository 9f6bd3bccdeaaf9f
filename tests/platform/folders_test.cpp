/*
 * Checks how folder paths are worked out from the environment, the password database and the state
 * of the disk. Most tests walk a table: a row sets variables or plants folders, the function is
 * called, and the returned path is compared. The temporary folder tests follow a chain of
 * fallbacks, from TMPDIR to a per-user folder in the shared one, then to a cache under home, and
 * at last to an empty string. The interactive user tests first settle which user is meant and then
 * derive that user's data and desktop folders.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include "tests/support/env_scope.h"
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"

namespace orb::platform {
namespace {
namespace fs = std::filesystem;

using orb::test::EnvScope;

// Does not follow links: if a link stood where a folder is expected, its own bits would be
// returned and the comparison with 0700 would fail on Linux. A missing path gives 0.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(SysPath, JoinsTheRootWithoutDoublingSlashes) {
    orb::test::TempTree tree;
    struct Case {
        std::optional<std::string> root;
        std::string path;
        std::string expected;
    };
    // An unset, empty or "/" root adds nothing. Otherwise the two parts meet in exactly one slash:
    // "/x/root//" and "//run/lock" give "/x/root/run/lock". A slash at the end of the path is
    // kept, and a path without a leading slash gets one.
    const std::vector<Case> cases = {
        {std::nullopt, "/var/lib/orb", "/var/lib/orb"},
        {"", "/var/lib/orb", "/var/lib/orb"},
        {"/", "/opt/", "/opt/"},
        {"/x/root", "/var/lib/orb", "/x/root/var/lib/orb"},
        {"/x/root/", "/var/lib/", "/x/root/var/lib/"},
        {"/x/root//", "//run/lock", "/x/root/run/lock"},
        {"/x/root", "/", "/x/root/"},
        {"/x/root", "etc/default/locale", "/x/root/etc/default/locale"},
    };
    for (const auto& c : cases) {
        EnvScope env;
        env.Set("ORB_SYSROOT", c.root);
        EXPECT_EQ(SysPath(c.path), c.expected) << (c.root ? *c.root : "(unset)") << " + " << c.path;
    }
    EnvScope env;
    env.Set("ORB_SYSROOT", "/x/root");
    EXPECT_EQ(SharedDataFolder(), "/x/root/var/lib/");
    EXPECT_EQ(ProgramFilesFolder(), "/x/root/opt/");
}

TEST(Folders, ExecutableAndUserFolders) {
    orb::test::TempTree tree;
    const std::string exe = ExePath();
    // The name of the test binary is part of the expectation, so renaming the build target means
    // changing this line too.
    EXPECT_EQ(fs::path(exe).filename(), "platform_folders_test");
    // ExeFolder returns no trailing slash, unlike SharedDataFolder and ProgramFilesFolder, so
    // callers have to add one.
    EXPECT_EQ(ExeFolder() + "/" + fs::path(exe).filename().string(), exe);

    EXPECT_EQ(HomeFolder(), tree.Path("home"));
    EXPECT_EQ(UserStateFolder(), tree.Path("home") + "/.local/state");
    {
        EnvScope env;
        // The slash at the end is dropped from the result.
        env.Set("XDG_STATE_HOME", "/state/here/");
        EXPECT_EQ(UserStateFolder(), "/state/here");
    }
    {
        EnvScope env;
        env.Set("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
        EXPECT_EQ(UserStateFolder(), tree.Path("home") + "/.local/state");
    }
}

TEST(PrivateTemp, TakesAPrivateTmpdir) {
    orb::test::TempTree tree;
    // The tree's TMPDIR is a 0700 folder of ours.
    EXPECT_EQ(PrivateTempFolder(), tree.Path("tmp") + "/");

    // A link to a private folder is judged by, and answered with, the folder itself.
    fs::create_directories(tree.Path("real-tmp"));
    // Folders are created subject to the umask, so the mode is set outright to 0700; a looser
    // folder would be refused and the link never put to the test.
    fs::permissions(tree.Path("real-tmp"), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(tree.Path("real-tmp"), tree.Path("tmp-link"));
    const std::string link = tree.Path("tmp-link");
    EXPECT_EQ(PrivateTempFolderFrom(link.c_str(), tree.Path("shared"), tree.Path("home")), tree.Path("real-tmp") + "/");
}

TEST(PrivateTemp, RefusedTmpdirFallsBackToOwnFolderInSharedTmp) {
    orb::test::TempTree tree;
    const std::string shared = tree.Path("shared");
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    // The folder name carries the effective user id, for example "orb-1000", so users who share
    // the parent do not collide.
    const std::string own = shared + "/orb-" + std::to_string(geteuid());

    struct Case {
        const char* name;
        unsigned mode;  // 0: do not create TMPDIR
    };
    // The sticky bit does not make a world-writable TMPDIR acceptable, and write access for the
    // group is enough to refuse it.
    const std::vector<Case> cases = {
        {"world-writable", 0777}, {"sticky-world-writable", 01777}, {"group-writable", 0770}, {"missing", 0},
    };
    for (const auto& c : cases) {
        const std::string tmpdir = tree.Path(std::string("t-") + c.name);
        if (c.mode) {
            fs::create_directories(tmpdir);
            // An explicit chmod is needed because the umask would strip the very write bits that
            // the row is about.
            chmod(tmpdir.c_str(), c.mode);
        }
        EXPECT_EQ(PrivateTempFolderFrom(tmpdir.c_str(), shared, tree.Path("home")), own + "/") << c.name;
        // The first row makes this folder and the later rows find it in place, so both creating it
        // and accepting an existing one are covered.
        EXPECT_EQ(ModeOf(own), 0700u) << c.name;
    }
    // A null or empty TMPDIR is treated like a refused one.
    EXPECT_EQ(PrivateTempFolderFrom(nullptr, shared, tree.Path("home")), own + "/");
    EXPECT_EQ(PrivateTempFolderFrom("", shared, tree.Path("home")), own + "/");
}

TEST(PrivateTemp, CreatesItsSharedFolderWith0700WhateverTheUmask) {
    orb::test::TempTree tree;
    const std::string shared = tree.Path("shared");
    fs::create_directories(shared);
    // Under 0277 a folder requested with 0700 would come out as 0500, which its owner could not
    // write to. The umask is set after the shared folder exists and restored before the checks, so
    // it affects the call alone.
    const mode_t old = umask(0277);
    const std::string got = PrivateTempFolderFrom(nullptr, shared, tree.Path("home"));
    umask(old);
    const std::string own = shared + "/orb-" + std::to_string(geteuid());
    EXPECT_EQ(got, own + "/");
    EXPECT_EQ(ModeOf(own), 0700u);
}

TEST(PrivateTemp, RefusesAPlantedOrLooseSharedFolder) {
    orb::test::TempTree tree;
    const std::string home = tree.Path("home");
    const std::string cache = home + "/.cache/orb/tmp";
    struct Case {
        const char* name;
        void (*plant)(const std::string& own, const std::string& elsewhere);
        unsigned elsewhere_mode;  // a 0700 target would pass every check but the link check
    };
    // Each row puts something different at the name the function would use for its own folder. All
    // three must be passed over for the cache under home, not repaired and used.
    const std::vector<Case> cases = {
        {"symlink to a folder",
         [](const std::string& own, const std::string& elsewhere) { fs::create_directory_symlink(elsewhere, own); },
         0700},
        {"folder with mode 0755",
         [](const std::string& own, const std::string&) {
             fs::create_directory(own);
             chmod(own.c_str(), 0755);
         },
         0755},
        {"plain file",
         [](const std::string& own, const std::string&) {
             FILE* f = std::fopen(own.c_str(), "w");
             if (f) std::fclose(f);
         },
         0755},
    };
    for (const auto& c : cases) {
        // The distance from the start of the vector is the row's index, giving shared-0, shared-1
        // and so on. Separate parents keep one row's plant from standing in the way of the next.
        // This works because c is a reference into the vector, not a copy.
        const std::string shared = tree.Path(std::string("shared-") + std::to_string(&c - cases.data()));
        const std::string elsewhere = shared + "-elsewhere";
        fs::create_directories(shared);
        fs::create_directories(elsewhere);
        chmod(elsewhere.c_str(), c.elsewhere_mode);
        const std::string own = shared + "/orb-" + std::to_string(geteuid());
        c.plant(own, elsewhere);

        EXPECT_EQ(PrivateTempFolderFrom(nullptr, shared, home), cache + "/") << c.name;
        EXPECT_EQ(ModeOf(elsewhere), c.elsewhere_mode) << c.name << ": the link target must not be touched";
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
    }
    // The cache folder was made by the function itself and must be as private as the folder it
    // replaces.
    EXPECT_EQ(ModeOf(cache), 0700u);
}

TEST(PrivateTemp, RefusesASharedFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    orb::test::TempTree tree;
    const std::string shared = tree.Path("shared");
    const std::string own = shared + "/orb-" + std::to_string(geteuid());
    fs::create_directories(own);
    chmod(own.c_str(), 0700);
    // The mode is already 0700 and the path is a real folder, so the owner is the one thing left
    // to refuse it for.
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    EXPECT_EQ(PrivateTempFolderFrom(nullptr, shared, tree.Path("home")), tree.Path("home") + "/.cache/orb/tmp/");
}

TEST(PrivateTemp, EmptyWhenNothingCanBeMadeSafe) {
    orb::test::TempTree tree;
    const std::string shared = tree.Path("shared");
    fs::create_directories(shared);
    // The link blocks the folder in the shared parent, and the empty home in the next call takes
    // away the cache fallback, so no candidate remains.
    fs::create_directory_symlink(tree.Path("home"), shared + "/orb-" + std::to_string(geteuid()));
    EXPECT_EQ(PrivateTempFolderFrom(nullptr, shared, ""), "");
    EXPECT_EQ(PrivateTempFolderFrom(nullptr, "", ""), "");
}

// The environment of GetInteractiveUser, cleared for each case.
struct UserEnv {
    // nullopt leaves a variable unset, while "" sets it to an empty value; the cases expect both
    // to name no user.
    std::optional<std::string> sudo_uid, sudo_gid, pkexec_uid;
};

class InteractiveUserTest : public testing::Test {
protected:
    // Sets all three variables every time, so values inherited from running the tests under sudo
    // cannot decide a case.
    void Apply(EnvScope& env, const UserEnv& u) {
        env.Set("SUDO_UID", u.sudo_uid).Set("SUDO_GID", u.sudo_gid).Set("PKEXEC_UID", u.pkexec_uid);
    }
    // The password entry of an existing user other than us, if the machine has one.
    struct Account {
        // Holds copies because getpwuid returns storage that a later call may overwrite, and the
        // code under test may look up users as well.
        unsigned pw_uid, pw_gid;
        std::string pw_name, pw_dir;
    };
    static std::optional<Account> OtherUser() {
        // Tries a few ids that many systems have and skips our own, since the caller needs an
        // account that differs from the effective user.
        for (unsigned uid : {65534u, 1u, 2u}) {
            if (uid == geteuid()) continue;
            if (passwd* pw = getpwuid(uid)) return Account{pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir};
        }
        return std::nullopt;
    }
    orb::test::TempTree tree_;
};

TEST_F(InteractiveUserTest, ChoosesSudoThenPkexecThenOwnUser) {
    const std::string uid = std::to_string(getuid());
    struct Case {
        UserEnv env;
        unsigned uid, gid;
    };
    // A valid SUDO_UID brings its group from SUDO_GID. When SUDO_UID is malformed, the SUDO_GID
    // beside it is ignored too: the row with "x12" and "7" ends with group 65534, not 7. The large
    // ids are expected to have no password entry.
    const std::vector<Case> cases = {
        {{}, getuid(), getgid()},
        {{"424242", "4343", "515151"}, 424242, 4343},         // SUDO_* wins over PKEXEC_UID
        {{std::nullopt, std::nullopt, "515151"}, 515151, 65534},  // no password entry: nogroup
        {{"x12", "7", "515151"}, 515151, 65534},               // a malformed SUDO_UID is no id
        {{"", "", ""}, getuid(), getgid()},
        {{"4294967295", "1", std::nullopt}, getuid(), getgid()},  // (uid_t)-1 is no user
    };
    for (const auto& c : cases) {
        EnvScope env;
        Apply(env, c.env);
        const InteractiveUser user = GetInteractiveUser();
        EXPECT_EQ(user.uid, c.uid) << c.env.sudo_uid.value_or("-") << "/" << c.env.pkexec_uid.value_or("-");
        EXPECT_EQ(user.gid, c.gid) << c.env.sudo_uid.value_or("-") << "/" << c.env.pkexec_uid.value_or("-");
    }
}

TEST_F(InteractiveUserTest, OwnUserUsesHomeAndXdgData) {
    EnvScope env;
    // SUDO_UID names ourselves here, so the home folder must still come from the environment,
    // which points into the tree, and not from the password database.
    Apply(env, {std::to_string(geteuid()), std::to_string(getegid()), std::nullopt});
    const InteractiveUser user = GetInteractiveUser();
    EXPECT_EQ(user.home, tree_.Path("home"));
    // The name is compared only when the account has a password entry, which a user id in a
    // container may lack.
    if (passwd* pw = getpwuid(geteuid())) {
        EXPECT_EQ(user.name, pw->pw_name);
    }
    EXPECT_EQ(InteractiveUserDataFolder(), tree_.Path("home") + "/.local/share/");
    env.Set("XDG_DATA_HOME", tree_.Path("data"));
    EXPECT_EQ(InteractiveUserDataFolder(), tree_.Path("data") + "/");
}

TEST_F(InteractiveUserTest, OtherUserComesFromThePasswordDatabase) {
    const auto other = OtherUser();
    if (!other) GTEST_SKIP() << "no second user in the password database";
    EnvScope env;
    Apply(env, {std::nullopt, std::nullopt, std::to_string(other->pw_uid)});
    env.Set("XDG_DATA_HOME", tree_.Path("data"));  // ours, not theirs
    const InteractiveUser user = GetInteractiveUser();
    EXPECT_EQ(user.uid, other->pw_uid);
    EXPECT_EQ(user.gid, other->pw_gid);
    EXPECT_EQ(user.name, other->pw_name);
    // Trailing slashes are trimmed to match the expected form of the home path, but a home of "/"
    // is left whole.
    std::string home = other->pw_dir;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    EXPECT_EQ(user.home, home);
    // For a home of "/" the prefix is left out, so the result is "/.local/share/" without a
    // doubled slash.
    EXPECT_EQ(InteractiveUserDataFolder(), (home == "/" ? "" : home) + "/.local/share/");
    // Searching backwards from position 0 can match only at the start, so this tests that the path
    // begins with the home folder.
    EXPECT_EQ(InteractiveUserDesktopFolder().rfind(home, 0), 0u);
}

TEST_F(InteractiveUserTest, UnknownUserHasNoFolders) {
    EnvScope env;
    Apply(env, {std::nullopt, std::nullopt, "515151"});
    // Without a password entry there is no home, and the folders must then be empty too; joining
    // onto the empty home would give "/.local/share/" at the root.
    EXPECT_EQ(GetInteractiveUser().home, "");
    EXPECT_EQ(InteractiveUserDataFolder(), "");
    EXPECT_EQ(InteractiveUserDesktopFolder(), "");
}

TEST_F(InteractiveUserTest, DesktopFromUserDirs) {
    EnvScope env;
    Apply(env, {});
    const std::string home = tree_.Path("home");
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no user-dirs.dirs
        std::string expected;
    };
    // $HOME counts only as a whole name, so "$HOMEX/y" is refused, as are a relative path and a
    // value without its closing quote; these fall back to Desktop. Leading blanks are allowed, and
    // \" inside the quotes becomes a plain quote.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, home + "/Desktop/"},
        {"home relative", "# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
         home + "/Schreibtisch/"},
        {"absolute", "XDG_DESKTOP_DIR=\"/srv/desk/\"\n", "/srv/desk/"},
        {"escaped", "  XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", home + "/My \"Desk\"/"},
        {"home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", home + "/"},
        {"relative is refused", "XDG_DESKTOP_DIR=\"Desk\"\n", home + "/Desktop/"},
        {"other variable named alike", "XDG_DESKTOP_DIRS=\"/x\"\nXDG_DESKTOP_DIR=\"$HOMEX/y\"\n", home + "/Desktop/"},
        {"unterminated", "XDG_DESKTOP_DIR=\"$HOME/Desk\n", home + "/Desktop/"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Removes the file of the previous row, or the row without a file would read it. Passing
        // ec keeps a failed removal from throwing.
        fs::remove(home + "/.config/user-dirs.dirs", ec);
        if (c.file) tree_.Write("home/.config/user-dirs.dirs", *c.file);
        EXPECT_EQ(InteractiveUserDesktopFolder(), c.expected) << c.name;
    }
    // The effective user's XDG_CONFIG_HOME holds the file when set.
    tree_.Write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/FromConfig\"\n");
    // The last row's file is still under home/.config and would give Desktop, so the result shows
    // that the folder named by this variable is read instead.
    env.Set("XDG_CONFIG_HOME", tree_.Path("config"));
    EXPECT_EQ(InteractiveUserDesktopFolder(), home + "/FromConfig/");
}

}  // namespace
}  // namespace orb::platform
