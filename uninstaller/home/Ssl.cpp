#include "home/Ssl.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#ifndef KORVANE_LOCAL_CERT_BUNDLE
#define KORVANE_LOCAL_CERT_BUNDLE ""
#endif

namespace Home::Ssl {

namespace {

constexpr size_t kMaxBundle = 64u << 20;  // the system's bundle is a few hundred KiB
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";

struct Bundles {
  std::string local = KORVANE_LOCAL_CERT_BUNDLE;
  std::string root = "/etc/ssl/certs/ca-certificates.crt";
};

Bundles& CurrentBundles() {
  static Bundles bundles;
  return bundles;
}

// The whole file (up to kMaxBundle bytes); false when it cannot be read.
bool ReadBundle(const char* path, std::string& text) {
  if (path == nullptr || *path == 0) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  bool ok = true;
  while (text.size() < kMaxBundle) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return ok;
}

// The bytes of one Base64 body (line breaks allowed); false when it is not
// Base64.
bool DecodeBase64(const std::string& body, std::vector<unsigned char>& out) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!context || body.size() > static_cast<size_t>(INT32_MAX)) return false;
  out.resize(body.size() / 4 * 3 + 64);
  int length = 0;
  int tail = 0;
  EVP_DecodeInit(context.get());
  if (EVP_DecodeUpdate(context.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(body.data()),
                       static_cast<int>(body.size())) < 0 ||
      EVP_DecodeFinal(context.get(), out.data() + length, &tail) < 0) {
    return false;
  }
  out.resize(static_cast<size_t>(length + tail));
  return true;
}

// Decodes one DER certificate and adds it to store; true when it decoded.
bool AddDerCertificate(x509_store_st* store, const std::vector<unsigned char>& der) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (certificate == nullptr) return false;
  X509_STORE_add_cert(store, certificate);  // a duplicate is refused and still counted
  X509_free(certificate);
  return true;
}

}  // namespace

bool IsOsModernToHaveCertificates() { return true; }

std::uint32_t AddCertificatesFromKeychain(x509_store_st* store, const char* path) {
  std::string text;
  if (store == nullptr || !ReadBundle(path, text)) return 0;
  std::uint32_t count = 0;
  std::vector<unsigned char> der;
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    const size_t bodyStart = at + sizeof kBegin - 1;
    const size_t bodyEnd = text.find(kEnd, bodyStart);
    if (bodyEnd == std::string::npos) break;
    at = bodyEnd + sizeof kEnd - 1;
    if (DecodeBase64(text.substr(bodyStart, bodyEnd - bodyStart), der) && AddDerCertificate(store, der)) ++count;
  }
  ERR_clear_error();  // refused duplicates and undecodable blocks leave entries in the error queue
  return count;
}

std::uint32_t AddSystemCertificates(ssl_ctx_st* context) {
  if (context == nullptr) return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  const Bundles& bundles = CurrentBundles();
  return AddCertificatesFromKeychain(store, bundles.local.c_str()) +
         AddCertificatesFromKeychain(store, bundles.root.c_str());
}

void SetCertificateBundlesForTest(const std::string& localBundle, const std::string& rootBundle) {
  CurrentBundles() = Bundles{localBundle, rootBundle};
}

}  // namespace Home::Ssl
