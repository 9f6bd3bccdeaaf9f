// One package to download and install: the entries of the orchestrator's task table.
#pragma once
#include <cstdint>
#include <string>

namespace orb {

enum TaskKind : int { KindDotNet = 0, KindDependent = 1, KindProduct = 2 };

enum DownState : int { DownNone = 0, DownRunning = 1, DownFailed = 2, DownDone = 3 };
enum InstallState : int { InstallNone = 0, InstallRunning = 1, InstallFailed = 2, InstallDone = 3 };

// Task id of the .NET Framework installer, and the product id of the companion product.
constexpr std::int32_t DotNetTaskId = 9876;
constexpr std::int32_t CompanionProductId = 10819;

// Times are seconds since 1970, 0 meaning "not yet".
struct DownloadTask {
    std::int32_t TaskId = 0;         // the package's product id (DotNetTaskId for the framework)
    std::string Url;
    std::string SaveFolder;
    std::string Md5List;             // accepted digests, comma-separated; empty: not checked
    std::string HistoryMd5;          // digests of earlier packages, merged into Md5List
    std::string PackageVersion;      // file version of the downloaded package
    std::string ServerVersion;       // version announced by the service (product task)
    std::string FileName;            // chosen by the engine
    std::int64_t Size = 0;
    std::int64_t Downloaded = 0;
    std::int64_t Speed = 0;          // bytes per second
    std::int64_t DownStart = 0;
    std::int64_t DownEnd = 0;
    DownState DownStatus = DownNone;
    std::int32_t DownCode = 0;       // engine result of a failed download
    std::int32_t DownAttempts = 0;   // restarts the window asked for; never reset
    std::int32_t InstallAttempts = 0;
    std::string Name;
    std::string Exe;
    std::string StartArg;
    std::string InstallArg;
    std::string CompatLayer;
    std::string PackagePath;         // SaveFolder + FileName
    std::string InstallDir;
    std::string InstallParams;
    std::string ExePath;
    std::int64_t InstallStart = 0;
    std::int64_t InstallEnd = 0;
    InstallState InstallStatus = InstallNone;
    std::int32_t InstallCode = 0;
    bool IsStartup = false;          // this product is the one started after the install
    TaskKind Kind = KindProduct;
    bool Force = true;               // must succeed; false only for an optional dependent
};

// How events name a kind: "donet", "depend", or "product" for any other value.
std::string KindName(TaskKind kind);
// The part of the URL between "://" and the next "/" (to the end when there is none); a URL
// without "://" is its own domain.
std::string TaskDomain(const std::string& url);

}  // namespace orb
