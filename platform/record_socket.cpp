/*
 * Creates connected SOCK_SEQPACKET pairs and moves whole records through them, using plain
 * descriptors that the caller owns and closes. Both ends start close-on-exec, so the one meant for
 * a started program has to pass through KeepAcrossExec before the exec. ReceiveSenderCredentials
 * must be switched on at the receiving socket for ReceiveRecord to find a sender id. To stop a
 * waiting reader, shut the socket down first and close it after the reader has returned, because a
 * closed number can be reused.
 */
#include "platform/record_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orb::platform {

bool MakeRecordSocketPair(int& first, int& second) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    first = fds[0];
    second = fds[1];
    return true;
}

bool SendRecord(int fd, const std::string& bytes) {
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n) == bytes.size();
        if (errno != EINTR) return false;
    }
}

bool SendRecordWithin(int fd, const std::string& bytes, int limit_ms) {
    for (;;) {
        // MSG_DONTWAIT makes this one send non-blocking whatever the descriptor's mode, so the
        // waiting happens in poll, which can time out.
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n) == bytes.size();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        struct pollfd p {fd, POLLOUT, 0};
        const int r = poll(&p, 1, limit_ms);
        if (r == 0) return false;
        if (r < 0 && errno != EINTR) return false;
    }
}

ReceiveStatus ReceiveRecord(int fd, std::size_t max_bytes, std::string& out, std::optional<unsigned>* sender_uid) {
    std::vector<char> buffer(max_bytes + 1);
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    for (;;) {
        // The header is rebuilt for each try because recvmsg writes lengths and flags back into
        // it.
        struct iovec iov {buffer.data(), buffer.size()};
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_TRUNC makes recvmsg return the record's real length: with max_bytes 100 and a record
        // of 250 bytes, n is 250 though only 101 were stored, and the kernel drops the rest.
        const ssize_t n = recvmsg(fd, &msg, MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == ECONNRESET ? ReceiveStatus::Closed : ReceiveStatus::Error;
        }
        if (n == 0) return ReceiveStatus::Closed;
        if (sender_uid) {
            // Cleared first so that an id from an earlier record cannot pass for this one's.
            sender_uid->reset();
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                    c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
                    struct ucred cred {};
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    *sender_uid = static_cast<unsigned>(cred.uid);
                }
            }
        }
        if (static_cast<std::size_t>(n) > max_bytes || (msg.msg_flags & MSG_TRUNC)) return ReceiveStatus::TooLarge;
        out.assign(buffer.data(), static_cast<std::size_t>(n));
        return ReceiveStatus::Record;
    }
}

bool ReceiveSenderCredentials(int fd) {
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

void ShutdownRecordSocket(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void CloseRecordSocket(int fd) {
    if (fd >= 0) close(fd);
}

bool KeepAcrossExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

}  // namespace orb::platform
