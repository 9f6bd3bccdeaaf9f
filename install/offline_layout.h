// Offline copies for machines without a network.
//
// Layout (silent Layout=DIR): every package of the run's task table (the product, the
// prerequisites this machine's task table holds, the dependents, also those a fork instance
// would install: offline they are tasks of the run itself) is downloaded and verified as
// for an install (size and digest by the engine, then the signature), copied into DIR and
// entered in DIR/orb-layout.json together with the runtime description the run used. Nothing is
// installed.
//
// Source (silent Source=DIR): the runtime description comes from the manifest and each task's
// package from DIR instead of the network: it is copied to the task's save folder and reported
// through the engine's callbacks as a download would be, after its size against the manifest,
// its digest against the runtime description's digests and its signature against the build's
// trusted keys (the manifest lives beside the files, so only the signature vouches for them).
// A missing or changed file fails its task with kTaskSourceFile.
//
// Manifest (JSON, UTF-8):
//   {"format": 1, "product_id": "1234", "runtime": "<runtime description text>",
//    "packages": [{"task_id": 1234, "kind": "product", "name": "...", "file": "setup.bin",
//                  "size": 123, "md5": "HEX"}, ...]}
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install/download_task.h"

namespace ns_LUX {
class IDownloaderManagerCallBack;
}

namespace orb {

struct LayoutEntry {
    std::int32_t task_id = 0;
    std::string kind;
    std::string name;
    std::string file;  // a plain file name inside the folder
    std::int64_t size = 0;
    std::string md5;   // upper-case hex
};

struct OfflineManifest {
    std::string product_id;
    std::string runtime;
    std::vector<LayoutEntry> packages;
};

inline constexpr const char* kLayoutManifestName = "orb-layout.json";

std::string ManifestText(const OfflineManifest& manifest);
// nullopt (and error in words) for text that is no manifest of ours: bad JSON, another format,
// a file name with a slash or a leading dot, a negative size, a digest that is not 32 hex digits.
std::optional<OfflineManifest> ParseManifest(const std::string& text, std::string& error);

// ---- the run's mode (set once at start, read from any thread) ----
enum class OfflineKind { kNone, kLayout, kSource };
struct OfflineMode {
    OfflineKind kind = OfflineKind::kNone;
    std::string folder;  // ends with "/"
    OfflineManifest manifest;  // Source: as read; Layout: as written so far
};
// Layout: the folder is made when missing. Source: the manifest is read; false (error in
// words) when it is missing or unusable.
bool StartLayout(const std::string& folder, std::string& error);
bool StartSource(const std::string& folder, std::string& error);
OfflineKind CurrentOfflineKind();
// Back to a normal run (tests).
void ResetOfflineMode();
std::string OfflineFolder();
std::size_t LayoutPackageCount();
// Source: the runtime description of the manifest.
std::string SourceRuntimeText();
// Layout: the runtime description the run used, for the manifest.
void SetLayoutRuntimeText(const std::string& text, const std::string& product_id);

// Layout: the task's verified package into the folder and the manifest; 0, or -1 when it does
// not verify or cannot be copied (logged).
std::int32_t LayoutPackage(const DownloadTask& task, bool digest_verified);

// Source: the task's package from the folder, reported through callback on a thread of its own
// (OnStarted, OnFileName, OnFileSize, OnProgress, OnFileMd5, OnMd5Matched, then OnFinished or
// OnFailed).
void FetchFromSource(ns_LUX::IDownloaderManagerCallBack& callback, const DownloadTask& task);

}  // namespace orb
