/*
 * Turns the base64url texts of an RSA JWK into an OpenSSL public key or its PEM text. The
 * constructor admits a key by its kty alone, so unusable numbers come to light only when a key is
 * built. GetRSAPtr decodes modulus and exponent, packs them into an OpenSSL parameter array and
 * imports that; ToPublicPEM builds a fresh key through it on each call and serialises it. OpenSSL
 * objects sit in owning pointers, so a throw at any step frees what exists.
 */
#include "agentcore/JWK_RSA.h"

#include "agentcore/Base64.h"
#include "agentcore/OpenSslError.h"

#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

namespace Quorix {
namespace {

struct BnDeleter {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct ParamBldDeleter {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Reads the decoded bytes as one big-endian number: "AQAB" decodes to 01 00 01, which is 65537.
std::unique_ptr<BIGNUM, BnDeleter> ToBigNum(const std::string& base64url) {
    std::vector<std::uint8_t> bytes = Internals::Base64::UrlDecode(base64url);
    std::unique_ptr<BIGNUM, BnDeleter> n(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!n) {
        throw std::runtime_error(Internals::TakeOpenSslError("cannot read RSA number"));
    }
    return n;
}

}  // namespace

void EvpPkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

JWK_RSA::JWK_RSA(std::shared_ptr<const JWK> key) : key_(std::move(key)) {
    // The null test must come first because Kty() dereferences the pointer; the other methods then
    // use key_ without testing it.
    if (!key_ || key_->Kty() != "RSA") {
        throw std::logic_error("JWK is not an RSA key");
    }
}

EvpPkeyPtr JWK_RSA::GetRSAPtr() const {
    // TakeOpenSslError reports the oldest queued error, so leftovers from earlier OpenSSL work on
    // this thread would otherwise appear as the reason.
    ERR_clear_error();
    auto n = ToBigNum(Modulus());
    auto e = ToBigNum(PublicExp());
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        throw std::runtime_error(Internals::TakeOpenSslError("cannot build RSA parameters"));
    }
    // The builder refers to the pushed numbers until this call, so n and e must still be alive
    // here.
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        throw std::runtime_error(Internals::TakeOpenSslError("cannot build RSA public key"));
    }
    return EvpPkeyPtr(raw);
}

std::string JWK_RSA::ToPublicPEM() const {
    EvpPkeyPtr key = GetRSAPtr();
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        throw std::runtime_error(Internals::TakeOpenSslError("cannot write PEM public key"));
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before bio is
    // destroyed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace Quorix
