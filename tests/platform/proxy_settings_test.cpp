// The desktop user's proxy settings as GLib's resolver reads them (here GNOME's settings, held in
// memory for the test), and the variables the elevated run may take over.
#include "platform/proxy_settings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace orb::platform {
namespace {

TEST(DesktopProxy, TheResolverAnswersWithTheDesktopsManualSettingsPerUrl) {
    // Before GIO picks its resolver and settings backend.
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);  // GLib then asks the GNOME settings
    setenv("GSETTINGS_BACKEND", "memory", 1);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) GTEST_SKIP() << "the desktop's proxy settings schema is not installed";
    g_settings_schema_unref(schema);
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    g_settings_set_string(http, "host", "desk-proxy.example");
    g_settings_set_int(http, "port", 3128);
    const gchar* ignore[] = {"inside.example", nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", ignore);
    g_settings_set_string(proxy, "mode", "manual");
    g_settings_sync();

    const std::vector<std::string> outside = ResolveDesktopProxy("http://cdn.example/p.bin");
    ASSERT_FALSE(outside.empty());
    EXPECT_EQ(outside.front(), "http://desk-proxy.example:3128");
    const std::vector<std::string> inside = ResolveDesktopProxy("http://inside.example/p.bin");
    ASSERT_FALSE(inside.empty());
    EXPECT_EQ(inside.front(), "direct://");
    g_object_unref(http);
    g_object_unref(proxy);
}

TEST(CarriedNetworkVariables, OnlyKnownNamesWithOnePrintableWord) {
    struct Case {
        const char* name;
        const char* value;
        bool carried;
    };
    const Case cases[] = {
        {"https_proxy", "http://gate:3128", true}, {"NO_PROXY", "a,b", true},
        {"all_proxy", "", false},                  {"http_proxy", "http://a b", false},
        {"http_proxy", "http://a\tb", false},      {"ftp_proxy", "http://gate", false},
        {"DO_NOT_TRACK", "1", true},               {"DO_NOT_TRACK", "0", true},
        {"DO_NOT_TRACK", "true", false},           {"GIO_EXTRA_MODULES", "/tmp", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsCarriedNetworkVariable(c.name, c.value), c.carried) << c.name << "=" << c.value;
    EXPECT_FALSE(IsCarriedNetworkVariable("http_proxy", "http://" + std::string(2100, 'a')));
    struct Value {
        const char* name;
        const char* in;
        const char* out;
    };
    const Value values[] = {{"http_proxy", "http://alice:s3cret@gate:3128", "http://gate:3128"},
                            {"all_proxy", "socks5h://bob@gate:1080/", "socks5h://gate:1080/"},
                            {"https_proxy", "a:b@gate:3128", "gate:3128"},
                            {"https_proxy", "http://gate:3128/x@y", "http://gate:3128/x@y"},
                            {"http_proxy", "http://gate:3128", "http://gate:3128"},
                            {"no_proxy", "a@b", "a@b"}};
    for (const Value& v : values) EXPECT_EQ(CarriedNetworkValue(v.name, v.in), v.out) << v.in;
}

}  // namespace
}  // namespace orb::platform
