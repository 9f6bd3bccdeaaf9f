#include "download/verify.h"

#include <cerrno>
#include <memory>
#include <new>

#include "app/log.h"
#include "download/md5.h"
#include "platform/files.h"
#include "platform/positioned_io.h"
#include "platform/signature.h"

namespace ns_LUX {

namespace {

// Read block of FileMd5: large enough for few system calls, small enough to keep the
// process's memory low while it hashes packages of several GiB.
constexpr std::size_t kHashBlock = 1024 * 1024;

constexpr int kNotifyFileMd5 = 11;
constexpr int kNotifyMd5Matched = 12;
constexpr int kNotifyFileOpFailed = 13;

void Post(const FinishContext& ctx, int type, int detail, int code, const std::string& text = {}) {
    if (ctx.notify) ctx.notify(type, detail, code, text);
}

// Cuts the resume file to the file's size, dropping the trailer. 0 or the system error.
int CutTrailer(const FinishContext& ctx) {
    int fd = orb::platform::OpenReadWriteNoFollow(ctx.resume_path, false);
    if (fd < 0) return orb::platform::LastSystemError();
    int error = 0;
    if (!orb::platform::TruncateDescriptor(fd, ctx.file_size)) error = orb::platform::LastSystemError();
    if (!orb::platform::CloseFile(fd) && error == 0) error = orb::platform::LastSystemError();
    return error;
}

}  // namespace

std::string FileMd5(const std::string& path) {
    int fd = orb::platform::OpenReadNoFollow(path);
    if (fd < 0) return {};
    std::string digest;
    const std::int64_t size = orb::platform::DescriptorSize(fd);
    std::unique_ptr<char[]> block(size >= 0 ? new (std::nothrow) char[kHashBlock] : nullptr);
    if (block) {
        orb::platform::AdviseSequential(fd);
        MD5 md5;
        // A signed package's signature digest is taken in the same read, so that its trust
        // check before the start reads only the footer.
        orb::platform::SignedDigestPass signed_digest(fd);
        std::int64_t offset = 0;
        while (offset < size) {
            std::int64_t n = orb::platform::ReadSomeAt(fd, block.get(), kHashBlock, offset);
            if (n <= 0 || !md5.Update(block.get(), static_cast<std::size_t>(n))) break;
            signed_digest.Update(block.get(), static_cast<std::size_t>(n));
            offset += n;
        }
        // A file that grew while it was read is not the file whose size was taken.
        char probe = 0;
        if (offset == size && orb::platform::ReadSomeAt(fd, &probe, 1, offset) == 0) {
            digest = md5.FinalHex();
            signed_digest.Finish();
        }
    }
    orb::platform::CloseFile(fd);
    return digest;
}

bool CheckFileMd5(const std::string& digest, const std::string& list, bool first_only,
                  const std::function<void()>& on_match) {
    if (first_only && !list.empty() && list[0] == ',') return false;
    std::size_t begin = 0;
    while (begin <= list.size()) {
        std::size_t end = list.find(',', begin);
        if (end == std::string::npos) end = list.size();
        if (end > begin) {
            if (list.compare(begin, end - begin, digest) == 0 && !digest.empty()) {
                if (on_match) on_match();
                return true;
            }
            if (first_only) return false;
        }
        begin = end + 1;
    }
    return false;
}

int HandleDownloadFinished(int result, const FinishContext& ctx) {
    ORB_LOG_INFO("handle download finished, begin result=[%d]", result);
    if (result != 0) {
        if (ctx.write_download_info) ctx.write_download_info();
        ORB_LOG_INFO("handle download finished, end result=[%d]", result);
        return result;
    }

    int error = ctx.file_size < 0 ? EINVAL : CutTrailer(ctx);
    if (error != 0) {
        ORB_LOG_ERROR("handle download finished, read size failed! error=[%d].", error);
        Post(ctx, kNotifyFileOpFailed, kFileOpTruncate, error);
        result = kResultFileOpFailed;
    } else {
        ORB_LOG_INFO("handle download finished, check file size ok.");
        bool passes = true;
        if (ctx.md5_check && ctx.md5_list.size() >= 4) {
            // The digest is taken before the file gets its final name, so the target path
            // never holds a file that fails the check.
            std::string digest = FileMd5(ctx.resume_path);
            ORB_LOG_INFO("handle download finished, check md5, download_pkg_md5=[%s].", digest.c_str());
            Post(ctx, kNotifyFileMd5, 0, 0, digest);
            passes = !digest.empty() &&
                     CheckFileMd5(digest, ctx.md5_list, false, [&] { Post(ctx, kNotifyMd5Matched, 0, 0); });
            if (!passes) {
                ORB_LOG_ERROR("handle download finished, check file md5 failed!");
                result = kResultMd5Mismatch;
                orb::platform::RemoveFile(ctx.resume_path);
            }
        }
        if (passes) {
            // rename replaces an existing target in one step; the old target needs no delete.
            if (!orb::platform::RenameFile(ctx.resume_path, ctx.target_path)) {
                error = orb::platform::LastSystemError();
                ORB_LOG_ERROR("handle download finished, rename failed! error=[%d].", error);
                Post(ctx, kNotifyFileOpFailed, kFileOpRename, error);
                result = kResultFileOpFailed;
            }
        }
    }
    ORB_LOG_INFO("handle download finished, end result=[%d]", result);
    return result;
}

}  // namespace ns_LUX
