// The framework checker as the installer uses it: written out from its resources (the program
// and its configuration), run, judged by its exit code. The runtime is a fake Mono on PATH and
// a fake library tree inside the test tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/resources.h"
#include "resources/compiled_resources.h"
#include "tests/support/env_scope.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using orb::test::TempTree;

// The list serves both ways: the helpers place these files, and the output check expects a line
// for each. A name the checker doesn't look for would therefore fail the runs that check the
// output.
const std::vector<std::string> kLibraries = {
    "System.Drawing",       "System.Xml",          "System.Windows.Forms",
    "System.Management",    "System.Configuration", "System.Transactions",
    "System.Data",          "Accessibility",        "System.ServiceProcess",
    "System.Configuration.Install", "System.Runtime.Serialization.Formatters.Soap",
};

// Missing leaves no file at all, while NotExecutable leaves a working script without its execute
// bit, so the two test different reasons for not finding a runtime.
enum class Mono { Works, Fails, Missing, NotExecutable };

// The scripts name /bin/sh by its full path and use only shell built-ins, so they run even though
// PATH holds nothing but the test tree. The mode is set after writing, which decides between 0755
// and 0644.
void WriteMono(const TempTree& tree, const std::string& relative, Mono mono) {
    if (mono == Mono::Missing) return;
    tree.Write(relative, mono == Mono::Fails ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\necho 'Mono JIT compiler'\nexit 0\n");
    ::chmod(tree.Path(relative).c_str(), mono == Mono::NotExecutable ? 0644 : 0755);
}

// Places every library except those named in skip as <folder>/<name>.dll.
void Profile(const TempTree& tree, const std::string& folder, const std::vector<std::string>& skip = {}) {
    // Names are compared whole, so skipping System.Configuration still places
    // System.Configuration.Install. The files hold just two bytes; the cases that expect 0
    // therefore rest on the files being there, not on loadable libraries.
    for (const auto& lib : kLibraries)
        if (std::find(skip.begin(), skip.end(), lib) == skip.end()) tree.Write(folder + "/" + lib + ".dll", "MZ");
}

// Places every library in the assembly cache layout gac/<name>/<version>__<token>/<name>.dll.
void Gac(const TempTree& tree, const std::string& root, const std::string& version) {
    for (const auto& lib : kLibraries) tree.Write(root + "/gac/" + lib + "/" + version + "__b77a5c561934e089/" + lib + ".dll", "MZ");
}

// An unknown resource gives an empty string, so the content checks on it fail instead of
// dereferencing nothing.
std::string ResourceText(const char* type, int id) {
    auto bytes = orb::platform::Resources::Find(type, id);
    return bytes ? std::string(*bytes) : std::string();
}

// Paired below with a complete 4.5 profile, so a result of 1 comes from the configuration and not
// from an absent library.
constexpr char kOnlyV2[] =
    "<configuration><startup><supportedRuntime version=\"v2.0.50727\"/></startup></configuration>";
constexpr char kOnlyV4[] =
    "<configuration><startup><supportedRuntime version=\"v4.0\"/></startup></configuration>";

// libraries fills the fresh tree of its own case, and code is the expected exit code: 0 when the
// runtime and its libraries are accepted, 1 otherwise.
struct Case {
    const char* name;
    Mono mono;
    std::function<void(const TempTree&)> libraries;
    std::optional<std::string> config;  // nullopt: no configuration file; "resource": the embedded one
    int code;
};

class NetfxCheckTest : public ::testing::Test {
protected:
    // Once for the whole suite, before any test reads a resource through ResourceText.
    static void SetUpTestSuite() { orb::InstallCompiledResources(); }

    // Writes the checker and its configuration the way the installer does and runs it.
    orb::test::ToolResult Check(const TempTree& tree, const std::optional<std::string>& config) {
        // The configuration goes next to the program under the program's full name plus ".config",
        // so renaming one means renaming the other.
        std::string checker = tree.Path("config/NFWCHK.exe");
        tree.Write("config/NFWCHK.exe", ResourceText("EXE", 105));
        ::chmod(checker.c_str(), 0755);
        // No value writes no file, "resource" is replaced by the embedded text, and anything else
        // is written as it is. The literal word "resource" can therefore not be tested as file
        // content.
        if (config) tree.Write("config/NFWCHK.exe.config", *config == "resource" ? ResourceText("XML", 109) : *config);
        return orb::test::RunTool({checker}, tree.root());
    }
};

// The installer carries the built checker without its symbols (strip --strip-all of it).
TEST_F(NetfxCheckTest, TheEmbeddedCheckerIsTheBuiltOneStripped) {
    TempTree tree;
    const std::string stripped = tree.Path("stripped");
    const auto r = orb::test::RunTool({"/usr/bin/strip", "--strip-all", "-o", stripped, ORB_TOOL_ORB_NETFX_CHECK}, tree.root());
    ASSERT_EQ(r.code, 0) << r.err;
    auto built = orb::platform::ReadFile(stripped);
    ASSERT_TRUE(built);
    // Compared byte for byte, so a change to the checker that did not reach the embedded copy
    // fails here, and so does a copy that still has its symbols.
    EXPECT_EQ(ResourceText("EXE", 105), *built);
    EXPECT_NE(ResourceText("XML", 109).find("<configuration"), std::string::npos);
}

TEST_F(NetfxCheckTest, ExitCodeFollowsTheRuntimeAndItsLibraries) {
    const std::string lib45 = "usr/lib/mono/4.5";  // <prefix>/lib/mono of <prefix>/bin/mono
    // The lambdas that capture take lib45 by reference, which holds because the cases are run
    // before this function returns.
    const std::vector<Case> cases = {
        {"all libraries of the 4.5 profile", Mono::Works, [&](const TempTree& t) { Profile(t, lib45); }, "resource", 0},
        {"without a configuration file", Mono::Works, [&](const TempTree& t) { Profile(t, lib45); }, std::nullopt, 0},
        {"the 4.0 profile", Mono::Works, [](const TempTree& t) { Profile(t, "usr/lib/mono/4.0"); }, "resource", 0},
        {"the 2.0 profile", Mono::Works, [](const TempTree& t) { Profile(t, "usr/lib/mono/2.0"); }, "resource", 0},
        {"the assembly cache", Mono::Works, [](const TempTree& t) { Gac(t, "usr/lib/mono", "4.0.0.0"); }, "resource", 0},
        {"some in the profile, the rest in the cache", Mono::Works,
         [&](const TempTree& t) {
             // The cache is complete and the profile lacks two, so 0 is only reached if the search
             // goes on to the cache for each library not in the profile.
             Gac(t, "usr/lib/mono", "4.0.0.0");
             Profile(t, lib45, {"System.Drawing", "System.Data"});
         },
         "resource", 0},
        {"the SOAP formatter missing", Mono::Works,
         [&](const TempTree& t) { Profile(t, lib45, {"System.Runtime.Serialization.Formatters.Soap"}); }, "resource", 1},
        {"Accessibility missing", Mono::Works, [&](const TempTree& t) { Profile(t, lib45, {"Accessibility"}); },
         "resource", 1},
        {"no libraries", Mono::Works, [](const TempTree&) {}, "resource", 1},
        {"mono not on PATH", Mono::Missing, [&](const TempTree& t) { Profile(t, lib45); }, "resource", 1},
        {"mono does not start", Mono::Fails, [&](const TempTree& t) { Profile(t, lib45); }, "resource", 1},
        {"mono not executable", Mono::NotExecutable, [&](const TempTree& t) { Profile(t, lib45); }, "resource", 1},
        {"cache of another version only", Mono::Works, [](const TempTree& t) { Gac(t, "usr/lib/mono", "1.0.5000.0"); },
         "resource", 1},
        {"libraries split between two runtimes", Mono::Works,
         [&](const TempTree& t) {
             // System.Xml exists only under 2.0 and the other ten only under 4.5. Together they
             // are complete, but 1 is expected: one runtime version has to provide them all.
             Profile(t, lib45, {"System.Xml"});
             t.Write("usr/lib/mono/2.0/System.Xml.dll", "MZ");
         },
         "resource", 1},
        {"4.5 libraries, configuration allows only v2.0.50727", Mono::Works, [&](const TempTree& t) { Profile(t, lib45); },
         kOnlyV2, 1},
        {"2.0 libraries, configuration allows only v4.0", Mono::Works,
         [](const TempTree& t) { Profile(t, "usr/lib/mono/2.0"); }, kOnlyV4, 1},
        {"unreadable configuration", Mono::Works, [&](const TempTree& t) { Profile(t, lib45); }, "<configuration>", 1},
        {"libraries that are dangling links or folders", Mono::Works,
         [&](const TempTree& t) {
             // Both names exist in the folder, one as a link to nothing and one as a directory, so
             // a test for the bare directory entry would wrongly count them as present.
             Profile(t, lib45, {"System.Data", "System.Xml"});
             fs::create_symlink(t.Path("nowhere.dll"), t.Path(lib45 + "/System.Data.dll"));
             fs::create_directories(t.Path(lib45 + "/System.Xml.dll"));
         },
         "resource", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps libraries from one out of the next. env is declared after
        // it and so is destroyed first.
        TempTree tree;
        orb::test::EnvScope env;
        // PATH is the tree's folder alone, so a Mono installed on the machine can't turn an
        // expected 1 into 0.
        env.Set("PATH", tree.Path("usr/bin"));
        WriteMono(tree, "usr/bin/mono", c.mono);
        c.libraries(tree);
        orb::test::ToolResult r = Check(tree, c.config);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        // The library lines are only expected where Mono starts and the configuration can be read.
        // A case without a configuration compares as different from the text and is checked too.
        if (c.mono == Mono::Works && c.config != std::string("<configuration>")) {
            // One line per library of the first runtime it looked at.
            for (const auto& lib : kLibraries) EXPECT_NE(r.out.find(" " + lib + ": "), std::string::npos) << lib;
        }
    }
}

TEST_F(NetfxCheckTest, LibrariesAreFoundUnderTheSystemRootWhenMonoLivesElsewhere) {
    // Each case puts the complete library set in a single place, so the code shows whether that
    // place was searched from where mono lies.
    struct Where {
        const char* name;
        std::string mono;       // relative to the tree
        std::string libraries;  // relative to the tree
        int code;
    } cases[] = {
        // ORB_SYSROOT is <tree>/sysroot: /usr/lib/mono is looked up there.
        {"system tree", "tools/mono", "sysroot/usr/lib/mono/4.5", 0},
        {"next to the runtime's prefix", "opt/mono/bin/mono", "opt/mono/lib/mono/4.5", 0},
        {"neither", "tools/mono", "elsewhere/lib/mono/4.5", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        // For opt/mono/bin/mono this is opt/mono/bin in the tree; the prefix one level up leads to
        // opt/mono/lib/mono, where the second case has its libraries.
        std::string mono_dir = fs::path(tree.Path(c.mono)).parent_path();
        WriteMono(tree, c.mono, Mono::Works);
        orb::test::EnvScope env;
        // The first entry doesn't exist, so mono is only found if the search goes on past a folder
        // it can't use.
        env.Set("PATH", "/nonexistent:" + mono_dir);
        Profile(tree, c.libraries);
        orb::test::ToolResult r = Check(tree, std::string("resource"));
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
    }
}

}  // namespace
