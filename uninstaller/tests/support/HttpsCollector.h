#pragma once

// An HTTPS collector on 127.0.0.1 for tests of the analytics post, and the
// throwaway certificate authority that signs its certificate. The collector
// serves one connection at a time (each carries one request), records every
// request and answers as the test told it. Heavy headers stay in the .cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace UninstallerTest {

// A new CA key and certificate, and a server certificate for the address
// 127.0.0.1 signed by it. Throws std::runtime_error when OpenSSL fails.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& CaPem() const { return caPem_; }
  const std::string& ServerCertificatePem() const { return serverPem_; }
  const std::string& ServerKeyPem() const { return serverKeyPem_; }

 private:
  std::string caPem_;
  std::string serverPem_;
  std::string serverKeyPem_;
};

struct CollectedRequest {
  std::string method;
  std::string target;
  std::string userAgent;
  std::string contentType;
  std::string body;
};

// How the collector answers every following request.
struct CollectorAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t fillerBytes = 0;  // when not 0: a body of this many 'x' instead
  bool silent = false;          // read the request, then send nothing until the collector stops
  // When not 0: the answer goes out one byte at a time with this pause
  // before each, until it is all sent, the client gave up or the collector
  // stops.
  std::chrono::milliseconds trickle{0};
};

class HttpsCollector {
 public:
  // Listens on 127.0.0.1 (a free port) with the server certificate of ca.
  explicit HttpsCollector(const TestCertificateAuthority& ca);
  // Stops serving (a silent connection is closed) and joins the thread.
  ~HttpsCollector();
  HttpsCollector(const HttpsCollector&) = delete;
  HttpsCollector& operator=(const HttpsCollector&) = delete;

  void AnswerWith(const CollectorAnswer& answer);
  std::uint16_t Port() const;
  // "https://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path) const;
  // Requests read so far, in order.
  std::vector<CollectedRequest> Requests() const;
  // TCP connections accepted so far (with or without a TLS handshake).
  int Connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace UninstallerTest
