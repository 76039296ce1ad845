// The system's trusted certificates for a TLS connection made through
// libcurl: the certificates of two PEM bundles join an OpenSSL store, so
// the connection trusts what the system trusts. The bundles are a local one
// (a build setting, KORVANE_LOCAL_CERT_BUNDLE, none by default) and the
// system's root bundle, "/etc/ssl/certs/ca-certificates.crt".
//
// Stateless apart from the test seam; any thread may call the functions.
#pragma once

#include <cstdint>
#include <string>

struct x509_store_st;
struct ssl_ctx_st;

namespace Home::Ssl {

// Always true: the TLS context callback is always installed.
bool IsOsModernToHaveCertificates();

// Adds every certificate of the PEM bundle at path to store and returns how
// many it decoded and handed over (a certificate the store already holds
// counts too). A block that is not a certificate is skipped and not
// counted; a bundle that cannot be read (or an empty path) adds 0.
std::uint32_t AddCertificatesFromKeychain(x509_store_st* store, const char* path);

// Adds the local bundle's certificates, then the root bundle's, to the
// store of context; the sum of the two counts.
std::uint32_t AddSystemCertificates(ssl_ctx_st* context);

// Test seam, only tests call it: the two bundles AddSystemCertificates
// reads from now on. Must not race AddSystemCertificates.
void SetCertificateBundlesForTest(const std::string& localBundle, const std::string& rootBundle);

}  // namespace Home::Ssl
