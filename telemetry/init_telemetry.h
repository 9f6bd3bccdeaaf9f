// Configuring the event reporter once the product record is complete: the intake servers from
// the build settings, the kit's data file in the temporary folder, the client sign as distinct
// id, and the super properties of the machine and of the product.
#pragma once
#include <string>
#include <vector>

#include "telemetry/analytics_kit.h"
#include "telemetry/event_reporter.h"

namespace orb {

// The product values the reporter sends with every event.
struct TelemetryProduct {
    std::string client_sign;        // GetClientSign(ProductBrand)
    std::string installer_version;  // the installer's own version; "3.0.5" when empty
    std::string product_id;         // ProductID
    std::string version;            // the service's version
    std::string channel;            // Channel
    std::string brand;              // ProductBrand
    std::string lang_code;          // language code of SelectLang
};

// "https://<host>:<port>/sa?project=<project>" for analytics_host_primary, then
// analytics_host_secondary (a host left empty is skipped); the port is analytics_port, 8106
// when that is not a port number. The project is percent-encoded.
std::vector<std::string> AnalyticsServers(const std::string& project);
// The kit's data file: the temporary folder + "orb_sensors"; empty when there is no
// temporary folder (the kit then keeps its records in memory).
std::string AnalyticsDataFile();
// tid, ostype, os_version, osbit, oslang, oszone of this machine.
AnalyticsProperties TelemetrySystemProperties(const std::string& tid);
// downloader_ver, pid, pver, psource, pbrand, plang.
AnalyticsProperties TelemetryProductProperties(const TelemetryProduct& product);

// Configures the reporter (see EventReporter::Configure); true when it is initialized.
bool InitTelemetry(const std::string& project, const std::string& tid,
                   const TelemetryProduct& product,
                   EventReporter& reporter = EventReporter::Instance());

}  // namespace orb
