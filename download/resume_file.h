// The resume file: the package's bytes at their own offsets, followed by a trailer that
// describes the ranges still being fetched, so that a later attempt (or a later process)
// continues where the last one stopped.
//
//   offset 0          S bytes      the file's data (parts not yet written hold zeros)
//   offset S          24 x N       N range records in worker order
//   offset S + 24N    4            N, little-endian 32-bit
//
// A range record is start, length and downloaded (bytes written from start), each a
// little-endian signed 64-bit number. Bytes outside every record's unwritten part are complete.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ns_LUX {

struct RangeRecord {
    std::int64_t start = 0;
    std::int64_t length = 0;      // -1 while the file size is not known
    std::int64_t downloaded = 0;  // bytes of the range written, from its start

    bool operator==(const RangeRecord&) const = default;
};

constexpr int kRangeRecordBytes = 24;
constexpr int kTrailerCountBytes = 4;
constexpr int kMaxRangeCount = 63;

// target + ".~P2S"
std::string ResumePathFor(const std::string& target_path);
// S + 24 x N + 4
std::int64_t ResumeFileLength(std::int64_t size, int count);

// The trailer bytes for these records (their count is written as `count`).
std::string EncodeTrailer(const std::vector<RangeRecord>& records, int count);
// Records of a 24 x N byte block.
std::vector<RangeRecord> DecodeRecords(const std::string& bytes);

// Creates the resume file at `length` bytes with its room reserved on the disk.
// 0 success, 1 cannot create, position or reach the length for another reason than a full
// disk (a length the file system cannot hold: EFBIG), 2 the disk or quota is full, 3 empty
// path; error receives the system error code. The file is never created through a link.
enum CreateNullFileResult : int {
    kNullFileOk = 0,
    kNullFileCannotCreate = 1,
    kNullFileNoSpace = 2,
    kNullFileEmptyPath = 3,
};
int CreateNullFile(const std::string& path, std::int64_t length, int& error);

// Reads the trailer of the resume file. False (with the log line of the failing step) when it
// cannot be read; false without a log line when the count is not 1-63.
bool ReadTrailer(const std::string& path, int& count, std::vector<RangeRecord>& records);

// Writes the count at 4 bytes before the end and `records` (records.size() x 24 bytes) before
// it. With sync_data the file's data is flushed first, so the trailer never claims bytes that
// a power cut could still lose. False on any failure.
bool WriteTrailer(const std::string& path, const std::vector<RangeRecord>& records, int count, bool sync_data);

// Loaded records are usable for a file of `size` bytes: each lies inside the file, has a
// downloaded count within its length, and no two overlap. A trailer damaged on disk must never
// send a worker outside the file or claim bytes of another range.
bool RangesFitFile(const std::vector<RangeRecord>& records, std::int64_t size);

}  // namespace ns_LUX
