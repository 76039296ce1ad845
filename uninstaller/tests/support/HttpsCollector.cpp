/*
 * Provides a small HTTPS server on the loopback address, with a certificate authority of its own,
 * for tests of a client. The authority signs a server certificate and keeps the results as PEM
 * text, which the collector loads into its TLS context. One thread accepts connections and serves
 * them one after another, recording each parsed request and sending the answer set at that moment.
 * The mutex in State guards what that thread shares with the test, and the destructor sets
 * stopping, wakes the thread and joins it.
 */
#include "support/HttpsCollector.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace UninstallerTest {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate authority: ") + what);
}

// The context gives the extension code access to both certificates; "hash", for instance, is
// computed from the subject's public key, which must be set before. X509_add_ext stores a copy, so
// the extension is freed here.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

// A certificate for key named commonName, signed by issuerKey (issuer null:
// itself).
CertificatePtr MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  CertificatePtr certificate(X509_new(), X509_free);
  Check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  // The version field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour ago, which tolerates small clock differences, and ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (issuer) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    // Clients that connect by address compare it with this entry, so the common name alone would
    // not be enough.
    AddExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature's length, and 0 on failure.
  Check(X509_sign(cert, issuerKey, EVP_sha256()) != 0, "X509_sign");
  return certificate;
}

std::string CertificatePem(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // data points into the buffer the BIO owns, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(length));
}

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no password: the key is written unencrypted, so the collector can load it
  // without a password callback.
  Check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() {
  KeyPtr caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  KeyPtr serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(caKey && serverKey, "EVP_EC_gen");
  // A name of its own, so one authority is never taken for another's issuer.
  static std::atomic<int> made{0};
  const std::string name = "Korvane test CA " + std::to_string(getpid()) + "-" + std::to_string(++made);
  // The authority signs itself with serial 1 and the server certificate with serial 2, as serials
  // must differ within one issuer. Both key objects are freed at the end, leaving just the PEM
  // texts.
  CertificatePtr ca = MakeCertificate(caKey.get(), name.c_str(), nullptr, caKey.get(), 1);
  CertificatePtr server = MakeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2);
  caPem_ = CertificatePem(ca.get());
  serverPem_ = CertificatePem(server.get());
  serverKeyPem_ = KeyPem(serverKey.get());
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

struct HttpsCollector::State {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable stopped;         // signalled when stopping becomes true
  bool stopping = false;                   // protected by mutex
  CollectorAnswer answer;                  // protected by mutex
  std::vector<CollectedRequest> requests;  // protected by mutex
  int connections = 0;                     // protected by mutex

  void Serve() {
    for (;;) {
      beast::error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked after every accept, so the connection the destructor makes to wake this thread
        // is neither counted nor served.
        if (stopping) return;
        if (error) continue;
        ++connections;
      }
      // The next client waits until this one is finished, also when the answer is slow or silent.
      ServeOne(std::move(socket));
    }
  }

  void ServeOne(tcp::socket socket) {
    // Every wait on the client is bounded, so a stuck client cannot hold the test.
    const timeval limit{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
    beast::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) return;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A body over 1 MiB makes the read fail, and the request is then not recorded.
    parser.body_limit(1u << 20);
    http::read(stream, buffer, parser, error);
    if (error) return;
    const auto& request = parser.get();
    CollectorAnswer answer;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Recorded before the answer goes out, so a client that has its answer can rely on finding
      // the request in Requests.
      requests.push_back({std::string(request.method_string()), std::string(request.target()),
                          std::string(request[http::field::user_agent]),
                          std::string(request[http::field::content_type]), request.body()});
      // Answering from a copy lets AnswerWith change the setting while a slow response is still
      // being sent.
      answer = this->answer;
      if (answer.silent) {
        // The wait releases the mutex, so the test can still call Requests or AnswerWith. The
        // connection stays open without an answer until the collector is destroyed.
        stopped.wait(lock, [this] { return stopping; });
        return;
      }
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    // A nonzero fillerBytes takes precedence over body: 1000 gives a body of 1000 times 'x'.
    response.body() = answer.fillerBytes ? std::string(answer.fillerBytes, 'x') : answer.body;
    response.keep_alive(false);
    // Sets Content-Length from the body, so it must follow the assignment above.
    response.prepare_payload();
    if (answer.trickle.count() > 0) {
      std::ostringstream text;
      // Serialises the status line and headers along with the body, so these trickle as well.
      text << response;
      Trickle(stream, text.str(), answer.trickle);
    } else {
      http::write(stream, response, error);  // a client that gave up ends the write
    }
    stream.next_layer().shutdown(tcp::socket::shutdown_both, error);
  }

  // Sends bytes one at a time, pause before each; ends early when a write
  // fails (the client gave up) or the collector stops.
  void Trickle(beast::ssl_stream<tcp::socket>& stream, const std::string& bytes, std::chrono::milliseconds pause) {
    for (char byte : bytes) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // True means stopping, false means the pause has passed. At 10 ms a response of 200 bytes
        // takes at least 2 seconds. The lock is released before the write.
        if (stopped.wait_for(lock, pause, [this] { return stopping; })) return;
      }
      beast::error_code error;
      asio::write(stream, asio::buffer(&byte, 1), error);
      if (error) return;
    }
  }
};

HttpsCollector::HttpsCollector(const TestCertificateAuthority& ca) : state_(std::make_unique<State>()) {
  state_->tls.use_certificate_chain(asio::buffer(ca.ServerCertificatePem()));
  state_->tls.use_private_key(asio::buffer(ca.ServerKeyPem()), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, which is read back after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // The socket already listens, so clients can connect as soon as the constructor returns. The
  // thread uses a plain pointer to the state, which stays valid because the destructor joins
  // before releasing it.
  state_->thread = std::thread([state = state_.get()] { state->Serve(); });
}

HttpsCollector::~HttpsCollector() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set under the mutex, so a thread about to wait on stopped cannot miss the notification.
    state_->stopping = true;
  }
  state_->stopped.notify_all();
  // Wakes the accept with a connection of our own.
  beast::error_code error;
  tcp::socket wake(state_->io);
  // Taking the error code keeps a failed connect from throwing out of the destructor.
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), error);
  state_->thread.join();
}

void HttpsCollector::AnswerWith(const CollectorAnswer& answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Applies to requests read from now on; one already being answered keeps its copy.
  state_->answer = answer;
}

std::uint16_t HttpsCollector::Port() const { return state_->port; }

std::string HttpsCollector::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + path;
}

std::vector<CollectedRequest> HttpsCollector::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

int HttpsCollector::Connections() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Counts accepted connections, including those whose TLS handshake fails and which therefore add
  // no request.
  return state_->connections;
}

}  // namespace UninstallerTest
