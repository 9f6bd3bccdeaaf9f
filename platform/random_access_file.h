// A regular file opened for positioned reads and writes. It never follows a symbolic link in
// the last path component and refuses anything that is not a regular file, so a link or FIFO
// planted where a download lands is never written through.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orb::platform {

class RandomAccessFile {
public:
    enum class Mode {
        kRead,            // existing file, read only
        kReadWrite,       // existing file, read and write
        kReadWriteCreate, // read and write, created (0644) when missing
        kCreateNew,       // a new file (exclusive), read and write; fails when the name exists
    };

    RandomAccessFile() = default;
    ~RandomAccessFile();
    RandomAccessFile(RandomAccessFile&& other) noexcept;
    RandomAccessFile& operator=(RandomAccessFile&& other) noexcept;
    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;

    // Opens the path; on failure the object is not valid() and error() holds the system error.
    bool Open(const std::string& path, Mode mode);
    bool valid() const { return fd_ >= 0; }
    // System error code of the last failed operation (0 when none failed).
    int error() const { return error_; }

    std::optional<std::uint64_t> Size();
    // Reads exactly size bytes at offset; false on an error or a short file.
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size);
    // Reads up to size bytes at offset: the count read (0 at the end), -1 on an error.
    long long ReadSome(std::uint64_t offset, void* buffer, std::size_t size);
    // Writes every byte at offset (short writes are completed).
    bool WriteAt(std::uint64_t offset, const void* buffer, std::size_t size);
    // Sets the file's length (cuts or extends with a hole).
    bool SetLength(std::uint64_t length);
    // Makes the file length bytes long with its blocks allocated, so that later writes inside
    // it cannot run out of space. 0 on success, otherwise the system error (ENOSPC: no room).
    int Reserve(std::uint64_t length);
    // Flushes the written data (not necessarily the metadata) to the device.
    bool SyncData();
    // Tells the system the file will be read from start to end.
    void AdviseSequential();
    // Closes; false when the close reported an error.
    bool Close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// Removes a file or link (never what a link points to): 0 on success or when nothing was there
// (ENOENT is still returned so callers can tell), else the system error.
int UnlinkFile(const std::string& path);
// Renames within one file system, replacing the target: 0 or the system error.
int RenamePath(const std::string& from, const std::string& to);
// True when the path names a regular file, without following a final link.
bool IsRegularFileNoFollow(const std::string& path);

}  // namespace orb::platform
