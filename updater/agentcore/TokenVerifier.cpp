#include "agentcore/TokenVerifier.h"

#include "agentcore/DecodedJwt.h"
#include "agentcore/JWK_RSA.h"
#include "agentcore/OpenSslError.h"

#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace Quorix {
namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// SHA-256 fetched from the provider once: handing OpenSSL the built-in
// EVP_sha256() makes it look the algorithm up by name on every use.
const EVP_MD* Sha256() {
    static const std::unique_ptr<EVP_MD, MdDeleter> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    ERR_clear_error();
    return fetched ? fetched.get() : EVP_sha256();
}

EvpPkeyPtr ReadPublicPem(const std::string& pem) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EvpPkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        throw std::runtime_error(Internals::TakeOpenSslError("cannot read PEM public key"));
    }
    return key;
}

// RSASSA-PKCS1-v1_5 with SHA-256 over "<header>.<payload>" as in the token.
void CheckSignature(const Internals::DecodedJwt& jwt, const std::string& signed_text, EVP_PKEY* key) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context(EVP_MD_CTX_new());
    int verified = -1;
    if (context && EVP_DigestVerifyInit(context.get(), nullptr, Sha256(), nullptr, key) == 1) {
        verified = EVP_DigestVerify(context.get(), jwt.signature.data(), jwt.signature.size(),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size());
    }
    ERR_clear_error();
    if (verified != 1) {
        throw std::runtime_error("signature verification failed");
    }
}

// Whole seconds of a time claim; integers beyond int64 saturate.
std::int64_t ClaimSeconds(const nlohmann::json& claim, const char* name) {
    if (!claim.is_number_integer()) {
        throw std::runtime_error(std::string(name) + " claim is not an integer");
    }
    if (claim.is_number_unsigned() &&
        claim.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return claim.get<std::int64_t>();
}

void CheckTimes(const nlohmann::json& payload) {
    using namespace std::chrono;
    const auto now = system_clock::now().time_since_epoch();
    const std::int64_t nowSeconds = duration_cast<seconds>(now).count();
    const bool pastWholeSecond = now > duration_cast<system_clock::duration>(seconds(nowSeconds));
    if (auto it = payload.find("exp"); it != payload.end()) {
        std::int64_t exp = ClaimSeconds(*it, "exp");
        if (nowSeconds > exp || (nowSeconds == exp && pastWholeSecond)) {
            throw std::runtime_error("token expired");
        }
    }
    if (auto it = payload.find("iat"); it != payload.end()) {
        if (nowSeconds < ClaimSeconds(*it, "iat")) {
            throw std::runtime_error("token issued in the future");
        }
    }
    if (auto it = payload.find("nbf"); it != payload.end()) {
        if (nowSeconds < ClaimSeconds(*it, "nbf")) {
            throw std::runtime_error("token not yet valid");
        }
    }
}

void CheckIssuer(const nlohmann::json& payload, const std::string& issuer) {
    auto it = payload.find("iss");
    if (it == payload.end()) {
        throw std::runtime_error("issuer missing");
    }
    if (!it->is_string() || it->get_ref<const std::string&>() != issuer) {
        throw std::runtime_error("issuer does not match");
    }
}

}  // namespace

// The public key of one JWK: `key` is null until `owner` holds it.
struct VerificationKeys::Slot {
    std::atomic<EVP_PKEY*> key{nullptr};
    std::mutex building;  // held while the key is built; guards owner
    EvpPkeyPtr owner;     // protected by building
    std::mutex remembering;  // guards verified
    // Signatures this key verified: the signed text, ".", the signature
    // bytes (the text holds one "." and no other, so the split is sure).
    // Protected by remembering; at most kRememberedSignatures entries.
    std::unordered_set<std::string> verified;
};

namespace {

std::string SignatureRecord(const std::string& signedText, const std::vector<std::uint8_t>& signature) {
    std::string record;
    record.reserve(signedText.size() + 1 + signature.size());
    record.append(signedText).append(1, '.').append(signature.begin(), signature.end());
    return record;
}

}  // namespace

VerificationKeys::VerificationKeys(JWKSet keys)
    : keys_(std::move(keys)), slots_(std::make_unique<Slot[]>(keys_.size())) {}

VerificationKeys::~VerificationKeys() = default;

EVP_PKEY* VerificationKeys::PublicKey(std::size_t index) const {
    Slot& slot = slots_[index];
    if (EVP_PKEY* built = slot.key.load(std::memory_order_acquire)) {
        return built;
    }
    std::lock_guard<std::mutex> lock(slot.building);
    if (!slot.owner) {
        // The same path as a verification without kept keys, so that a key
        // is accepted or refused, with the same reason, either way.
        const auto& key = *std::next(keys_.begin(), static_cast<std::ptrdiff_t>(index));
        slot.owner = ReadPublicPem(JWK_RSA(key).ToPublicPEM());
        slot.key.store(slot.owner.get(), std::memory_order_release);
    }
    return slot.owner.get();
}

bool VerificationKeys::Verified(std::size_t index, const std::string& signedText,
                                const std::vector<std::uint8_t>& signature) const {
    const std::string record = SignatureRecord(signedText, signature);
    Slot& slot = slots_[index];
    std::lock_guard<std::mutex> lock(slot.remembering);
    return slot.verified.count(record) != 0;
}

void VerificationKeys::RememberVerified(std::size_t index, const std::string& signedText,
                                        const std::vector<std::uint8_t>& signature) const {
    std::string record = SignatureRecord(signedText, signature);
    Slot& slot = slots_[index];
    std::lock_guard<std::mutex> lock(slot.remembering);
    if (slot.verified.size() >= kRememberedSignatures) {
        slot.verified.clear();
    }
    slot.verified.insert(std::move(record));
}

struct TokenVerifier::Impl {
    std::shared_ptr<const VerificationKeys> keys;
    std::string issuer;
    std::vector<Error> errors;

    // One attempt with the index-th key; throws the reason on failure.
    void Attempt(const Internals::DecodedJwt& jwt, const JWK& key, std::size_t index) const {
        if (key.Kty() != "RSA") {
            throw std::logic_error("Unsupported key algorithm family: " + key.Kty());
        }
        EVP_PKEY* publicKey = keys->PublicKey(index);
        auto alg = jwt.header.find("alg");
        if (alg == jwt.header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "RS256") {
            throw std::runtime_error("wrong algorithm");
        }
        const std::string signedText = jwt.headerPart + "." + jwt.payloadPart;
        if (!keys->Verified(index, signedText, jwt.signature)) {
            CheckSignature(jwt, signedText, publicKey);
            keys->RememberVerified(index, signedText, jwt.signature);
        }
        CheckTimes(jwt.payload);
        CheckIssuer(jwt.payload, issuer);
    }
};

TokenVerifier::TokenVerifier(JWKSet keys, const std::string& issuer)
    : TokenVerifier(std::make_shared<const VerificationKeys>(std::move(keys)), issuer) {}

TokenVerifier::TokenVerifier(std::shared_ptr<const VerificationKeys> keys, const std::string& issuer)
    : impl_(std::make_unique<Impl>(Impl{std::move(keys), issuer, {}})) {}

TokenVerifier::~TokenVerifier() = default;

bool TokenVerifier::Verify(const std::string& token) const {
    std::optional<BearerToken> decoded;
    try {
        decoded.emplace(token);
    } catch (const std::exception& e) {
        impl_->errors.clear();
        impl_->errors.emplace_back(nullptr, e.what());
        return false;
    }
    return Verify(*decoded);
}

bool TokenVerifier::Verify(const BearerToken& token) const {
    impl_->errors.clear();
    std::size_t index = 0;
    for (const auto& key : impl_->keys->Keys()) {
        try {
            impl_->Attempt(token.Jwt(), *key, index++);
            return true;
        } catch (const std::exception& e) {
            impl_->errors.emplace_back(key, e.what());
        }
    }
    return false;
}

std::vector<TokenVerifier::Error> TokenVerifier::GetErrors() const { return impl_->errors; }

}  // namespace Quorix
