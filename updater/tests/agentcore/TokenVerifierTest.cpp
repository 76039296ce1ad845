/*
 * Checks token verification against sets of RSA keys: which tokens pass, which reason each key
 * leaves behind, and what is kept between calls. Tests sign tokens with one of two generated keys,
 * build a verifier over a key set and an issuer, and compare the verdict together with the error
 * list. Keys are tried in set order until one verifies the token, and those that refuse it add an
 * entry each. Several verifiers can share one VerificationKeys object, so later tests compare
 * shared or repeated use with a fresh verifier. The last test covers reading the expiry from a
 * BearerToken.
 */
#include "agentcore/BearerToken.h"
#include "agentcore/JWK_RSA.h"
#include "agentcore/TokenVerifier.h"

#include "RsaKey.h"
#include "support/WaitFor.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <typeinfo>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

using AgentCoreStandin::Base64UrlEncode;
using AgentCoreStandin::RsaKey;
using nlohmann::json;
using Quorix::JWK;

// Whole seconds since the Unix epoch, the unit of the iat, nbf and exp claims.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The key as the verifier sees it: just the modulus and exponent of the pair, with the algorithm
// fixed to RS256.
std::shared_ptr<const JWK> JwkOf(const RsaKey& key) {
    return std::make_shared<const JWK>(
        JWK::Fields{{"kty", "RSA"}, {"alg", "RS256"}, {"n", key.ModulusB64()}, {"e", key.ExponentB64()}});
}

const json kHeader = {{"alg", "RS256"}, {"typ", "JWT"}};

class TokenVerifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Generating 2048-bit RSA keys is slow, so the two pairs are made once and shared by the
        // tests of this suite.
        keyA = RsaKey::Generate(2048);
        keyB = RsaKey::Generate(2048);
    }
    static void TearDownTestSuite() {
        keyA.reset();
        keyB.reset();
    }
    // Issued 10 seconds ago and valid for 600 more. The times are taken at each call, so the
    // claims are fresh whenever a token is signed.
    static json Claims() { return {{"iss", "brimel"}, {"sub", "unit"}, {"iat", Now() - 10}, {"exp", Now() + 600}}; }

    static std::shared_ptr<RsaKey> keyA;
    static std::shared_ptr<RsaKey> keyB;
};
std::shared_ptr<RsaKey> TokenVerifierTest::keyA;
std::shared_ptr<RsaKey> TokenVerifierTest::keyB;

// Reasons of the error list, "-" for an entry without key.
std::vector<std::string> Reasons(const Quorix::TokenVerifier& verifier) {
    // The list keeps the order in which the keys were tried, so comparing it checks the order as
    // well as the reasons.
    std::vector<std::string> reasons;
    for (const auto& [key, reason] : verifier.GetErrors()) {
        reasons.push_back((key ? "" : "-") + reason);
    }
    return reasons;
}

TEST_F(TokenVerifierTest, ClaimsAndSignaturesAgainstOneKey) {
    // Valid claims with one changed; a null value removes the claim instead of setting it to null.
    auto claimsWith = [](const char* name, const json& value) {
        json claims = Claims();
        if (value.is_null()) {
            claims.erase(name);
        } else {
            claims[name] = value;
        }
        return claims;
    };
    struct Case {
        const char* name;
        std::string token;
        bool ok;
        std::string reason;  // of the one entry when refused
    };
    // The time claims are optional, but one that is present must be an integer. A missing issuer
    // has its own reason, while a numeric one counts as a mismatch. The tokens with another or no
    // algorithm are signed with the right key all the same, so only the header can be what refuses
    // them.
    const Case cases[] = {
        {"good", SignJwt(kHeader, Claims(), *keyA), true, ""},
        {"no time claims", SignJwt(kHeader, {{"iss", "brimel"}}, *keyA), true, ""},
        {"expired a second ago", SignJwt(kHeader, claimsWith("exp", Now() - 1), *keyA), false, "token expired"},
        {"issued in the future", SignJwt(kHeader, claimsWith("iat", Now() + 60), *keyA), false,
         "token issued in the future"},
        {"not yet valid", SignJwt(kHeader, claimsWith("nbf", Now() + 60), *keyA), false, "token not yet valid"},
        {"exp as text", SignJwt(kHeader, claimsWith("exp", "soon"), *keyA), false, "exp claim is not an integer"},
        {"missing iss", SignJwt(kHeader, claimsWith("iss", nullptr), *keyA), false, "issuer missing"},
        {"numeric iss", SignJwt(kHeader, claimsWith("iss", 7), *keyA), false, "issuer does not match"},
        {"other iss", SignJwt(kHeader, claimsWith("iss", "brimel2"), *keyA), false, "issuer does not match"},
        {"signed by another key", SignJwt(kHeader, Claims(), *keyB), false, "signature verification failed"},
        {"alg none", SignJwt({{"alg", "none"}}, Claims(), *keyA), false, "wrong algorithm"},
        {"alg missing", SignJwt({{"typ", "JWT"}}, Claims(), *keyA), false, "wrong algorithm"},
        {"alg RS512", SignJwt({{"alg", "RS512"}}, Claims(), *keyA), false, "wrong algorithm"},
    };
    for (const auto& c : cases) {
        // One key in the set means one entry at most, so the reason of a refusal is unambiguous.
        Quorix::TokenVerifier verifier(Quorix::JWKSet{JwkOf(*keyA)}, "brimel");
        EXPECT_EQ(verifier.Verify(c.token), c.ok) << c.name;
        EXPECT_EQ(Reasons(verifier), c.ok ? std::vector<std::string>{} : std::vector<std::string>{c.reason}) << c.name;
    }
}

TEST_F(TokenVerifierTest, TamperedPayloadFailsTheSignature) {
    std::string token = SignJwt(kHeader, Claims(), *keyA);
    std::size_t dot = token.find('.');
    json other = Claims();
    other["sub"] = "someone else";
    // Joins the original header, a new payload and the original signature. The last part is cut
    // from its dot onwards, so no second dot is added.
    std::string forged = token.substr(0, dot + 1) + Base64UrlEncode(other.dump()) + token.substr(token.rfind('.'));
    Quorix::TokenVerifier verifier(Quorix::JWKSet{JwkOf(*keyA)}, "brimel");
    EXPECT_FALSE(verifier.Verify(forged));
    EXPECT_EQ(Reasons(verifier), std::vector<std::string>{"signature verification failed"});
}

TEST_F(TokenVerifierTest, SecondKeyInSetOrderVerifiesAfterOneErrorEntry) {
    Quorix::JWKSet set{JwkOf(*keyA), JwkOf(*keyB)};
    // The set is sorted by modulus and the keys are random, so which one comes second differs from
    // run to run and has to be looked up.
    const RsaKey& second = (*std::next(set.begin()))->Get("n") == keyA->ModulusB64() ? *keyA : *keyB;
    Quorix::TokenVerifier verifier(set, "brimel");
    EXPECT_TRUE(verifier.Verify(SignJwt(kHeader, Claims(), second)));
    auto errors = verifier.GetErrors();
    ASSERT_EQ(errors.size(), 1u);
    // The entry holds the same key object as the set, not a copy with equal fields.
    EXPECT_EQ(errors[0].first, *set.begin());
    EXPECT_EQ(errors[0].second, "signature verification failed");
}

// Kept public keys change the cost of a verification, never its answer: a
// VerificationKeys shared by many verifications (and threads) answers each
// token, with the same error list, as a verifier over the bare set does.
TEST_F(TokenVerifierTest, KeptKeysAnswerAsFreshlyBuiltOnes) {
    // A key whose modulus cannot be used must leave a reason in the list without ending the
    // verification or spoiling the good key.
    auto broken = std::make_shared<const JWK>(
        JWK::Fields{{"kty", "RSA"}, {"alg", "RS256"}, {"n", "!!"}, {"e", keyA->ExponentB64()}});
    const Quorix::JWKSet set{JwkOf(*keyA), broken};
    const std::string tokens[] = {SignJwt(kHeader, Claims(), *keyA), SignJwt(kHeader, Claims(), *keyB),
                                  SignJwt({{"alg", "none"}}, Claims(), *keyA), "a.b"};
    std::vector<std::vector<std::string>> expected;
    std::vector<bool> expectedOk;
    for (const auto& token : tokens) {
        Quorix::TokenVerifier fresh(set, "brimel");
        expectedOk.push_back(fresh.Verify(token));
        expected.push_back(Reasons(fresh));
    }
    // Guards the reference itself: if the fresh verifiers answered wrongly, agreeing with them
    // would prove nothing.
    ASSERT_EQ(expectedOk, (std::vector<bool>{true, false, false, false}));
    ASSERT_EQ(expected[1].size(), 2u);  // the broken key's reason is part of the answer

    const auto kept = std::make_shared<const Quorix::VerificationKeys>(set);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Four threads verify four tokens in five rounds, 80 verifications in all over the one shared
    // object.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < std::size(tokens); ++i) {
                    Quorix::TokenVerifier verifier(kept, "brimel");
                    const bool ok = verifier.Verify(tokens[i]);
                    // The conditional covers the whole comparison, so a wrong verdict and a wrong
                    // list together count once. The threads only add to an atomic, and the check
                    // waits until they have been joined.
                    mismatches += ok != expectedOk[i] || Reasons(verifier) != expected[i] ? 1 : 0;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

// Keys are told apart by all of their fields: two keys that share a kid but
// not a modulus each verify only their own tokens, also when their public
// keys are kept, and a set that lost one of them refuses that one's tokens.
TEST_F(TokenVerifierTest, KeysWithOneKidAndTwoModuliAreNotConfused) {
    auto withKid = [](const RsaKey& key) {
        return std::make_shared<const JWK>(JWK::Fields{
            {"kid", "signing"}, {"kty", "RSA"}, {"alg", "RS256"}, {"n", key.ModulusB64()}, {"e", key.ExponentB64()}});
    };
    const json header = {{"alg", "RS256"}, {"kid", "signing"}};
    const std::string byA = SignJwt(header, Claims(), *keyA);
    const std::string byB = SignJwt(header, Claims(), *keyB);

    const auto both = std::make_shared<const Quorix::VerificationKeys>(Quorix::JWKSet{withKid(*keyA), withKid(*keyB)});
    // The key comparison leaves "kid" out but includes the modulus, so both keys stay in the set.
    ASSERT_EQ(both->Keys().size(), 2u);
    // The second round meets public keys that the first has already used, so a mix-up among kept
    // keys would show there.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [token, signer] : {std::pair{byA, keyA}, std::pair{byB, keyB}}) {
            Quorix::TokenVerifier verifier(both, "brimel");
            EXPECT_TRUE(verifier.Verify(token));
            const auto errors = verifier.GetErrors();
            // The list is empty when the signer comes first in the set and has one entry when it
            // comes second; both are right, and only an entry for the signer would be wrong.
            for (const auto& [key, reason] : errors) {  // only the other key may have refused it
                EXPECT_NE(key->Get("n"), signer->ModulusB64());
            }
        }
    }

    const auto onlyA = std::make_shared<const Quorix::VerificationKeys>(Quorix::JWKSet{withKid(*keyA)});
    for (int round = 0; round < 2; ++round) {
        Quorix::TokenVerifier verifier(onlyA, "brimel");
        EXPECT_TRUE(verifier.Verify(byA));
        // The token names the same "kid" as the remaining key, and that must not be enough: the
        // signature decides.
        EXPECT_FALSE(verifier.Verify(byB));
        EXPECT_EQ(Reasons(verifier), std::vector<std::string>{"signature verification failed"});
    }
}

// A remembered token skips only its decoding and the RSA check of the key
// that verified it: other keys are still tried first with their own
// reasons, another signature over the same text is checked, the time claims
// are read against the clock on every use, and a full record starts again.
TEST_F(TokenVerifierTest, RememberedTokensChangeOnlyTheCost) {
    const Quorix::JWKSet set{JwkOf(*keyA), JwkOf(*keyB)};
    // Signing with the second key makes the first fail on each verification, so the lists below
    // show that remembering a token does not skip the keys before its signer.
    const RsaKey& second = (*std::next(set.begin()))->Get("n") == keyA->ModulusB64() ? *keyA : *keyB;
    Quorix::TokenVerifier verifier(set, "brimel");
    const std::string token = SignJwt(kHeader, Claims(), second);
    for (int round = 0; round < 4; ++round) {
        // Odd rounds pass a BearerToken and even rounds the plain text; both forms must give the
        // same answer and find the same record.
        EXPECT_TRUE(round % 2 ? verifier.Verify(Quorix::BearerToken(token)) : verifier.Verify(token));
        // Still a single entry after repeated calls, so each Verify starts its error list afresh.
        EXPECT_EQ(Reasons(verifier), std::vector<std::string>{"signature verification failed"});
        EXPECT_TRUE(verifier.Remembers(token));
    }
    // The issuer too is checked on every use, by each verifier against its own.
    const auto kept = std::make_shared<const Quorix::VerificationKeys>(set);
    // The first key still fails on the signature; the second accepts it and then refuses the
    // issuer, which gives the two reasons in this order.
    Quorix::TokenVerifier otherIssuer(kept, "brimel2");
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(otherIssuer.Verify(token));
        EXPECT_EQ(Reasons(otherIssuer),
                  (std::vector<std::string>{"signature verification failed", "issuer does not match"}));
    }
    // The token was refused and is remembered all the same: the record says that the signature
    // holds, not that the token was accepted.
    EXPECT_TRUE(otherIssuer.Remembers(token));
    EXPECT_TRUE(Quorix::TokenVerifier(kept, "brimel").Verify(token));

    // The same header and payload with the signature of another token.
    json otherClaims = Claims();
    otherClaims["sub"] = "someone else";
    const std::string other = SignJwt(kHeader, otherClaims, second);
    // Both tokens were signed by the same key, so each half is genuine and only the pairing is
    // wrong. A record that looked at header and payload alone would let this through.
    const std::string forged = token.substr(0, token.rfind('.')) + other.substr(other.rfind('.'));
    // The second round shows that the refusal left nothing behind that could change the answer.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(verifier.Verify(forged));
        EXPECT_EQ(Reasons(verifier),
                  (std::vector<std::string>{"signature verification failed", "signature verification failed"}));
    }
    EXPECT_FALSE(verifier.Remembers(forged));

    // A remembered token turns valid at its "nbf" and invalid at its "exp".
    json claims = Claims();
    claims["nbf"] = Now() + 1;
    const std::string early = SignJwt(kHeader, claims, second);
    // Checked at once, while "nbf" is still a second away. The signature holds, so the token is
    // remembered although it is not valid yet.
    EXPECT_FALSE(verifier.Verify(early));
    EXPECT_EQ(Reasons(verifier), (std::vector<std::string>{"signature verification failed", "token not yet valid"}));
    ASSERT_TRUE(verifier.Remembers(early));
    // Polls every 50 ms for up to 10 seconds, so the test goes on as soon as the clock passes the
    // claim and does not depend on an exact sleep.
    EXPECT_TRUE(Korvane::Test::WaitFor([&] { return verifier.Verify(early); }, std::chrono::seconds(10),
                                       std::chrono::milliseconds(50)));
    // Read from the last polled call, the successful one: "token not yet valid" has gone and the
    // first key's entry remains.
    EXPECT_EQ(Reasons(verifier), std::vector<std::string>{"signature verification failed"});

    claims = Claims();
    claims["exp"] = Now() + 1;
    const std::string expiring = SignJwt(kHeader, claims, second);
    EXPECT_TRUE(verifier.Verify(expiring));
    EXPECT_TRUE(Korvane::Test::WaitFor([&] { return !verifier.Verify(expiring); }, std::chrono::seconds(10),
                                       std::chrono::milliseconds(50)));
    EXPECT_EQ(Reasons(verifier), (std::vector<std::string>{"signature verification failed", "token expired"}));
    EXPECT_TRUE(verifier.Remembers(expiring));

    // The bound is inclusive, so this verifies one token more than the record can hold. The
    // counter claim makes each token different; without it, tokens signed within the same second
    // could be identical and fill no new place.
    for (std::size_t i = 0; i <= Quorix::TokenVerifier::kRememberedTokens; ++i) {
        claims = Claims();
        claims["n"] = i;
        EXPECT_TRUE(verifier.Verify(SignJwt(kHeader, claims, second)));
    }
    EXPECT_FALSE(verifier.Remembers(token));  // the record was full and started again
    // A forgotten token is simply verified in full again, with the same result and error list, and
    // then remembered once more.
    EXPECT_TRUE(verifier.Verify(token));
    EXPECT_EQ(Reasons(verifier), std::vector<std::string>{"signature verification failed"});
    EXPECT_TRUE(verifier.Remembers(token));
}

// What a verifier remembers belongs to its key set: a verifier over the next
// set (the agent core's set without the signing key) refuses a token that
// the previous one verified and remembered; a set with the key verifies it.
TEST_F(TokenVerifierTest, TokenOfARemovedKeyIsRefusedByTheNextSet) {
    const std::string byB = SignJwt(kHeader, Claims(), *keyB);
    Quorix::TokenVerifier both(Quorix::JWKSet{JwkOf(*keyA), JwkOf(*keyB)}, "brimel");
    // The first round verifies the signature, the second meets the remembered token; the answer
    // must not differ.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(both.Verify(byB));
    }
    ASSERT_TRUE(both.Remembers(byB));

    // Built from a key set of its own, this verifier does not see what the other one has
    // remembered. Were the record shared between sets, the token of the removed key would go on
    // passing.
    Quorix::TokenVerifier onlyA(Quorix::JWKSet{JwkOf(*keyA)}, "brimel");
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(onlyA.Verify(byB));
        EXPECT_EQ(Reasons(onlyA), std::vector<std::string>{"signature verification failed"});
    }
    EXPECT_FALSE(onlyA.Remembers(byB));
    EXPECT_TRUE(Quorix::TokenVerifier(Quorix::JWKSet{JwkOf(*keyB)}, "brimel").Verify(byB));
}

TEST_F(TokenVerifierTest, Hs256SignedWithThePemAsSecretIsRefused) {
    // The public key's PEM text serves as the HMAC secret. A verifier that let the token's header
    // choose the algorithm would compute the same HMAC from that text and accept the token.
    std::string pem = Quorix::JWK_RSA(JwkOf(*keyA)).ToPublicPEM();
    std::string input =
        Base64UrlEncode(json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()) + "." + Base64UrlEncode(Claims().dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    HMAC(EVP_sha256(), pem.data(), static_cast<int>(pem.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &macSize);
    // Only macSize bytes of the buffer are filled, 32 for SHA-256, and only those may go into the
    // token.
    std::string token = input + "." + Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), macSize));

    Quorix::TokenVerifier verifier(Quorix::JWKSet{JwkOf(*keyA), JwkOf(*keyB)}, "brimel");
    EXPECT_FALSE(verifier.Verify(token));
    // Each key refuses the header's algorithm before the signature is looked at, hence the same
    // reason twice.
    EXPECT_EQ(Reasons(verifier), (std::vector<std::string>{"wrong algorithm", "wrong algorithm"}));
}

// Decoding fails before a key is tried, so there is one entry for the whole token and its key
// pointer is null.
TEST_F(TokenVerifierTest, UndecodableTextLeavesOneEntryWithoutKey) {
    for (const char* text : {"abc", "", "a.b", "a.b.c.d", "!!.e30.", "e30.W10.", "bm90IGpzb24.e30."}) {
        Quorix::TokenVerifier verifier(Quorix::JWKSet{JwkOf(*keyA)}, "brimel");
        EXPECT_FALSE(verifier.Verify(std::string(text))) << text;
        auto errors = verifier.GetErrors();
        ASSERT_EQ(errors.size(), 1u) << text;
        EXPECT_EQ(errors[0].first, nullptr);
        EXPECT_FALSE(errors[0].second.empty());
    }
    // A payload nested past the limit is refused before anything walks it.
    const std::string deep = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    Quorix::TokenVerifier verifier(Quorix::JWKSet{JwkOf(*keyA)}, "brimel");
    // The signature part is empty, which does not matter here: the payload is refused before a
    // signature is checked. The nesting gives the same reason as a payload that is not an object.
    EXPECT_FALSE(verifier.Verify("e30." + Base64UrlEncode(deep) + "."));
    ASSERT_EQ(verifier.GetErrors().size(), 1u);
    EXPECT_EQ(verifier.GetErrors()[0].second, "token payload is not a JSON object");
}

// With no key to try, nothing adds a reason, so a false result with an empty list is possible and
// callers must not expect an entry.
TEST_F(TokenVerifierTest, EmptyKeySetRefusesWithoutErrors) {
    Quorix::TokenVerifier verifier(Quorix::JWKSet{}, "brimel");
    EXPECT_FALSE(verifier.Verify(SignJwt(kHeader, Claims(), *keyA)));
    EXPECT_TRUE(verifier.GetErrors().empty());
}

TEST_F(TokenVerifierTest, EcKeyBesideRsaIsTriedAfterIt) {
    auto ec = std::make_shared<const JWK>(JWK::Fields{{"kty", "EC"}, {"alg", "ES256"}, {"n", ""}, {"e", ""}});
    // The set runs in descending order and "RSA" sorts above "EC", so the RSA key is tried first
    // wherever the EC key stands in this list.
    Quorix::JWKSet set{ec, JwkOf(*keyA)};
    Quorix::TokenVerifier verifier(set, "brimel");
    EXPECT_TRUE(verifier.Verify(SignJwt(kHeader, Claims(), *keyA)));
    // Verification ends at the first key that accepts the token, so the EC key is not reached and
    // leaves no entry.
    EXPECT_TRUE(verifier.GetErrors().empty());

    EXPECT_FALSE(verifier.Verify(SignJwt(kHeader, Claims(), *keyB)));
    EXPECT_EQ(Reasons(verifier),
              (std::vector<std::string>{"signature verification failed", "Unsupported key algorithm family: EC"}));
}

// An empty issuer is compared like any other and does not switch the check off: a token from
// "brimel" is refused.
TEST_F(TokenVerifierTest, EmptyIssuerMatchesOnlyAnEmptyIss) {
    json claims = Claims();
    claims["iss"] = "";
    Quorix::TokenVerifier verifier(Quorix::JWKSet{JwkOf(*keyA)}, "");
    EXPECT_TRUE(verifier.Verify(SignJwt(kHeader, claims, *keyA)));
    EXPECT_FALSE(verifier.Verify(SignJwt(kHeader, Claims(), *keyA)));
}

TEST_F(TokenVerifierTest, BearerTokenExpiry) {
    std::string withExp = SignJwt(kHeader, {{"exp", 1700000000}}, *keyA);
    Quorix::BearerToken token(withExp);
    EXPECT_EQ(token.ToString(), withExp);
    EXPECT_TRUE(token.HasExpirationTime());
    EXPECT_EQ(token.GetExpirationTime(), std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

    Quorix::BearerToken noExp(SignJwt(kHeader, {{"iss", "brimel"}}, *keyA));
    EXPECT_FALSE(noExp.HasExpirationTime());
    // Callers have to ask HasExpirationTime first, as a missing claim is an exception here and not
    // some default time.
    EXPECT_THROW(noExp.GetExpirationTime(), std::bad_cast);

    // HasExpirationTime reports only that the claim is present, whatever its type. Text, a
    // fraction and null therefore answer true, and the type is judged only when the time is read.
    for (const json& exp : {json("1700000000"), json(1.5), json(nullptr)}) {
        Quorix::BearerToken odd(SignJwt(kHeader, {{"exp", exp}}, *keyA));
        EXPECT_TRUE(odd.HasExpirationTime());
        EXPECT_THROW(odd.GetExpirationTime(), std::bad_cast) << exp.dump();
    }
    // The text is parsed in the constructor, so a BearerToken cannot exist for something that is
    // not a token.
    EXPECT_ANY_THROW(Quorix::BearerToken("abc"));
}

}  // namespace
