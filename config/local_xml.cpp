/*
 * Turns the XML resource built into the installer into a filled product record and prepares what
 * depends on it. Parsing comes first, because the brand names the configuration folder and the
 * product id names the run file inside it. After that come the dependents, the channel
 * registration, the initial install folder and the client sign, which goes to the track report and
 * the final service call. Failures in finding or parsing the resource stop the load before the
 * record is touched; folder failures are only logged.
 */
#include "config/local_xml.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "app/installed_products.h"
#include "app/log.h"
#include "app/settings.h"
#include "app/sys_folders.h"
#include "app/sys_info.h"
#include "app/text_util.h"
#include "config/client_sign.h"
#include "report/api_client.h"
#include "config/xml_fields.h"
#include "platform/folders.h"
#include "platform/resources.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

constexpr const char* kDefaultBrand = "Kestrelvane";

// Creates the folder and proves it writable; errno of the failing step is left for the caller.
bool FolderUsable(const std::string& folder) {
    // Cleared first so that a failure which sets no errno is not logged with a stale code. The &&
    // skips the write test when the folder could not be created.
    errno = 0;
    return EnsureFolder(folder) && IsFolderWritable(folder);
}

// Tries the shared data folder, then the executable's folder, then the temporary one, and returns
// the first that is usable. The temporary folder is returned even when its check fails, so the
// caller always gets a path and must not take it as proof of a writable folder.
std::string ChooseConfigFolder(const std::string& brand_word) {
    const std::string shared = platform::SharedDataFolder() + brand_word + "/";
    if (FolderUsable(shared)) return shared;
    ORB_LOG_WARN("get default folder=[%s] failed, err=[%d].", ToAnsi(shared).c_str(), errno);

    const std::string beside_exe = GetExeFolder() + "/" + brand_word + "/";
    if (FolderUsable(beside_exe)) return beside_exe;
    ORB_LOG_WARN("get exe folder=[%s] failed, err=[%d].", ToAnsi(beside_exe).c_str(), errno);

    const std::string temp = GetTempFolder() + brand_word + "/";
    if (!FolderUsable(temp)) ORB_LOG_ERROR("get temp folder=[%s] failed! err=[%d].", ToAnsi(temp).c_str(), errno);
    return temp;
}

}  // namespace

// Plain fields are overwritten on each call, but a group whose element is absent leaves the
// record's earlier values in place.
void ReadProductFields(const pugi::xml_node& p, bool with_x64, ProductConfig& product) {
    product.ProductSkin = ChildText(p, "ProductSkin");
    product.ProductBrand = ChildText(p, "ProductBrand");
    product.ProductName = ChildText(p, "ProductName");
    product.ProductExe = ChildText(p, "ProductExe");
    product.ProductArg = ChildText(p, "ProductArg");
    product.FoldBottom = ChildText(p, "FoldBottom", "1");
    product.ProductInstallArg = ChildText(p, "ProductInstallArg");
    product.ProductInsCmple = ChildText(p, "ProductInsCmple");
    product.CustomInstallPath = ChildText(p, "CustomInstallPath");
    product.IsAllowInstallAdminPath = ChildText(p, "IsAllowInstallAdminPath");
    product.ServerHost = ChildText(p, "ServerHost", Settings::Get("platform_api_base"));
    // Guarantees a trailing slash. The empty test must come first, since back() on an empty string
    // is undefined; an empty host becomes "/".
    if (product.ServerHost.empty() || product.ServerHost.back() != '/') product.ServerHost += "/";

    product.ProductID = ChildText(p, "ProductID");
    product.AppID = ChildText(p, "AppID");
    product.Channel = ChildText(p, "Channel");
    if (pugi::xml_node g = p.child("Downurl")) {
        product.Downurl.OnlyUseLocalUrl = ChildText(g, "OnlyUseLocalUrl");
        product.Downurl.Url_Down = ChildText(g, "Url_Down");
    }
    if (with_x64) {
        if (pugi::xml_node g = p.child("Downurl_x64")) {
            product.Downurl_x64.OnlyUseLocalUrl = ChildText(g, "OnlyUseLocalUrl");
            product.Downurl_x64.Url_Down = ChildText(g, "Url_Down");
        }
    }
    product.InstallTime = ChildText(p, "InstallTime");
    if (pugi::xml_node g = p.child("Installurl")) {
        product.Installurl.OnlyUseLocalUrl = ChildText(g, "OnlyUseLocalUrl");
        product.Installurl.Url_Install = ChildText(g, "Url_Install");
    }
    product.Url_License = ChildText(p, "Url_License");
    // Tested after reading, so an element that is present but empty also gets the setting.
    if (product.Url_License.empty()) product.Url_License = Settings::Get("license_url");
    product.UserAgreementUrl = ChildText(p, "UserAgreementUrl");
    product.PrivacyAgreementUrl = ChildText(p, "PrivacyAgreementUrl");
    product.Languages = ChildText(p, "Languages");
    product.Dotnetminver = ChildText(p, "Dotnetminver");
    product.Dotneturl = ChildText(p, "Dotneturl");
    product.AgreeUserLicense = ChildText(p, "AgreeUserLicense");
    product.StartupProduct = ChildText(p, "StartupProduct");
    product.Url_Jump = ChildText(p, "Url_Jump");
    product.InstallErrorUrl = ChildText(p, "InstallErrorUrl");
    product.NotSupportWin32 = ChildText(p, "NotSupportWin32");
}

std::string InitialInstallFolder(const ProductConfig& product, const std::string& server_custom_path) {
    // Only one candidate is considered: a server path that turns out unusable is not followed by
    // CustomInstallPath, but by the installed copy below.
    std::string preferred = !server_custom_path.empty() ? server_custom_path : product.CustomInstallPath;
    std::string result;
    if (!preferred.empty()) {
        if (EqualsIgnoreCase(preferred, "%localappdata%")) {
            result = GetInteractiveLocalAppData();
        } else {
            // Usable when absolute and its first component (the "drive") exists.
            if (preferred[0] == '/') {
                // The search starts at 1 to skip the leading slash. "/opt/tools/app" gives end 4
                // and root "/opt"; "/opt" has no second slash, so the whole string is checked.
                // Deeper folders need not exist yet.
                std::size_t end = preferred.find('/', 1);
                std::string root = preferred.substr(0, end == std::string::npos ? preferred.size() : end);
                if (PathExists(root)) result = preferred;
            }
        }
    }
    // Reached with no preference, a relative or rootless path, or an empty local data folder.
    if (result.empty()) {
        std::string installed = GetInstalledPath(
            product.ProductBrand, static_cast<std::uint32_t>(std::strtoul(product.ProductID.c_str(), nullptr, 10)));
        // The slashes on both sides make the brand match a whole folder name, not part of a longer
        // one.
        std::string marker = "/" + product.ProductBrand + "/";
        // An empty brand would make the marker "//", so the search is skipped.
        std::size_t at = product.ProductBrand.empty() ? std::string::npos : installed.find(marker);
        // Keeps the slash before the brand: with brand Acme, "/opt/Acme/App" matches at 4 and
        // yields "/opt/".
        if (at != std::string::npos) result = installed.substr(0, at + 1);
    }
    return result;
}

bool LoadLocalXml(ProductConfig& product) {
    ORB_LOG_INFO("LoadLocalXml");
    std::optional<std::string_view> res = platform::Resources::Find("XML", 106);
    if (!res) {
        ORB_LOG_ERROR("LoadLocalXml, find failed!");
        return false;
    }
    if (res->empty()) {
        ORB_LOG_ERROR("LoadLocalXml, size error!");
        return false;
    }
    pugi::xml_document doc;
    if (!ParseXml(doc, res->data(), res->size())) {
        ORB_LOG_ERROR("LoadLocalXml err 3");
        return false;
    }
    // Node handles point into doc, so p and the items below are valid only while doc lives.
    pugi::xml_node p = doc.child("Product");
    if (!p) {
        ORB_LOG_ERROR("LoadLocalXml, not find product.");
        return false;
    }

    TrackReport& track = TrackReport::Instance();
    ReadProductFields(p, IsWow64(), product);
    // Must follow ReadProductFields, which fills in the host and its trailing slash.
    track.SetTrackServerHost(product.ServerHost);

    // The fallback name serves the folder only; ProductBrand itself stays empty, and the
    // installed-copy and sign lookups below receive it that way.
    const std::string brand_word = product.ProductBrand.empty() ? kDefaultBrand : product.ProductBrand;
    product.ConfigFolder = ChooseConfigFolder(brand_word);
    ORB_LOG_INFO("config folder=[%s].", ToAnsi(product.ConfigFolder).c_str());
    errno = 0;
    if (!EnsureFolder(product.ConfigFolder))
        ORB_LOG_ERROR("create folder=[%s] failed! err=[%d]", ToAnsi(product.ConfigFolder).c_str(), errno);
    product.RunConfigPath = product.ConfigFolder + "ORB_DOWNTASK_" + product.ProductID + ".xml";

    // Emptied so that a second load does not list the dependents twice.
    product.dependents.clear();
    // A missing Dependent element gives a null node with no children, so the loop simply does not
    // run.
    for (pugi::xml_node item : p.child("Dependent").children("item")) {
        DependentItem d = ReadDependentItem(item, false);
        // An item needs an id and at least one download address. Others are neither marked nor
        // stored, though their id is still logged.
        if (!d.ProductID.empty() && (!d.Url_Down.empty() || !d.Url_Downx64.empty())) {
            track.MarkDependent(d.ProductID, d.ForceInstall == "true");
            product.dependents.push_back(d);
        }
        ORB_LOG_INFO("LoadLocalXml, dependent.item pid=[%s].", ToAnsi(d.ProductID).c_str());
    }

    // Runs before ReadDefaultChannel below, so that a first install can report its own channel as
    // the default.
    RegisterChannel(product.AppID, product.Channel, product.ProductID);

    std::string folder = InitialInstallFolder(product, std::string());
    // When no folder is found, the record keeps the value it already had.
    if (!folder.empty()) product.DefaultInstallFolder = folder;

    const std::string sign = GetClientSign(product.ProductBrand);
    track.SetTrackField("product_id", product.ProductID);
    track.SetTrackField("client_sign", sign);
    track.SetTrackField("channel", product.Channel);
    track.SetTrackField("defchannel", ReadDefaultChannel());

    // A blocking call during startup: the vendor learns which product series this machine runs.
    PostProductSeries(product.ProductID, sign);
    return true;
}

}  // namespace orb
