/*
 * Makes RSA keys through OpenSSL's EVP interface, exports their public half as PEM or JWK, and
 * signs JSON Web Tokens with them. A key pair is created once and then only read. A token goes
 * from JSON text through base64url to a raw signature over the two encoded parts, which is encoded
 * in turn and appended. OpenSSL failures become exceptions that carry the queued error text.
 */
#include "RsaKey.h"

#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace AgentCoreStandin {
namespace {

// Reports the oldest queued error and discards the rest, so a later failure cannot pick up a stale
// one.
std::runtime_error OpenSslFailure(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "no OpenSSL error queued";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof(text));
    }
    return std::runtime_error(std::string(what) + ": " + text);
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        accumulator = (accumulator << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(accumulator >> bits) & 0x3F];
        }
    }
    // The byte 0x4D gives 19 ('T') with two bits left over; shifted up by four they give 16 ('Q'),
    // so the result is "TQ".
    if (bits > 0) {
        out += kAlphabet[(accumulator << (6 - bits)) & 0x3F];
    }
    return out;
}

struct RsaKey::Handle {
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_free accepts null, so a Handle whose key was never made can be destroyed too.
    ~Handle() { EVP_PKEY_free(key); }
};

RsaKey::RsaKey(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RsaKey::~RsaKey() = default;

std::shared_ptr<RsaKey> RsaKey::Generate(unsigned bits) {
    auto handle = std::make_unique<Handle>();
    handle->key = EVP_RSA_gen(bits);
    if (handle->key == nullptr) {
        throw OpenSslFailure("cannot generate RSA key");
    }
    // The constructor is private and so out of reach of make_shared.
    return std::shared_ptr<RsaKey>(new RsaKey(std::move(handle)));
}

namespace {

std::string NumberB64(EVP_PKEY* key, const char* name) {
    // Null makes OpenSSL allocate the number, which then has to be freed here.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
        throw OpenSslFailure("cannot read RSA number");
    }
    // Big-endian with no leading zero bytes: 65537 becomes 01 00 01 and encodes as "AQAB".
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(number);
    return Base64UrlEncode(bytes);
}

}  // namespace

std::string RsaKey::ModulusB64() const { return NumberB64(handle_->key, OSSL_PKEY_PARAM_RSA_N); }
std::string RsaKey::ExponentB64() const { return NumberB64(handle_->key, OSSL_PKEY_PARAM_RSA_E); }

std::string RsaKey::PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_PUBKEY(bio, handle_->key) != 1) {
        BIO_free(bio);
        throw OpenSslFailure("cannot write PEM");
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string RsaKey::Sign(std::string_view input) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t size = 0;
    std::string signature;
    // The call without a buffer only asks for the largest signature size; the second call signs
    // and sets the size really used.
    bool ok = context != nullptr && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, handle_->key) == 1 &&
              EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
    if (ok) {
        signature.resize(size);
        ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
        signature.resize(size);
    }
    EVP_MD_CTX_free(context);
    if (!ok) {
        throw OpenSslFailure("cannot sign");
    }
    return signature;
}

nlohmann::json RsaKey::Jwk(const std::string& kid) const {
    return {{"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"}, {"kid", kid}, {"n", ModulusB64()}, {"e", ExponentB64()}};
}

// The signature covers the encoded text exactly as passed; neither part is checked.
std::string SignJwtParts(const std::string& headerPart, const std::string& payloadPart, const RsaKey& key) {
    std::string input = headerPart + "." + payloadPart;
    return input + "." + Base64UrlEncode(key.Sign(input));
}

std::string SignJwt(const nlohmann::json& header, const nlohmann::json& payload, const RsaKey& key) {
    return SignJwtParts(Base64UrlEncode(header.dump()), Base64UrlEncode(payload.dump()), key);
}

}  // namespace AgentCoreStandin
