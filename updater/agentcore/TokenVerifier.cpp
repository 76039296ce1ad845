#include "agentcore/TokenVerifier.h"

#include "agentcore/DecodedJwt.h"
#include "agentcore/JWK_RSA.h"
#include "agentcore/OpenSslError.h"
#include "utils/Mutex.h"

#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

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
    Korvane::Mutex building;                // held while the key is built
    EvpPkeyPtr owner GUARDED_BY(building);  // what `key` points to, once built
};

VerificationKeys::VerificationKeys(JWKSet keys)
    : keys_(std::move(keys)), slots_(std::make_unique<Slot[]>(keys_.size())) {}

VerificationKeys::~VerificationKeys() = default;

EVP_PKEY* VerificationKeys::PublicKey(std::size_t index) const {
    Slot& slot = slots_[index];
    if (EVP_PKEY* built = slot.key.load(std::memory_order_acquire)) {
        return built;
    }
    Korvane::MutexLock lock(slot.building);
    if (!slot.owner) {
        // The same path as a verification without kept keys, so that a key
        // is accepted or refused, with the same reason, either way.
        const auto& key = *std::next(keys_.begin(), static_cast<std::ptrdiff_t>(index));
        slot.owner = ReadPublicPem(JWK_RSA(key).ToPublicPEM());
        slot.key.store(slot.owner.get(), std::memory_order_release);
    }
    return slot.owner.get();
}

namespace {

// A token whose signature a key verified: its decoded form and the index
// (in set order) of that key.
struct Remembered {
    std::shared_ptr<const Internals::DecodedJwt> jwt;
    std::size_t signer = 0;
};

}  // namespace

struct TokenVerifier::Impl {
    std::shared_ptr<const VerificationKeys> keys;
    std::string issuer;
    std::vector<Error> errors;
    // By their whole text; at most kRememberedTokens entries.
    std::unordered_map<std::string, Remembered> remembered;

    const Remembered* Recall(const std::string& token) const {
        auto it = remembered.find(token);
        return it == remembered.end() ? nullptr : &it->second;
    }

    void Remember(const std::shared_ptr<const Internals::DecodedJwt>& jwt, std::size_t signer) {
        if (remembered.size() >= kRememberedTokens) {
            remembered.clear();
        }
        remembered.emplace(jwt->token, Remembered{jwt, signer});
    }

    // One attempt with the index-th key; throws the reason on failure. The
    // signature check is skipped only for the key that verified the same
    // token before (`signer`, when the token is remembered).
    void Attempt(const std::shared_ptr<const Internals::DecodedJwt>& jwt, std::optional<std::size_t> signer,
                 const JWK& key, std::size_t index) {
        if (key.Kty() != "RSA") {
            throw std::logic_error("Unsupported key algorithm family: " + key.Kty());
        }
        EVP_PKEY* publicKey = keys->PublicKey(index);
        auto alg = jwt->header.find("alg");
        if (alg == jwt->header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "RS256") {
            throw std::runtime_error("wrong algorithm");
        }
        if (signer != index) {
            CheckSignature(*jwt, jwt->headerPart + "." + jwt->payloadPart, publicKey);
            Remember(jwt, index);
        }
        CheckTimes(jwt->payload);
        CheckIssuer(jwt->payload, issuer);
    }

    // Tries the keys in set order, the error list filled anew.
    bool Run(const std::shared_ptr<const Internals::DecodedJwt>& jwt, std::optional<std::size_t> signer) {
        errors.clear();
        std::size_t index = 0;
        for (const auto& key : keys->Keys()) {
            try {
                Attempt(jwt, signer, *key, index++);
                return true;
            } catch (const std::exception& e) {
                errors.emplace_back(key, e.what());
            }
        }
        return false;
    }
};

TokenVerifier::TokenVerifier(JWKSet keys, const std::string& issuer)
    : TokenVerifier(std::make_shared<const VerificationKeys>(std::move(keys)), issuer) {}

TokenVerifier::TokenVerifier(std::shared_ptr<const VerificationKeys> keys, const std::string& issuer)
    : impl_(std::make_unique<Impl>(Impl{std::move(keys), issuer, {}, {}})) {}

TokenVerifier::~TokenVerifier() = default;

bool TokenVerifier::Verify(const std::string& token) const {
    if (const Remembered* remembered = impl_->Recall(token)) {
        const Remembered known = *remembered;  // Run may start the record again
        return impl_->Run(known.jwt, known.signer);
    }
    std::optional<BearerToken> decoded;
    try {
        decoded.emplace(token);
    } catch (const std::exception& e) {
        impl_->errors.clear();
        impl_->errors.emplace_back(nullptr, e.what());
        return false;
    }
    return impl_->Run(decoded->SharedJwt(), std::nullopt);
}

bool TokenVerifier::Verify(const BearerToken& token) const {
    if (const Remembered* remembered = impl_->Recall(token.ToString())) {
        const Remembered known = *remembered;  // Run may start the record again
        return impl_->Run(known.jwt, known.signer);
    }
    return impl_->Run(token.SharedJwt(), std::nullopt);
}

std::vector<TokenVerifier::Error> TokenVerifier::GetErrors() const { return impl_->errors; }

bool TokenVerifier::Remembers(const std::string& token) const { return impl_->Recall(token) != nullptr; }

}  // namespace Quorix
