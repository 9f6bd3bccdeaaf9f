#include "download/verify.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "app/log.h"
#include "download/md5.h"
#include "platform/files.h"
#include "platform/positioned_io.h"
#include "platform/signature.h"
#include "platform/thread.h"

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

// The signature digest of a signed package taken on a thread of its own, block by block, while
// the caller takes the MD5 of the same block: the read costs the slower of the two digests, not
// their sum. Without a thread the digest is taken in line.
class SignedDigestBeside {
public:
    explicit SignedDigestBeside(orb::platform::SignedDigestPass& pass) : pass_(pass) {
        if (pass_.active()) threaded_ = thread_.Start([this] { Run(); }, 0);
    }
    ~SignedDigestBeside() {
        if (!threaded_) return;
        quit_ = true;
        block_ready_.Set();
        thread_.Join();
    }
    SignedDigestBeside(const SignedDigestBeside&) = delete;
    SignedDigestBeside& operator=(const SignedDigestBeside&) = delete;

    // Starts on the block; it must stay untouched until Wait returned.
    void Begin(const char* data, std::size_t n) {
        if (!threaded_) {
            pass_.Update(data, n);
            return;
        }
        data_ = data;
        size_ = n;
        block_ready_.Set();
    }
    void Wait() {
        if (threaded_) block_done_.Wait();
    }

private:
    void Run() {
        for (;;) {
            block_ready_.Wait();
            if (quit_) return;
            pass_.Update(data_, size_);
            block_done_.Set();
        }
    }

    orb::platform::SignedDigestPass& pass_;
    orb::platform::Thread thread_;
    orb::platform::Event block_ready_{false, false};
    orb::platform::Event block_done_{false, false};
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::atomic<bool> quit_{false};
    bool threaded_ = false;
};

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
        bool complete = false;
        {
            SignedDigestBeside beside(signed_digest);
            std::int64_t offset = 0;
            bool ok = true;
            while (ok && offset < size) {
                const std::int64_t n = orb::platform::ReadSomeAt(fd, block.get(), kHashBlock, offset);
                if (n <= 0) break;
                beside.Begin(block.get(), static_cast<std::size_t>(n));
                ok = md5.Update(block.get(), static_cast<std::size_t>(n));
                beside.Wait();
                offset += n;
            }
            // A file that grew while it was read is not the file whose size was taken.
            char probe = 0;
            complete = ok && offset == size && orb::platform::ReadSomeAt(fd, &probe, 1, offset) == 0;
        }
        if (complete) {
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
