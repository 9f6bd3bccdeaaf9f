/*
 * Builds the TLS client context that callers share and ties single connections to a peer name.
 * ClientTlsContext reads the extra CA setting and keeps what MakeContext returns, which gets its
 * trust from the system store and AddCaFileToStore. SetPeerName must run on each connection before
 * its handshake, because the context alone checks the certificate chain but no name.
 */
#include "download/tls_context.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <mutex>

#include "app/settings.h"

namespace ns_LUX {

namespace {

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

std::shared_ptr<SSL_CTX> MakeContext(const std::string& extra_ca) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), CtxFree());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Servers that close without a close_notify still end the answer like a plain peer would.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return nullptr;
    if (!AddCaFileToStore(SSL_CTX_get_cert_store(ctx.get()), extra_ca)) return nullptr;
    return ctx;
}

}  // namespace

std::string ExtraCaFile() { return orb::Settings::Get("extra_ca_file"); }

bool AddCaFileToStore(X509_STORE* store, const std::string& path) {
    if (path.empty()) return true;
    if (!store) return false;
    return X509_STORE_load_file(store, path.c_str()) == 1;
}

std::shared_ptr<SSL_CTX> ClientTlsContext() {
    static std::mutex mu;
    static std::shared_ptr<SSL_CTX> cached;
    static std::string cached_for;
    const std::string extra = ExtraCaFile();
    std::lock_guard<std::mutex> lock(mu);
    // A failed build leaves the cache null, so the next call tries again even when the setting is
    // unchanged.
    if (!cached || cached_for != extra) {
        cached = MakeContext(extra);
        cached_for = extra;
    }
    // The returned pointer shares ownership, so a context replaced by a later rebuild lives on
    // until its last user lets go.
    return cached;
}

bool IsIpv4Literal(const std::string& text) {
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool SetPeerName(SSL* ssl, const std::string& name) {
    if (!ssl || name.empty()) return false;
    // An address goes out without SNI, which carries host names only.
    if (IsIpv4Literal(name)) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    }
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return false;
    return SSL_set1_host(ssl, name.c_str()) == 1;
}

std::string LastTlsError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "none";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    // The remaining entries are dropped so that a later failure is not reported with leftovers of
    // this one.
    ERR_clear_error();
    return text;
}

}  // namespace ns_LUX
