// Whole-buffer transfers on a stream socket, retried on EINTR.
#pragma once
#include <cstddef>

namespace orb::platform {

// Sends every byte (MSG_NOSIGNAL: a closed peer gives false, not SIGPIPE).
bool SendAll(int fd, const char* data, std::size_t size);
// Receives exactly size bytes; false on end of file, error or time-out.
bool RecvAll(int fd, char* data, std::size_t size);

}  // namespace orb::platform
