// A pair of connected record sockets (SOCK_SEQPACKET): each send is one record, each receive
// gives one whole record, and the kernel keeps the boundaries. The broker makes the pair and
// hands one end to the window process it starts.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace orb::platform {

// Both ends, close-on-exec; false (with errno) when the pair cannot be made.
bool MakeRecordSocketPair(int& first, int& second);

// Sends one record; false when the peer is gone or the record is larger than the socket takes.
// Safe from several threads at once (the kernel writes each record whole).
bool SendRecord(int fd, const std::string& bytes);

// SendRecord that gives up when the peer has not made room for the record within limit_ms
// (a peer that stopped reading never holds the sender for longer).
bool SendRecordWithin(int fd, const std::string& bytes, int limit_ms);

enum class ReceiveStatus { Record, Closed, TooLarge, Error };
// Waits for one record of at most max_bytes. A longer record is consumed and reported TooLarge.
// Closed when the peer closed its end (or the descriptor was shut down). With sender credentials
// switched on (ReceiveSenderCredentials), *sender_uid is the user id the kernel vouches for as the
// sender of this record (nullopt when none came along).
ReceiveStatus ReceiveRecord(int fd, std::size_t max_bytes, std::string& out,
                            std::optional<unsigned>* sender_uid = nullptr);

// A socketpair's SO_PEERCRED names the process that made the pair, not the one holding the other
// end; the sender of each record is named instead by the credentials the kernel attaches to it
// (SO_PASSCRED). False when that cannot be switched on.
bool ReceiveSenderCredentials(int fd);
// Ends both directions, so that a thread waiting in ReceiveRecord returns Closed.
void ShutdownRecordSocket(int fd);
void CloseRecordSocket(int fd);
// Clears close-on-exec, so that the descriptor survives the exec of a started program.
bool KeepAcrossExec(int fd);

}  // namespace orb::platform
