/*
 * Creates the resume file, stores the workers' progress in its trailer and reads that back.
 * CreateNullFile fixes the length once; WriteTrailer and ReadTrailer then find the trailer by
 * counting back from the end, so the file must keep that length between them. ReadTrailer checks
 * only the count, which is why loaded records need RangesFitFile before they are used. Each
 * function that touches the disk opens its own handle, and no state is kept between calls.
 */
#include "download/resume_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/log.h"
#include "platform/random_access_file.h"

namespace ns_LUX {

using orb::platform::RandomAccessFile;

namespace {

// Shifting the unsigned form keeps negative values exact: a length of -1 is written as eight FF
// bytes and reads back as -1.
void PutLe64(std::string& out, std::int64_t value) {
    auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Starts at the highest byte, so the bytes 04 01 give 1 * 256 + 4 = 260. Working byte by byte
// makes it independent of alignment and of the machine's byte order.
std::uint64_t GetLe(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::string ResumePathFor(const std::string& target_path) { return target_path + ".~P2S"; }

// 1000 bytes in 4 ranges need 1000 + 96 + 4 = 1100.
std::int64_t ResumeFileLength(std::int64_t size, int count) {
    return size + static_cast<std::int64_t>(kRangeRecordBytes) * count + kTrailerCountBytes;
}

// ReadTrailer finds the records through the stored count, so count has to equal records.size() for
// them to be read back as written.
std::string EncodeTrailer(const std::vector<RangeRecord>& records, int count) {
    std::string out;
    out.reserve(records.size() * kRangeRecordBytes + kTrailerCountBytes);
    for (const RangeRecord& r : records) {
        PutLe64(out, r.start);
        PutLe64(out, r.length);
        PutLe64(out, r.downloaded);
    }
    PutLe32(out, static_cast<std::uint32_t>(count));
    return out;
}

// Leftover bytes short of a full record are ignored: 50 bytes give 2 records. The values are not
// judged here.
std::vector<RangeRecord> DecodeRecords(const std::string& bytes) {
    std::vector<RangeRecord> records(bytes.size() / kRangeRecordBytes);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < records.size(); ++i, p += kRangeRecordBytes) {
        records[i].start = static_cast<std::int64_t>(GetLe(p, 8));
        records[i].length = static_cast<std::int64_t>(GetLe(p + 8, 8));
        records[i].downloaded = static_cast<std::int64_t>(GetLe(p + 16, 8));
    }
    return records;
}

// Whatever was at path is deleted first, so this must not be called on a resume file that is still
// wanted. After a failure the name is unlinked again, so that no half-made file is taken for a
// resumable one.
int CreateNullFile(const std::string& path, std::int64_t length, int& error) {
    error = 0;
    if (path.empty()) return kNullFileEmptyPath;

    // ENOENT is the normal case. Any other failure is only logged, because the create that follows
    // shows whether the name is still in the way.
    const int removed = orb::platform::UnlinkFile(path);
    if (removed != 0 && removed != ENOENT)
        ORB_LOG_WARN("before create, delete file=[%s], error=[%d].", path.c_str(), removed);

    RandomAccessFile file;
    file.Open(path, RandomAccessFile::Mode::kCreateNew);
    error = file.error();
    ORB_LOG_INFO("create file=[%s], hFile=[%d], error=[%d].", path.c_str(), file.fd(), error);
    if (!file.valid()) {
        if (error != EEXIST) {
            orb::platform::UnlinkFile(path);
            return kNullFileCannotCreate;
        }
        // Someone made the name again between the delete and the create: open what is there,
        // but never through a link and never anything but a regular file.
        file.Open(path, RandomAccessFile::Mode::kReadWrite);
        error = file.error();
        ORB_LOG_INFO("open file=[%s] for write, hFile=[%d], error=[%d].", path.c_str(), file.fd(), error);
        if (!file.valid()) {
            orb::platform::UnlinkFile(path);
            return kNullFileCannotCreate;
        }
        // Drops the content the other creator may have left, so that the file starts empty as a
        // new one would.
        if (!file.SetLength(0)) {
            error = file.error();
            file.Close();
            orb::platform::UnlinkFile(path);
            return kNullFileCannotCreate;
        }
    }

    int result = kNullFileOk;
    // Without a positive length nothing is reserved and an empty file counts as success.
    if (length > 0) {
        const int rc = file.Reserve(static_cast<std::uint64_t>(length));
        if (rc != 0) {
            error = rc;
            // Only a disk (or quota) that is full is out of space; a size the file system
            // cannot hold at all (EFBIG) comes from the answer, not from the disk.
            result = rc == ENOSPC || rc == EDQUOT ? kNullFileNoSpace : kNullFileCannotCreate;
        }
    }
    file.Close();
    if (result != kNullFileOk) orb::platform::UnlinkFile(path);
    return result;
}

// count is set as soon as it passes the range check, before the records are read, so after false
// neither output may be relied on.
bool ReadTrailer(const std::string& path, int& count, std::vector<RangeRecord>& records) {
    RandomAccessFile file;
    if (!file.Open(path, RandomAccessFile::Mode::kRead)) {
        ORB_LOG_ERROR("read download info, open file failed!");
        return false;
    }
    const auto size = file.Size();
    if (!size) {
        ORB_LOG_ERROR("read download info, get file size failed!");
        return false;
    }
    if (*size < static_cast<std::uint64_t>(kTrailerCountBytes)) {
        ORB_LOG_ERROR("read download info, set base down info pointer failed!");
        return false;
    }
    unsigned char raw[kTrailerCountBytes];
    if (!file.ReadAt(*size - kTrailerCountBytes, raw, sizeof raw)) {
        ORB_LOG_ERROR("read download info, read base down info failed!");
        return false;
    }
    // The signed cast turns FF FF FF FF into -1, which the lower bound rejects. The upper bound
    // also keeps the block below at 63 * 24 = 1512 bytes at most.
    const auto n = static_cast<std::int32_t>(GetLe(raw, kTrailerCountBytes));
    if (n < 1 || n > kMaxRangeCount) return false;
    count = n;

    const std::uint64_t block = static_cast<std::uint64_t>(kRangeRecordBytes) * static_cast<std::uint64_t>(n);
    // For a file of 1100 bytes and 4 records the block starts at 1100 - 96 - 4 = 1000. When the
    // file is too short, the offset stays at the end, the read comes up short, and the branch
    // below reports failure.
    std::uint64_t offset = *size;  // where a failed positioning leaves the read: at the end
    if (*size < block + kTrailerCountBytes)
        ORB_LOG_ERROR("read download info, set info pointer failed!");
    else
        offset = *size - block - kTrailerCountBytes;

    std::string bytes(block, '\0');
    std::size_t got = 0;
    // A read may return only part of the block; zero or a negative result ends the loop.
    while (got < bytes.size()) {
        const long long r = file.ReadSome(offset + got, bytes.data() + got, bytes.size() - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got != bytes.size()) {
        ORB_LOG_ERROR("read download info, read info failed! read_size=[%d]", static_cast<int>(got));
        records.assign(static_cast<std::size_t>(n), RangeRecord{});
        return false;
    }
    records = DecodeRecords(bytes);
    return true;
}

bool WriteTrailer(const std::string& path, const std::vector<RangeRecord>& records, int count, bool sync_data) {
    RandomAccessFile file;
    if (!file.Open(path, RandomAccessFile::Mode::kReadWrite)) return false;
    const auto size = file.Size();
    const std::string trailer = EncodeTrailer(records, count);
    // The trailer overwrites the file's last bytes and never lengthens it. This test also keeps
    // the unsigned subtraction below from wrapping.
    if (!size || *size < trailer.size()) return false;
    // If the flush fails, the old trailer stays in place, and it claims no more than it did
    // before.
    if (sync_data && !file.SyncData()) return false;
    return file.WriteAt(*size - trailer.size(), trailer.data(), trailer.size());
}

// An open-ended record (length -1) fails here, so progress made without a known size is not
// usable.
bool RangesFitFile(const std::vector<RangeRecord>& records, std::int64_t size) {
    if (size <= 0) return false;
    std::vector<RangeRecord> sorted;
    for (const RangeRecord& r : records) {
        if (r.start < 0 || r.length < 0 || r.downloaded < 0 || r.downloaded > r.length) return false;
        // Comparing with size - start avoids the sum start + length, which could overflow with
        // damaged values. For size 1000, start 900 leaves room for 100, so a length of 200 is
        // rejected.
        if (r.start > size || r.length > size - r.start) return false;
        // Empty ranges cover no byte and may share their start with another range, so they stay
        // out of the overlap check.
        if (r.length > 0) sorted.push_back(r);
    }
    std::sort(sorted.begin(), sorted.end(), [](const RangeRecord& a, const RangeRecord& b) { return a.start < b.start; });
    // Once sorted by start, comparing neighbours is enough. Ranges 0-400 and 400-1000 only touch
    // and pass; gaps pass as well, since bytes outside the records count as complete.
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i - 1].start + sorted[i - 1].length > sorted[i].start) return false;
    return true;
}

}  // namespace ns_LUX
