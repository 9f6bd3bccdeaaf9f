/*
 * Gathers what the event reporter needs from the settings, the machine and the product record, and
 * passes it on in one TelemetrySetup. InitTelemetry drives the other functions and may be called
 * again when product values change: the first successful call fixes servers, data file and machine
 * properties, while later ones only refresh the product properties.
 */
#include "telemetry/init_telemetry.h"

#include <charconv>
#include <cstdint>

#include "app/settings.h"
#include "app/sys_folders.h"
#include "app/text_util.h"
#include "platform/sysinfo.h"
#include "telemetry/analytics_codec.h"

namespace orb {

namespace {

constexpr int kDefaultPort = 8106;

int AnalyticsPort() {
    const std::string text = Trim(Settings::Get("analytics_port"));
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be a number in range: "8200" is taken, while "8200x", "70000" and an
    // empty setting give the default.
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        return kDefaultPort;
    return port;
}

// ProductID as an integer: its leading decimal number, 0 when it has none or it does not fit.
std::int32_t ProductIdNumber(const std::string& text) {
    const std::string trimmed = Trim(text);
    std::int32_t value = 0;
    // Text after the digits is accepted here: "12ab" gives 12, while "ab" and "3000000000" (too
    // large for 32 bits) give 0.
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    return ec == std::errc() ? value : 0;
}

}  // namespace

std::vector<std::string> AnalyticsServers(const std::string& project) {
    const std::string tail =
        ":" + std::to_string(AnalyticsPort()) + "/sa?project=" + PercentEncode(project);
    std::vector<std::string> servers;
    for (const char* name : {"analytics_host_primary", "analytics_host_secondary"}) {
        const std::string host = Trim(Settings::Get(name));
        if (!host.empty()) servers.push_back("https://" + host + tail);
    }
    return servers;
}

std::string AnalyticsDataFile() {
    const std::string temp = GetTempFolder();
    // Joined without a separator, so the folder has to end in one.
    return temp.empty() ? std::string() : temp + "orb_sensors";
}

AnalyticsProperties TelemetrySystemProperties(const std::string& tid) {
    const platform::KernelVersion kernel = platform::GetKernelVersion();
    std::string lang = platform::PreferredUiLanguage();
    // "en-US" becomes "en"; without a hyphen find gives npos and the whole text stays.
    lang = lang.substr(0, lang.find('-'));
    // The zone is in whole hours, with the sign turned and the fraction cut: a bias of -480 gives
    // 8, 300 gives -5 and -330 gives 5.
    return {
        {"tid", tid},
        {"ostype", std::string("linux")},
        {"os_version", std::to_string(kernel.major) + "." + std::to_string(kernel.minor)},
        {"osbit", std::int32_t{platform::Is64BitMachine() ? 64 : 32}},
        {"oslang", lang},
        {"oszone", std::int32_t{platform::TimeZoneBiasMinutes() / -60}},
    };
}

AnalyticsProperties TelemetryProductProperties(const TelemetryProduct& product) {
    return {
        {"downloader_ver",
         product.installer_version.empty() ? std::string("3.0.5") : product.installer_version},
        {"pid", ProductIdNumber(product.product_id)},
        {"pver", product.version},
        {"psource", product.channel},
        {"pbrand", product.brand},
        {"plang", product.lang_code},
    };
}

bool InitTelemetry(const std::string& project, const std::string& tid,
                   const TelemetryProduct& product, EventReporter& reporter) {
    TelemetrySetup setup;
    setup.tid = tid;
    setup.distinct_id = product.client_sign;
    // The reporter's flag never returns to false, so a set-up that skips these fields is one
    // Configure will not pass to Init.
    if (!reporter.initialized()) {
        setup.data_file = AnalyticsDataFile();
        setup.servers = AnalyticsServers(project);
        setup.system_properties = TelemetrySystemProperties(tid);
    }
    setup.product_properties = TelemetryProductProperties(product);
    return reporter.Configure(setup);
}

}  // namespace orb
