/*
 * Covers the key type, its ordering inside a key set and its conversion to an RSA public key. The
 * order rests on four fields, kty, alg, n and e, and also decides which keys count as duplicates.
 */
#include "agentcore/JWK.h"
#include "agentcore/JWK_RSA.h"

#include "RsaKey.h"

#include <gtest/gtest.h>

namespace {

using Quorix::JWK;

std::shared_ptr<const JWK> Key(std::string kty, std::string alg, std::string n, std::string e) {
    return std::make_shared<const JWK>(JWK::Fields{{"kty", kty}, {"alg", alg}, {"n", n}, {"e", e}});
}

// Five keys go in and four come out, because the two with modulus "b" are equal in the four
// fields. RS512/a before RS256/b shows that alg outranks n.
TEST(Jwk, SetRunsInDescendingOrderOfTheFourFields) {
    Quorix::JWKSet set{Key("EC", "ES256", "x", "AQAB"), Key("RSA", "RS256", "a", "AQAB"),
                       Key("RSA", "RS256", "b", "AQAB"), Key("RSA", "RS256", "b", "AQAB"),
                       Key("RSA", "RS512", "a", "AQAB")};
    std::vector<std::string> order;
    for (const auto& key : set) {
        order.push_back(key->Kty() + "/" + key->Get("alg") + "/" + key->Get("n"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"RSA/RS512/a", "RSA/RS256/b", "RSA/RS256/a", "EC/ES256/x"}));
}

TEST(Jwk, CmpIgnoresOtherFieldsAndEmptyPointers) {
    JWK withKid(JWK::Fields{{"kty", "RSA"}, {"n", "a"}, {"kid", "1"}});
    JWK otherKid(JWK::Fields{{"kty", "RSA"}, {"n", "a"}, {"kid", "2"}});
    JWK::Cmp cmp;
    EXPECT_FALSE(cmp(withKid, otherKid));
    EXPECT_FALSE(cmp(otherKid, withKid));
    // A proper prefix is less, so the longer text comes first.
    EXPECT_TRUE(cmp(*Key("RSA", "", "ab", ""), *Key("RSA", "", "a", "")));
    // A null pointer is less than nothing in either direction, so the comparison neither
    // dereferences it nor orders it.
    EXPECT_FALSE(cmp(nullptr, Key("RSA", "", "a", "")));
    EXPECT_FALSE(cmp(Key("RSA", "", "a", ""), nullptr));
}

TEST(Jwk, ToStringListsFieldsInNameOrderWithoutEscaping) {
    EXPECT_EQ(Key("RSA", "RS256", "n\"x", "AQAB")->ToString(),
              "{\n\"alg\" : \"RS256\"\n\"e\" : \"AQAB\"\n\"kty\" : \"RSA\"\n\"n\" : \"n\"x\"\n}");
    EXPECT_EQ(JWK().ToString(), "{\n}");
}

// A field outside the list, such as "kid", makes a key invalid, while empty or absent fields do
// not.
TEST(Jwk, ValidateAcceptsOnlyTheFieldList) {
    EXPECT_TRUE(JWK().Validate());
    EXPECT_TRUE(Key("", "", "", "")->Validate());
    EXPECT_FALSE(JWK(JWK::Fields{{"kty", "RSA"}, {"kid", "1"}}).Validate());
    EXPECT_TRUE(JWK().IsEmpty());
    EXPECT_EQ(JWK().Get("kty"), "");
}

TEST(JwkRsa, RefusesKeysThatAreNotRsa) {
    // The type is compared exactly: lower case and a trailing blank are refused as well.
    for (const char* kty : {"EC", "rsa", "", "RSA "}) {
        try {
            Quorix::JWK_RSA rsa(Key(kty, "RS256", "AQAB", "AQAB"));
            ADD_FAILURE() << kty;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "JWK is not an RSA key");
        }
    }
}

TEST(JwkRsa, PublicPemIsTheSubjectPublicKeyInfoOfTheKey) {
    auto generated = AgentCoreStandin::RsaKey::Generate(2048);
    Quorix::JWK_RSA rsa(Key("RSA", "RS256", generated->ModulusB64(), generated->ExponentB64()));
    EXPECT_EQ(rsa.Modulus(), generated->ModulusB64());
    EXPECT_EQ(rsa.PublicExp(), "AQAB");
    // The PEM rebuilt from just the modulus and exponent must equal, byte for byte, the one the
    // generated key gives itself.
    EXPECT_EQ(rsa.ToPublicPEM(), generated->PublicPem());
    EXPECT_NE(rsa.GetRSAPtr(), nullptr);
}

}  // namespace
