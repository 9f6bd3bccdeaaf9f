/*
 * Builds an HTTPS server from a certificate file and a key file; when the pair cannot be used, it
 * returns null and leaves a message naming the files in error.
 */
#include <httplib.h>
#include <openssl/ssl.h>

#include "tools/orb-vendor-sim/listener.h"

namespace orb::vendorsim {

std::unique_ptr<httplib::Server> MakeTlsServer(const std::string& cert_file, const std::string& key_file,
                                               std::string& error) {
    auto server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
    if (!server->is_valid()) {
        error = "TLS certificate or key does not load: " + cert_file + ", " + key_file;
        return nullptr;
    }
    SSL_CTX* ctx = server->ssl_context();
    // TLS 1.2 is the oldest version accepted. Both OpenSSL calls return 1 on success.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        error = "TLS key does not match the certificate: " + cert_file;
        return nullptr;
    }
    return server;
}

}  // namespace orb::vendorsim
