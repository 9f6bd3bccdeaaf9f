/*
 * Loops over send and recv until the whole buffer has moved, since a stream socket may take or
 * deliver only part of it per call.
 */
#include "platform/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace orb::platform {

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t w = send(fd, data, size, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

bool RecvAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t r = recv(fd, data, size, 0);
        if (r < 0 && errno == EINTR) continue;
        // Zero means the peer closed; bytes received before that stay in the buffer.
        if (r <= 0) return false;
        data += r;
        size -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace orb::platform
