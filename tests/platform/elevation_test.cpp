// The pkexec command line and the elevated side's reading of it: only the display and locale
// variables travel, and they never change the program or its arguments.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/elevation.h"

namespace orb::platform {
namespace {

TEST(ElevationTest, KeptVariables) {
    for (const char* kept : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "LANG", "LANGUAGE", "LC_ALL",
                             "LC_TIME", "LC_MESSAGES", "XDG_CURRENT_DESKTOP", "XDG_CONFIG_HOME"}) {
        EXPECT_TRUE(IsKeptElevationVariable(kept)) << kept;
    }
    for (const char* dropped : {"PATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "HOME", "GTK_MODULES", "GDK_PIXBUF_MODULE_FILE", "LC_",
                                "LC_time", "LC_TIME=", "display", ""}) {
        EXPECT_FALSE(IsKeptElevationVariable(dropped)) << dropped;
    }
}

TEST(ElevationTest, CommandLineCarriesOnlyKeptVariablesBeforeTheArguments) {
    auto argv = BuildElevationArgv("/usr/bin/pkexec", "/opt/orb/kvorb", {"HostLang=a b", "--orb-env"},
                                   {"DISPLAY=:3", "LD_PRELOAD=/tmp/x.so", "LANG=C.UTF-8", "broken", "PATH=/tmp"});
    EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/pkexec", "/opt/orb/kvorb", "--orb-env", "DISPLAY=:3", "--orb-env",
                                              "LANG=C.UTF-8", "--orb-env-end", "HostLang=a b", "--orb-env"}));
    // The elevated side gets exactly the original arguments back.
    unsetenv("DISPLAY");
    unsetenv("LANG");
    unsetenv("GSETTINGS_BACKEND");
    std::vector<std::string> own(argv.begin() + 2, argv.end());
    EXPECT_EQ(ApplyCarriedEnvironment(own), (std::vector<std::string>{"HostLang=a b", "--orb-env"}));
    EXPECT_STREQ(std::getenv("DISPLAY"), ":3");
    EXPECT_STREQ(std::getenv("LANG"), "C.UTF-8");
    EXPECT_STREQ(std::getenv("GSETTINGS_BACKEND"), "memory");
}

TEST(ElevationTest, ProxyAndTrackingVariablesTravelOnlyAsOnePrintableWord) {
    auto argv = BuildElevationArgv("/usr/bin/pkexec", "/opt/orb/kvorb", {},
                                   {"https_proxy=http://alice:s3cret@gate:3128", "HTTP_PROXY=http://a b", "no_proxy=.corp,10.0.0.0/8",
                                    "all_proxy=socks5h://x\n", "DO_NOT_TRACK=1", "DO_NOT_TRACK=yes", "ftp_proxy=http://x"});
    // The credentials stay behind: the process list would show them to every user.
    EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/pkexec", "/opt/orb/kvorb", "--orb-env",
                                              "https_proxy=http://gate:3128", "--orb-env", "no_proxy=.corp,10.0.0.0/8",
                                              "--orb-env", "DO_NOT_TRACK=1", "--orb-env-end"}));
    // The elevated side checks the same again: a value it would not have been sent is not set.
    unsetenv("http_proxy");
    EXPECT_EQ(ApplyCarriedEnvironment({"--orb-env", "http_proxy=http://a\r\nb", "--orb-env", "DO_NOT_TRACK=1",
                                       "--orb-env-end"}),
              std::vector<std::string>{});
    EXPECT_EQ(std::getenv("http_proxy"), nullptr);
    EXPECT_STREQ(std::getenv("DO_NOT_TRACK"), "1");
    unsetenv("DO_NOT_TRACK");
}

TEST(ElevationTest, ElevatedSideAppliesNothingElse) {
    setenv("PATH_BEFORE", "x", 1);
    setenv("DISPLAY", ":1", 1);
    unsetenv("GSETTINGS_BACKEND");
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {{}, {}},
        {{"HostLang=x"}, {"HostLang=x"}},
        {{"--orb-env-end"}, {}},
        // A variable that is not kept is skipped, not applied.
        {{"--orb-env", "PATH_BEFORE=changed", "--orb-env-end", "a=1"}, {"a=1"}},
        // Without its end marker the text is not ours: left as it is.
        {{"--orb-env", "DISPLAY=:9", "a=1"}, {"--orb-env", "DISPLAY=:9", "a=1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApplyCarriedEnvironment(c.in), c.out);
        if (c.in.empty() || c.in == std::vector<std::string>{"HostLang=x"}) {
            EXPECT_EQ(std::getenv("GSETTINGS_BACKEND"), nullptr) << "not an elevated run";
        }
    }
    EXPECT_STREQ(std::getenv("PATH_BEFORE"), "x");
    EXPECT_STREQ(std::getenv("DISPLAY"), ":1");
}

}  // namespace
}  // namespace orb::platform
