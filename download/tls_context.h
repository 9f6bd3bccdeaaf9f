// Trust for outgoing TLS connections: the system certificate store plus the extra CA file the
// build settings may name ("extra_ca_file"), and the peer name every certificate is checked for.
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace ns_LUX {

// Path of the extra CA file; empty when the settings name none.
std::string ExtraCaFile();

// Adds the certificates of a PEM file to the store. An empty path adds nothing and succeeds.
bool AddCaFileToStore(X509_STORE* store, const std::string& path);

// The client context of the socket clients: TLS 1.2 or later, peer verification on, system store
// plus the extra CA file. Rebuilt when the extra CA setting changes; null when it cannot be made.
std::shared_ptr<SSL_CTX> ClientTlsContext();

// Makes the connection verify its peer for the name: an IPv4 literal must be an IP entry of the
// certificate, a host name a DNS entry (also sent as SNI).
bool SetPeerName(SSL* ssl, const std::string& name);

// True for a dotted-quad IPv4 literal.
bool IsIpv4Literal(const std::string& text);

// Text of the last OpenSSL error of this thread (empties the queue); "none" when there is none.
std::string LastTlsError();

}  // namespace ns_LUX
