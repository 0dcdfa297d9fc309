#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

// The library's reason for the last failure, without file contents.
std::string lastError()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char *reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? reason : "unknown error";
}

} // namespace

std::shared_ptr<TlsContext> TlsContext::fromFiles(const std::string &certificateChain, const std::string &key,
                                                  const std::string &clientCa)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context)
        throw TlsSetupError("TLS: " + lastError());
    std::shared_ptr<TlsContext> made(new TlsContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    // Where the kernel has the tls module, it takes the record layer once
    // the handshake is done, so that a relayed chunk is one send() of the
    // plaintext; elsewhere the library keeps it, silently.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_ENABLE_KTLS);
    // A send that the socket takes only in part is retried with the same
    // queued bytes at a later address: the queue's entries move as it drains.
    // A session's read and write buffers (about 34 KiB) are let go while
    // they are empty: a handshake waiting for its peer, or a client that
    // keeps up, holds none.
    SSL_CTX_set_mode(context,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(context, certificateChain.c_str()) != 1)
        throw TlsSetupError("TLS certificate " + certificateChain + ": " + lastError());
    if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw TlsSetupError("TLS key " + key + ": " + lastError());
    if (SSL_CTX_check_private_key(context) != 1)
        throw TlsSetupError("TLS key " + key + " does not fit the certificate " + certificateChain);
    if (!clientCa.empty()) {
        if (SSL_CTX_load_verify_locations(context, clientCa.c_str(), nullptr) != 1)
            throw TlsSetupError("TLS client CA " + clientCa + ": " + lastError());
        // The CA's names go in the certificate request, so that a client
        // with several certificates can pick the one that is wanted.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(clientCa.c_str());
        if (!names)
            throw TlsSetupError("TLS client CA " + clientCa + ": " + lastError());
        SSL_CTX_set_client_CA_list(context, names);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return made;
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(context_);
}
