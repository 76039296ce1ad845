// An HTTPS server on 127.0.0.1 for transfer tests, with a certificate made
// at start-up for the address 127.0.0.1 and signed by itself: the test hands
// CaFile() to the transfer layer's test seam to trust it. Each connection
// carries one request, answered with the handler's bytes, then closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/LoopbackListener.h"

namespace TransportTest {

// Answers HTTPS requests from a thread of its own, one connection after another. The constructor
// makes the certificate, builds the TLS context from it, opens the listener and starts the thread
// last, since Serve() uses all of these. The handler runs on that thread, so whatever it captures
// must outlive the server and bear use from there. The destructor stops and joins the thread
// before it frees what the thread uses.
class TlsLoopbackServer {
public:
    using Handler = std::function<std::string(const std::string& request)>;

    // `caFile` is where the certificate (PEM) is written for the client.
    TlsLoopbackServer(Handler handler, std::string caFile) : handler_(std::move(handler)), caFile_(std::move(caFile)) {
        MakeCertificate();
        context_ = SSL_CTX_new(TLS_server_method());
        // The context takes references of its own to the certificate and key, so the destructor
        // frees all three separately.
        if (context_ == nullptr || SSL_CTX_use_certificate(context_, certificate_) != 1 ||
            SSL_CTX_use_PrivateKey(context_, key_) != 1) {
            throw std::runtime_error("cannot set up the TLS context");
        }
        // Fills in port_, which Url() needs; until then it is 0.
        listener_ = Korvane::Test::ListenOnLoopback(port_);
        thread_ = std::thread([this] { Serve(); });
    }

    ~TlsLoopbackServer() {
        // Set before the shutdown: that makes a waiting accept() fail, and the loop then finds the
        // flag and ends.
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        // Joined before the close, so the thread cannot call accept() on a descriptor number that
        // has been given out again. A connection being served is finished first.
        thread_.join();
        close(listener_);
        SSL_CTX_free(context_);
        X509_free(certificate_);
        EVP_PKEY_free(key_);
    }

    std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string& CaFile() const { return caFile_; }
    // Counts completed handshakes; a client that rejects the certificate is not included.
    int Handshakes() const { return handshakes_.load(); }

private:
    void MakeCertificate() {
        key_ = EVP_RSA_gen(2048);
        certificate_ = X509_new();
        // The field counts from zero, so 2 means X.509 version 3, the version that allows the
        // extensions added below.
        X509_set_version(certificate_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
        // Valid from an hour ago until a day ahead: made at 12:00, it holds from 11:00 until 12:00
        // the next day.
        X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate_), 24 * 3600);
        X509_set_pubkey(certificate_, key_);
        X509_NAME* name = X509_get_subject_name(certificate_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer and subject are the same name, as a self-signed certificate requires.
        X509_set_issuer_name(certificate_, name);
        X509V3_CTX extensions;
        X509V3_set_ctx_nodb(&extensions);
        X509V3_set_ctx(&extensions, certificate_, certificate_, nullptr, nullptr, 0);
        // CA:TRUE lets the certificate serve as its own trust anchor. The alternative name must be
        // of type IP, because the client connects to an address and not to a host name.
        for (const auto& [nid, value] :
             {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensions, nid, value);
            X509_add_ext(certificate_, extension, -1);
            // X509_add_ext stores a copy, so the extension is still owned here.
            X509_EXTENSION_free(extension);
        }
        // Signed last, as the signature covers all the fields set above.
        if (key_ == nullptr || X509_sign(certificate_, key_, EVP_sha256()) == 0) {
            throw std::runtime_error("cannot make the test certificate");
        }
        FILE* file = std::fopen(caFile_.c_str(), "w");
        if (file == nullptr) throw std::runtime_error("cannot write " + caFile_);
        PEM_write_X509(file, certificate_);
        std::fclose(file);
    }

    void Serve() {
        while (!stopping_) {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            // A silent client holds the thread for at most 5 s per read, during the handshake too,
            // so the join in the destructor cannot wait on it forever.
            timeval limit{5, 0};
            setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            SSL* tls = SSL_new(context_);
            SSL_set_fd(tls, connection);
            if (SSL_accept(tls) == 1) {
                ++handshakes_;
                std::string request;
                char chunk[4096];
                // The end of the header may be split between two reads, so the search covers
                // everything received so far. A request body is not waited for.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(tls, chunk, sizeof(chunk));
                    // On a close, an error or the time limit the handler still runs, with the
                    // incomplete and possibly empty request.
                    if (n <= 0) break;
                    request.append(chunk, static_cast<std::size_t>(n));
                }
                const std::string response = handler_(request);
                SSL_write(tls, response.data(), static_cast<int>(response.size()));
                // Sends the TLS closing message, so the client can tell a finished answer from a
                // cut connection.
                SSL_shutdown(tls);
            }
            SSL_free(tls);
            // SSL_set_fd does not pass ownership of the socket, so SSL_free leaves it open.
            close(connection);
        }
    }

    Handler handler_;
    std::string caFile_;
    EVP_PKEY* key_ = nullptr;
    X509* certificate_ = nullptr;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

}  // namespace TransportTest
