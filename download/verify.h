// Completion of a download attempt: the resume file's trailer is saved after a failed attempt;
// after a complete one the trailer is cut off, the data is checked against the accepted MD5
// digests and only a file that passes takes the target's name. Also the digest of a file on
// disk and the digest-list match used to recognise a target that is already complete.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace ns_LUX {

// What the completion step needs of its task (filled by the task's manager).
struct FinishContext {
    std::string resume_path;  // target path + ".~P2S"
    std::string target_path;
    std::int64_t file_size = -1;  // probed size; the resume file is cut to it
    bool md5_check = true;
    std::string md5_list;  // upper-case digests separated by ","
    // Saves the range trailer into the resume file (after an unsuccessful attempt).
    std::function<bool()> write_download_info;
    // Notifications: type 11 (text = digest), 12, 13 (detail = kind, code = system error).
    std::function<void(int type, int detail, int code, const std::string& text)> notify;
};

// Kinds of notification 13 (a file operation failed).
enum FileOpKind : int {
    kFileOpCreateResume = 1,
    kFileOpRename = 2,
    kFileOpDiskFull = 3,
    kFileOpTruncate = 4,
};

// Result codes this step gives (the task result table).
constexpr int kResultFileOpFailed = 9;
constexpr int kResultMd5Mismatch = 11;

// The final result of an attempt that ended with `result`:
// - result != 0: the trailer is saved, result is returned unchanged;
// - result == 0: the trailer is cut (failure: 9, kind 4). With the MD5 check on and a list of at
//   least 4 characters the digest of the cut file is computed (type 11) and matched against the
//   list (type 12); no match: 11 and the resume file is deleted, the target stays as it was. A
//   file that passes is renamed to the target path, replacing it (failure: 9, kind 2, the
//   resume file stays for the next attempt). So the target path never holds unverified data.
int HandleDownloadFinished(int result, const FinishContext& ctx);

// Upper-case hex MD5 of the whole file; empty when it cannot be read completely. A file carrying
// a signature footer has its signature digest taken in the same read (platform/signature.h).
std::string FileMd5(const std::string& path);

// True when digest equals a piece of the comma-separated list (empty pieces skipped); with
// first_only only the first piece counts and a list beginning with "," never matches.
// on_match runs on a match (notification 12).
bool CheckFileMd5(const std::string& digest, const std::string& list, bool first_only,
                  const std::function<void()>& on_match = {});

}  // namespace ns_LUX
