/*
 * Holds the run's offline mode in one mutex-guarded state and carries packages into or out of the
 * offline folder. StartLayout or StartSource has to come first, because the default mode has an
 * empty folder and no packages. In a layout run SetLayoutRuntimeText belongs before the last
 * LayoutPackage: that call writes the manifest to disk, and ParseManifest refuses one without a
 * runtime text. In a source run FetchFromSource copies what it needs out of the state under the
 * lock, then does the file work on its own thread and answers through the callback.
 */
#include "install/offline_layout.h"

#include <cJSON.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/log.h"
#include "app/text_util.h"
#include "download/downloader.h"
#include "download/verify.h"
#include "install/package_trust.h"
#include "platform/files.h"
#include "platform/held_program.h"
#include "platform/thread.h"

namespace orb {
namespace {

// ParseManifest accepts exactly this number, so raising it makes folders written with the former
// one unreadable.
constexpr int kFormat = 1;

struct State {
    std::mutex lock;
    OfflineMode mode;
};

State& Offline() {
    static State s;
    return s;
}

// Keeps folder + name inside the folder: "setup.bin" passes, while "../x", "a/b" and ".hidden" do
// not. 255 bytes is the usual limit for one name on Linux file systems.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool IsMd5Text(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// An empty folder stays empty; adding the slash would turn it into the root.
std::string WithSlashEnd(const std::string& folder) { return folder.empty() || folder.back() == '/' ? folder : folder + "/"; }

// A member that is absent or no string gives an empty string, so callers treat both like an empty
// value.
std::string StringOf(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : std::string();
}

// The error_code form reports a failed copy as a value. An exception leaving FetchFromSource's
// thread function would end the process.
bool CopyInto(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) ORB_LOG_ERROR("offline, copy [%s] to [%s] failed: %s.", ToAnsi(from).c_str(), ToAnsi(to).c_str(), ec.message().c_str());
    return !ec;
}

// A file that cannot be opened counts as not verified, since the trust check runs only after Open
// has returned 0.
bool SignatureVerifies(const std::string& path) {
    platform::HeldProgram program;
    return program.Open(path) == 0 && IsPackageTrusted(program.fd(), path);
}

}  // namespace

// Each item passes into the list and the list into root, so the one cJSON_Delete frees the whole
// tree; the printed text is a separate allocation with its own free.
std::string ManifestText(const OfflineManifest& manifest) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "format", kFormat);
    cJSON_AddStringToObject(root, "product_id", manifest.product_id.c_str());
    cJSON_AddStringToObject(root, "runtime", manifest.runtime.c_str());
    cJSON* list = cJSON_AddArrayToObject(root, "packages");
    for (const LayoutEntry& e : manifest.packages) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddNumberToObject(item, "task_id", e.task_id);
        cJSON_AddStringToObject(item, "kind", e.kind.c_str());
        cJSON_AddStringToObject(item, "name", e.name.c_str());
        cJSON_AddStringToObject(item, "file", e.file.c_str());
        // cJSON keeps numbers as doubles, which hold byte counts exactly up to 2^53.
        cJSON_AddNumberToObject(item, "size", static_cast<double>(e.size));
        cJSON_AddStringToObject(item, "md5", e.md5.c_str());
        cJSON_AddItemToArray(list, item);
    }
    char* text = cJSON_Print(root);
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out + "\n";
}

std::optional<OfflineManifest> ParseManifest(const std::string& text, std::string& error) {
    // The holder frees the tree on every return below, and the length form needs no terminating
    // NUL in the text.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) {
        error = "the manifest is no JSON object";
        return std::nullopt;
    }
    const cJSON* format = cJSON_GetObjectItemCaseSensitive(root.get(), "format");
    if (!cJSON_IsNumber(format) || format->valueint != kFormat) {
        error = "the manifest has another format";
        return std::nullopt;
    }
    OfflineManifest m;
    m.product_id = StringOf(root.get(), "product_id");
    m.runtime = StringOf(root.get(), "runtime");
    if (m.runtime.empty()) {
        error = "the manifest holds no runtime description";
        return std::nullopt;
    }
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root.get(), "packages");
    const cJSON* item = nullptr;
    // Without a "packages" member the loop runs zero times, and the manifest is accepted with an
    // empty list.
    cJSON_ArrayForEach(item, list) {
        LayoutEntry e;
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(item, "task_id");
        const cJSON* size = cJSON_GetObjectItemCaseSensitive(item, "size");
        e.task_id = cJSON_IsNumber(id) ? id->valueint : 0;
        e.kind = StringOf(item, "kind");
        e.name = StringOf(item, "name");
        e.file = StringOf(item, "file");
        // -1 marks an absent or non-numeric size so that the check below refuses it, whereas a
        // size of 0 is accepted.
        e.size = cJSON_IsNumber(size) ? static_cast<std::int64_t>(size->valuedouble) : -1;
        e.md5 = Upper(StringOf(item, "md5"));
        // One bad entry refuses the whole manifest, not just its own task. The digest is already
        // in upper case here.
        if (!IsPlainFileName(e.file) || e.size < 0 || !IsMd5Text(e.md5)) {
            error = "the manifest's entry for task " + ToDecimal(e.task_id) + " is unusable";
            return std::nullopt;
        }
        m.packages.push_back(std::move(e));
    }
    return m;
}

bool StartLayout(const std::string& folder, std::string& error) {
    if (folder.empty() || folder[0] != '/') {
        error = "Layout= needs an absolute folder";
        return false;
    }
    // The second test also refuses a path at which something other than a directory exists.
    if (!platform::MakeFolders(folder, 0755) || !platform::IsDirectory(folder)) {
        error = "the folder " + folder + " cannot be made";
        return false;
    }
    std::lock_guard<std::mutex> lock(Offline().lock);
    // The package list starts empty even when the folder holds an earlier manifest; the first
    // successful LayoutPackage replaces that file.
    Offline().mode = OfflineMode{OfflineKind::kLayout, WithSlashEnd(folder), {}};
    return true;
}

bool StartSource(const std::string& folder, std::string& error) {
    if (folder.empty() || folder[0] != '/') {
        error = "Source= needs an absolute folder";
        return false;
    }
    const std::string dir = WithSlashEnd(folder);
    const std::optional<std::string> text = platform::ReadFile(dir + kLayoutManifestName);
    if (!text) {
        error = "the folder " + dir + " has no " + kLayoutManifestName;
        return false;
    }
    // Parsed before the lock is taken: a bad manifest leaves the current mode as it was, with the
    // reason already in error.
    std::optional<OfflineManifest> manifest = ParseManifest(*text, error);
    if (!manifest) return false;
    std::lock_guard<std::mutex> lock(Offline().lock);
    Offline().mode = OfflineMode{OfflineKind::kSource, dir, std::move(*manifest)};
    return true;
}

void ResetOfflineMode() {
    std::lock_guard<std::mutex> lock(Offline().lock);
    Offline().mode = OfflineMode{};
}

OfflineKind CurrentOfflineKind() {
    std::lock_guard<std::mutex> lock(Offline().lock);
    return Offline().mode.kind;
}

// Returns a copy made while the lock is held, so the caller can use it after the mode changes.
std::string OfflineFolder() {
    std::lock_guard<std::mutex> lock(Offline().lock);
    return Offline().mode.folder;
}

std::size_t LayoutPackageCount() {
    std::lock_guard<std::mutex> lock(Offline().lock);
    return Offline().mode.manifest.packages.size();
}

std::string SourceRuntimeText() {
    std::lock_guard<std::mutex> lock(Offline().lock);
    return Offline().mode.manifest.runtime;
}

// Changes memory only; the text reaches the disk with the next LayoutPackage.
void SetLayoutRuntimeText(const std::string& text, const std::string& product_id) {
    std::lock_guard<std::mutex> lock(Offline().lock);
    Offline().mode.manifest.runtime = text;
    Offline().mode.manifest.product_id = product_id;
}

// Checks run before anything is copied: file name, digest, signature. A task without a digest list
// passes the second one and rests on its signature.
std::int32_t LayoutPackage(const DownloadTask& task, bool digest_verified) {
    const std::string file = task.FileName;
    if (!IsPlainFileName(file)) {
        ORB_LOG_ERROR("layout, task [%d] has no usable file name [%s].", task.TaskId, ToAnsi(file).c_str());
        return -1;
    }
    // As an install would take it: a digest the engine matched, and the signature in any case.
    if (!digest_verified && !task.Md5List.empty()) {
        ORB_LOG_ERROR("layout, task [%d]: the digest was not verified.", task.TaskId);
        return -1;
    }
    if (!SignatureVerifies(task.PackagePath)) {
        ORB_LOG_ERROR("layout, task [%d]: package [%s] is not trusted.", task.TaskId, ToAnsi(task.PackagePath).c_str());
        return -1;
    }
    const std::string folder = OfflineFolder();
    const std::string target = folder + file;
    // The package may already lie in the layout folder; copying a file onto itself would be
    // reported as an error.
    if (target != task.PackagePath && !CopyInto(task.PackagePath, target)) return -1;
    LayoutEntry e;
    e.task_id = task.TaskId;
    e.kind = KindName(task.Kind);
    e.name = task.Name;
    e.file = file;
    // Size and digest are taken from the copy, so the entry describes the file that a source run
    // will find.
    e.size = static_cast<std::int64_t>(platform::FileSize(target).value_or(0));
    e.md5 = ns_LUX::FileMd5(target);
    if (e.md5.empty()) return -1;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(Offline().lock);
        auto& list = Offline().mode.manifest.packages;
        // A task laid out again replaces its entry: with tasks 10 and 20 listed, a second run of
        // 10 leaves 20, 10.
        std::erase_if(list, [&](const LayoutEntry& old) { return old.task_id == e.task_id; });
        list.push_back(e);
        text = ManifestText(Offline().mode.manifest);
    }
    // Written after every package: an interrupted layout still names what it holds.
    if (!platform::WriteFileReplace(folder + kLayoutManifestName, text)) {
        ORB_LOG_ERROR("layout, the manifest in [%s] cannot be written.", ToAnsi(folder).c_str());
        return -1;
    }
    ORB_LOG_INFO("layout, task [%d] [%s] size=[%lld] md5=[%s] in [%s].", task.TaskId, ToAnsi(file).c_str(),
                 static_cast<long long>(e.size), e.md5.c_str(), ToAnsi(folder).c_str());
    return 0;
}

// The callback is captured by reference and must outlive the thread; task, entry and folder are
// copied, so the caller may drop its own.
void FetchFromSource(ns_LUX::IDownloaderManagerCallBack& callback, const DownloadTask& task) {
    std::optional<LayoutEntry> entry;
    std::string folder;
    {
        // The loop does not stop at a match: if two entries share a task id, the later one is
        // used.
        std::lock_guard<std::mutex> lock(Offline().lock);
        folder = Offline().mode.folder;
        for (const LayoutEntry& e : Offline().mode.manifest.packages)
            if (e.task_id == task.TaskId) entry = e;
    }
    auto* thread = new platform::Thread();
    const bool started = thread->Start(
        [&callback, task, entry, folder] {
            const int id = task.TaskId;
            callback.OnStarted(id);
            // Logs and reports the failure; "return fail(...)" then leaves the thread function, so
            // OnFinished cannot follow OnFailed.
            auto fail = [&](const std::string& why) {
                ORB_LOG_ERROR("offline source, task [%d]: %s.", id, ToAnsi(why).c_str());
                callback.OnFailed(id, ns_LUX::kTaskSourceFile);
            };
            if (!entry) return fail("the manifest names no package for it");
            const std::string from = folder + entry->file;
            // The size is compared first, which turns away a truncated file without copying or
            // hashing it.
            const std::optional<std::uint64_t> size = platform::FileSize(from);
            if (!size) return fail("file [" + from + "] is missing");
            if (static_cast<std::int64_t>(*size) != entry->size)
                return fail("file [" + from + "] has " + ToDecimal(static_cast<std::int64_t>(*size)) + " bytes, the manifest says " +
                            ToDecimal(entry->size));
            platform::MakeFolders(task.SaveFolder, 0755);
            // The names are simply joined, so SaveFolder has to end with a slash.
            const std::string to = task.SaveFolder + entry->file;
            if (!CopyInto(from, to)) return fail("file [" + from + "] cannot be copied");
            callback.OnFileName(id, entry->file);
            callback.OnFileSize(id, entry->size);
            // A single report with both amounts equal, as a local copy has no intermediate
            // progress to show.
            callback.OnProgress(id, entry->size, entry->size, 0);
            // Hashes the copy rather than the source, so the checks apply to the file left in the
            // save folder.
            const std::string digest = ns_LUX::FileMd5(to);
            bool matched = false;
            if (!digest.empty()) callback.OnFileMd5(id, digest);
            if (!task.Md5List.empty()) {
                matched = ns_LUX::CheckFileMd5(digest, Upper(task.Md5List), false);
                if (!matched) {
                    // A refused copy is removed so that it does not stay in the save folder.
                    platform::RemoveFile(to);
                    return fail("file [" + from + "] matches none of the runtime description's digests");
                }
            }
            // The manifest sits beside the files: only the signature vouches for them.
            if (!SignatureVerifies(to)) {
                platform::RemoveFile(to);
                return fail("file [" + from + "] is not signed by a trusted key");
            }
            // Held back until the signature has passed as well. Without a digest list matched
            // stays false and the callback is not made.
            if (matched) callback.OnMd5Matched(id);
            ORB_LOG_INFO("offline source, task [%d] from [%s], md5=[%s].", id, ToAnsi(from).c_str(), digest.c_str());
            callback.OnFinished(id);
        },
        1 << 20);
    // The thread frees itself when it ends; the process outlives it (the install waits for it).
    if (started) {
        thread->Detach();
    } else {
        ORB_LOG_ERROR("offline source, thread for task [%d] not started.", task.TaskId);
        // Here OnFailed arrives on the caller's thread and without a preceding OnStarted.
        callback.OnFailed(task.TaskId, ns_LUX::kTaskThreadFailed);
    }
    // Detached: the object only held the handle.
    delete thread;
}

}  // namespace orb
