// The product record: what the installer knows about the product it installs. Field names follow
// the elements of the embedded product description; numbers and flags stay text as read.
#pragma once
#include <string>
#include <vector>

#include "config/runtime_info.h"

namespace orb {

// One product installed along with the main one.
struct DependentItem {
    std::string ProductID;
    std::string ProductName;
    std::string ProductExe;
    std::string Url_Down;
    std::string Url_Downx64;
    std::string ForceInstall = "true";
    std::string ProductArg;
    std::string ProductInstallArg;
    std::string ProductInsCmple;
    std::string ForkInstall;
    // Filled only for items that come from the vendor's service.
    std::string md5;
    std::string history_md5_32;
    std::string md5_64;
    std::string history_md5_64;
    std::string filesize;
};

struct DownloadUrlGroup {
    std::string OnlyUseLocalUrl;
    std::string Url_Down;
};

struct InstallUrlGroup {
    std::string OnlyUseLocalUrl;
    std::string Url_Install;
};

struct ProductConfig {
    std::string ProductSkin;
    std::string ProductBrand;
    std::string ProductName;
    std::string ProductExe;
    std::string ProductArg;
    std::string FoldBottom = "1";
    std::string ProductInstallArg;
    std::string ProductInsCmple;
    std::string CustomInstallPath;
    std::string IsAllowInstallAdminPath;
    std::string ServerHost;  // default: the vendor's platform API base (a setting)
    std::string ProductID;
    std::string AppID;
    std::string Channel;
    DownloadUrlGroup Downurl;
    DownloadUrlGroup Downurl_x64;
    std::string Dotnetminver;
    std::string Dotneturl;
    InstallUrlGroup Installurl;
    std::string Languages;
    std::string Url_License;  // default: the vendor's licence page (a setting), also when empty
    std::string UserAgreementUrl;
    std::string PrivacyAgreementUrl;
    std::string InstallTime;
    std::string AgreeUserLicense;
    std::string StartupProduct;
    std::string Url_Jump;
    std::string InstallErrorUrl;
    std::string NotSupportWin32;
    std::vector<DependentItem> dependents;

    // Computed while loading.
    std::string ConfigFolder;          // per-brand folder, ends with "/"
    std::string RunConfigPath;         // ConfigFolder + "ORB_DOWNTASK_" + ProductID + ".xml"
    std::string DefaultInstallFolder;  // initial install folder, ends with "/"

    // The vendor service's answer (config/server_xml.h).
    RuntimeInfo Runtime;

    // Derived from the embedded and the server values once the answer is in
    // (config/effective_values.h); the rest of the installer reads these.
    std::string EffectiveDotnetMinVer;
    std::string EffectiveDotnetUrl;
    std::string EffectiveInstallUrl;
    std::string EffectiveBannerUrl;
    std::string EffectiveLicenseUrl;
    std::string EffectiveLanguages;
    int EffectiveInstallTime = 0;  // seconds, 120 to 600 (240 otherwise)
};

}  // namespace orb
