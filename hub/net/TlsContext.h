#pragma once

#include <memory>
#include <stdexcept>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// Why a certificate, key or CA could not be taken: one line for the
// operator, never the key's contents.
class TlsSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a TLS listener's handshakes use: the certificate chain and its key,
// TLS 1.2 and 1.3 only, the library's default ciphers, session tickets on,
// renegotiation off. Shared by the connections made with it, so that one
// reloaded later serves new handshakes while old sessions keep theirs.
class TlsContext {
public:
    // Raises TlsSetupError when a file is missing or unreadable, is not PEM
    // of its kind, or the key does not fit the certificate. With a client
    // CA, only clients presenting a certificate that chains to it finish the
    // handshake (mutual TLS); empty: clients are not asked for one.
    static std::shared_ptr<TlsContext> fromFiles(const std::string &certificateChain, const std::string &key,
                                                 const std::string &clientCa = {});
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    SSL_CTX *get() const { return context_; }

private:
    explicit TlsContext(SSL_CTX *context) : context_(context) {}
    SSL_CTX *context_;
};
