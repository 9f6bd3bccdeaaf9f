/*
 * Turns the product record and the runtime description into download tasks, and answers questions
 * about disk space. BuildProductAndDepentTask settles the bitness for the whole run, then the
 * default install folder and the startup id, and builds the product task before the dependents.
 * That order matters: ProductTask may replace product.ConfigFolder when the disk is too small, and
 * DependentTask copies the folder afterwards. Facts about the machine come through MachineQueries,
 * and the choices are written back into the ProductConfig passed in.
 */
#include "install/task_builder.h"

#include <cerrno>

#include "app/log.h"
#include "app/sys_folders.h"
#include "app/text_util.h"
#include "config/local_xml.h"
#include "config/run_config.h"
#include "telemetry/track_report.h"

namespace orb {
namespace {

std::int32_t IdNumber(const std::string& text) { return static_cast<std::int32_t>(DecimalPrefix(text)); }

bool Use64BitPackages(const ProductConfig& product, const MachineQueries& machine) {
    if (!machine.is_64bit()) return false;
    // One dependent without a 64-bit address moves the whole run to 32-bit packages, so that a run
    // never mixes the two. Dependents that are later skipped or left to the fork instance count
    // here as well.
    for (const DependentItem& d : product.dependents) {
        if (d.Url_Downx64.empty()) return false;
    }
    return !product.Downurl_x64.Url_Down.empty() || !product.Runtime.download_url_x64.empty();
}

DownloadTask ProductTask(ProductConfig& product, bool use_64bit, std::int32_t startup, const MachineQueries& machine,
                         std::int64_t& package_size) {
    const RuntimeInfo& r = product.Runtime;
    DownloadTask t;
    t.TaskId = IdNumber(product.ProductID);
    // The service's package for the bitness, unless it gives none or the description insists on
    // its own address (then no digest is known).
    const DownloadUrlGroup& local = use_64bit ? product.Downurl_x64 : product.Downurl;
    t.Url = use_64bit ? r.download_url_x64 : r.download_url;
    t.Md5List = use_64bit ? r.md5_64 : r.md5;
    t.HistoryMd5 = use_64bit ? r.history_md5_64 : r.history_md5_32;
    if (t.Url.empty() || local.OnlyUseLocalUrl == "1") {
        if (use_64bit)
            ORB_LOG_INFO("BuildProductAndDepentTask, use local x64 down url.");
        else
            ORB_LOG_INFO("BuildProductAndDepentTask, use local x86 down url.");
        t.Url = local.Url_Down;
        // The digests describe the service's package; kept beside the local address, they would be
        // compared with a different file.
        t.Md5List.clear();
        t.HistoryMd5.clear();
    }

    // Asked only now, because the size belongs to the address chosen above.
    package_size = machine.package_size(t.Url);
    ORB_LOG_INFO("query package size=[%llu] by domain_url.", static_cast<unsigned long long>(package_size));
    const std::uint64_t free = machine.free_bytes(product.ConfigFolder);
    // A size of zero or less skips the space test, and testing the sign first keeps a negative
    // size from turning into a huge unsigned number. A package of 300 bytes with 200 free goes on
    // to AutoSelectFolder.
    if (package_size > 0 && static_cast<std::uint64_t>(package_size) > free) {
        ORB_LOG_WARN("dir=[%s], disk_free_size=[%lld]", ToAnsi(product.ConfigFolder).c_str(),
                     static_cast<long long>(free));
        const std::string folder = AutoSelectFolder(package_size, machine);
        // When no drive qualifies, the configured folder stays and the task is still built.
        if (!folder.empty()) product.ConfigFolder = folder;
    }

    // Always joined for the product: "," alone (both empty) is too short to be checked.
    t.Md5List = t.Md5List + "," + t.HistoryMd5;
    t.SaveFolder = product.ConfigFolder;
    t.ServerVersion = r.version;
    t.Name = product.ProductName;
    t.Exe = product.ProductExe;
    t.StartArg = product.ProductArg;
    t.InstallArg = product.ProductInstallArg;
    t.CompatLayer = product.ProductInsCmple;
    t.Kind = KindProduct;
    t.IsStartup = startup == t.TaskId;
    t.Force = true;
    return t;
}

DownloadTask DependentTask(const ProductConfig& product, const DependentItem& d, bool use_64bit,
                           std::int32_t startup) {
    DownloadTask t;
    t.TaskId = IdNumber(d.ProductID);
    if (!use_64bit) {
        t.Url = d.Url_Down;
        t.Md5List = d.md5;
        t.HistoryMd5 = d.history_md5_32;
    } else {
        t.Url = d.Url_Downx64;
        t.Md5List = d.md5_64;
        t.HistoryMd5 = d.history_md5_64;
    }
    // Unlike the product's list, the comma appears only between two filled lists: "a" and "b" give
    // "a,b", while "a" and an empty history give "a".
    if (t.Md5List.empty() || t.HistoryMd5.empty())
        t.Md5List += t.HistoryMd5;
    else
        t.Md5List += "," + t.HistoryMd5;
    t.Force = d.ForceInstall == "true";
    t.SaveFolder = product.ConfigFolder;
    t.Name = d.ProductName;
    t.Exe = d.ProductExe;
    t.StartArg = d.ProductArg;
    t.InstallArg = d.ProductInstallArg;
    t.CompatLayer = d.ProductInsCmple;
    t.Kind = KindDependent;
    t.IsStartup = startup == t.TaskId;
    return t;
}

}  // namespace

BuiltTasks BuildProductAndDepentTask(ProductConfig& product, bool fork_mode, const MachineQueries& machine,
                                     TrackReport& track) {
    BuiltTasks out;
    out.use_64bit = Use64BitPackages(product, machine);
    const char* bits = out.use_64bit ? "64" : "32";
    ORB_LOG_INFO("BuildProductAndDepentTask, bit=[%s] package.", bits);

    const auto program_files = GetProgramFilesFolders();  // (x86, native)
    product.DefaultInstallFolder = out.use_64bit ? program_files.second : program_files.first;
    track.SetTrackField("downpackagebits", bits);
    const std::string folder = InitialInstallFolder(product, product.Runtime.custom_install_path);
    if (!folder.empty()) product.DefaultInstallFolder = folder;

    std::int32_t startup = IdNumber(product.StartupProduct);
    // A startup id of 0 means none was named, so the product itself becomes the startup product.
    // The choice is written back to the record, so that later readers of StartupProduct see the
    // same id.
    if (startup == 0) {
        product.StartupProduct = product.ProductID;
        startup = IdNumber(product.ProductID);
    }
    track.SetTrackField("startupproduct", startup);

    // Built in fork mode too, although it is not queued there: the call fills package_size and may
    // move ConfigFolder, which the dependents use next.
    DownloadTask main_task = ProductTask(product, out.use_64bit, startup, machine, out.package_size);
    if (!fork_mode) out.tasks.push_back(std::move(main_task));

    for (const DependentItem& d : product.dependents) {
        DownloadTask t = DependentTask(product, d, out.use_64bit, startup);
        // Tested before ForkInstall, so a companion that is already installed does not set
        // has_fork_dependents either.
        if (t.TaskId == CompanionProductId && machine.companion_installed()) {
            ORB_LOG_INFO("already install tev.");
            continue;
        }
        // Each dependent belongs to one kind of instance. With A marked "1" and B not, the host
        // run queues the product and B and only sets the flag for A; the fork run queues A alone.
        if (d.ForkInstall == "1") {
            out.has_fork_dependents = true;
            if (fork_mode) out.tasks.push_back(std::move(t));
        } else if (!fork_mode) {
            out.tasks.push_back(std::move(t));
        }
    }
    return out;
}

bool CheckInstallSpace(const std::string& folder, bool estimate, std::int64_t package_size,
                       const MachineQueries& machine) {
    const std::uint64_t free = machine.free_bytes(folder);
    // An unknown size (zero or less) counts as enough. Free space equal to the size passes here,
    // whereas AutoSelectFolder asks for more than the size.
    const bool enough = package_size <= 0 || free >= static_cast<std::uint64_t>(package_size);
    if (!enough) {
        if (estimate)
            ORB_LOG_WARN("check install space size failed! dir=[%s], free=[%lld], estimate=[%lld]",
                         ToAnsi(folder).c_str(), static_cast<long long>(free),
                         static_cast<long long>(package_size) * 4);
        else
            ORB_LOG_WARN("check install space size failed! dir=[%s], free=[%lld], pkg_size=[%lld]",
                         ToAnsi(folder).c_str(), static_cast<long long>(free), static_cast<long long>(package_size));
    }
    return enough;
}

std::string AutoSelectFolder(std::int64_t required, const MachineQueries& machine) {
    const std::vector<std::string> roots = machine.fixed_drives();
    // Walks the drives from the last one listed to the first and takes the first that has room and
    // accepts the folder.
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
        const std::string& root = *it;
        const std::uint64_t free = machine.free_bytes(root);
        // For 100 required bytes a drive with 100 free is passed over and one with 101 is taken. A
        // negative requirement switches the test off.
        if (required >= 0 && free <= static_cast<std::uint64_t>(required)) {
            ORB_LOG_WARN("root=[%s], disk_free_size=[%lld]", ToAnsi(root).c_str(), static_cast<long long>(free));
            continue;
        }
        // The slash is added only where it is missing: "/data" gives "/data/Kestrelvane/Download/"
        // and "/" gives "/Kestrelvane/Download/".
        const std::string folder = root + (root.empty() || root.back() != '/' ? "/" : "") + "Kestrelvane/Download/";
        // Cleared so that the warning below cannot show an error left over from an earlier call.
        errno = 0;
        if (machine.make_folder(folder)) {
            ORB_LOG_INFO("auto select folder=[%s].", ToAnsi(folder).c_str());
            return folder;
        }
        ORB_LOG_WARN("auto select folder=[%s], err=[%d].", ToAnsi(folder).c_str(), errno);
    }
    return std::string();
}

}  // namespace orb
