// Positioned reads and writes on file descriptors, for files several threads write at their own
// offsets (the download engine's resume file) and for large sequential reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace orb::platform {

// Opens a regular file without following a final symbolic link (O_NOFOLLOW, close on exec; a
// planted FIFO cannot block the open). write: read and write, else read only; create: made 0644
// when missing; exclusive: only a new file. -1 with errno on failure (EINVAL when the path is not
// a regular file).
int OpenRegularNoFollow(const std::string& path, bool write, bool create, bool exclusive);
// Opens for reading and writing without following a final symbolic link (O_NOFOLLOW, close on
// exec); create: O_CREAT with mode 0644. -1 on failure (also when the path is not a regular file).
int OpenReadWriteNoFollow(const std::string& path, bool create);
// Opens for reading without following a final link; -1 on failure or when not a regular file.
int OpenReadNoFollow(const std::string& path);
// A second descriptor (close on exec) for the same open file; -1 on failure.
int DuplicateDescriptor(int fd);
// Writes every byte at the offset, completing short writes; false on an error.
bool WriteAllAt(int fd, const char* bytes, std::size_t count, std::int64_t offset);
// Reads up to count bytes at the offset; the count read (0 at the end), -1 on an error.
std::int64_t ReadSomeAt(int fd, char* buffer, std::size_t count, std::int64_t offset);
// Sets the file's length; false on an error.
bool TruncateDescriptor(int fd, std::int64_t length);
// Size of the open file; -1 on an error.
std::int64_t DescriptorSize(int fd);
// Tells the kernel the file will be read once from start to end.
void AdviseSequential(int fd);
// The calling thread's last system error number.
int LastSystemError();

}  // namespace orb::platform
