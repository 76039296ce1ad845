// System information on Linux, version comparison, and certificates from PEM
// bundles.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/utsname.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/StringConversion.h"
#include "home/Ssl.h"
#include "home/SystemInfo.h"
#include "home/SystemRoot.h"
#include "support/HttpsCollector.h"
#include "support/TemporaryFolder.h"
#include "support/Utf.h"

namespace {

using UninstallerTest::TemporaryFolder;
using UninstallerTest::TestCertificateAuthority;
using UninstallerTest::Utf8;

// A system reporting a fixed version.
class FixedVersion : public Home::SystemInfoImpl {
 public:
  FixedVersion(int major, int minor, int patch) : major_(major), minor_(minor), patch_(patch) {}
  bool GetOSVersion(int& major, int& minor, int& patch) override {
    major = major_;
    minor = minor_;
    patch = patch_;
    return true;
  }
  // Both overloads are replaced together, so code asking for two numbers and code asking for three
  // see the same version.
  bool GetOSVersion(int& major, int& minor) override {
    major = major_;
    minor = minor_;
    return true;
  }
  using Home::SystemInfoImpl::GetOSVersion;

 private:
  int major_, minor_, patch_;
};

// Redirects the system files to a temporary folder, so that tests can supply their own etc and sys
// trees. The redirection lives outside the fixture, so TearDown has to undo it or later tests
// would look in a deleted folder.
class SystemRootFolder : public ::testing::Test {
 protected:
  void SetUp() override { Home::SetSystemRootForTest(folder_.Path()); }
  void TearDown() override { Home::SetSystemRootForTest(""); }
  void Put(const std::string& name, const std::string& text) {
    // Names such as "etc/os-release" contain folders, which must exist before the file can be
    // written.
    std::filesystem::create_directories(std::filesystem::path(folder_.File(name)).parent_path());
    folder_.Write(name, text);
  }
  TemporaryFolder folder_;
};

TEST(SystemInfoTest, KernelReleaseGivesTheVersionNumbers) {
  struct Case {
    const char* release;
    int major, minor, patch;
  };
  for (const Case& c :
       {Case{"6.1.0-18-amd64", 6, 1, 0}, Case{"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153}, Case{"6.8", 6, 8, 0},
        Case{"", 0, 0, 0}, Case{"x.1", 0, 0, 0}, Case{"99999999999.2.3", 2147483647, 2, 3}}) {
    // Starting from -1 shows that the parser writes all three values, including those that come
    // out as 0.
    int major = -1, minor = -1, patch = -1;
    Home::Detail::ParseKernelRelease(c.release, major, minor, patch);
    EXPECT_EQ(major, c.major) << c.release;
    EXPECT_EQ(minor, c.minor) << c.release;
    EXPECT_EQ(patch, c.patch) << c.release;
  }
}

TEST(SystemInfoTest, TheRunningKernelIsReported) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  int major = 0, minor = 0, patch = 0;
  // The expected numbers come from the same parser, so this test checks that SystemInfoImpl passes
  // on the running kernel's release, not the parsing itself.
  Home::Detail::ParseKernelRelease(names.release, major, minor, patch);
  Home::SystemInfoImpl info;
  int gotMajor = -1, gotMinor = -1, gotPatch = -1;
  EXPECT_TRUE(info.GetOSVersion(gotMajor, gotMinor, gotPatch));
  EXPECT_EQ(std::tie(gotMajor, gotMinor, gotPatch), std::tie(major, minor, patch));
  EXPECT_EQ(Utf8(info.GetOSVersion()), std::to_string(major) + "." + std::to_string(minor));
  EXPECT_EQ(info.GetOsTypeEnum(), 3);
  EXPECT_EQ(Utf8(info.GetOSType()), "Linux");
  EXPECT_FALSE(info.IsOSShowsHiddenFiles());
  EXPECT_FALSE(info.IsServerOS());
  EXPECT_EQ(info.GetChassisType(), 0);
  // Processor and memory information are null pointers here, so callers must test them before use.
  EXPECT_EQ(info.GetProcessorInfo(), nullptr);
  EXPECT_EQ(info.GetMemoryInfo(), nullptr);
}

TEST_F(SystemRootFolder, FriendlyNameAndModelComeFromTheSystemFiles) {
  // PRETTY_NAME is used rather than NAME, and its quotes are removed. In the two single-line files
  // below, the line break at the end is dropped.
  Put("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  Put("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  Put("sys/class/dmi/id/product_family", "ThinkPad X1 Carbon\n");
  Home::SystemInfoImpl info;
  EXPECT_EQ(Utf8(info.GetOSVersionFriendlyName()), "Debian GNU/Linux 12 (bookworm)");
  // The type is read from product_name and the model from product_family, so the two files must
  // not be swapped.
  EXPECT_EQ(Utf8(info.GetHardwareType()), "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(Utf8(info.GetHardwareModel()), "ThinkPad X1 Carbon");
}

TEST_F(SystemRootFolder, MissingSystemFilesGiveEmptyTexts) {
  // Only this one file exists, which shows that each text is read independently: a missing file
  // empties its own text and leaves the others alone.
  Put("sys/class/dmi/id/product_name", "Model 1\n");
  Home::SystemInfoImpl info;
  EXPECT_EQ(Utf8(info.GetOSVersionFriendlyName()), "");
  EXPECT_EQ(Utf8(info.GetHardwareModel()), "") << "no product_family";
  EXPECT_EQ(Utf8(info.GetHardwareType()), "Model 1") << "the identifier stays";
}

// The expectations match a packing of major times 2^24, plus minor times 2^16, plus patch. So
// 11.0.0 is 184549376, and 10.255.65535 is 184549375, just one below it. A patch of 65536 likewise
// carries into the minor, making 10.0.65536 equal to 10.1.0.
TEST(SystemInfoTest, VersionComparisonPacksTheNumbersUnmasked) {
  struct Case {
    int major, minor, patch;
    int askMajor, askMinor, askPatch;
    bool expected;
  };
  for (const Case& c :
       {Case{10, 14, 6, 10, 14, 0, true}, Case{10, 13, 6, 10, 14, 0, false}, Case{11, 0, 1, 10, 14, 0, true},
        Case{10, 14, 0, 10, 14, 0, true},
        // A minor of 256 spills into the major: 10.256.0 packs as 11.0.0.
        Case{10, 256, 0, 11, 0, 0, true}, Case{10, 255, 65535, 11, 0, 0, false}, Case{10, 0, 65536, 10, 1, 0, true}}) {
    FixedVersion info(c.major, c.minor, c.patch);
    EXPECT_EQ(info.IsOSVersionEqualOrGreater(c.askMajor, c.askMinor, c.askPatch), c.expected)
        << c.major << "." << c.minor << "." << c.patch << " against " << c.askMajor << "." << c.askMinor << "."
        << c.askPatch;
  }
}

TEST(SystemInfoTest, VersionTextIsMajorAndMinor) {
  // The patch number 7 is left out of the text, and the negative major below is printed as it is,
  // not rejected.
  FixedVersion info(10, 15, 7);
  EXPECT_EQ(Utf8(Home::GetOSVersionString(info)), "10.15");
  FixedVersion negative(-1, 2, 0);
  EXPECT_EQ(Utf8(Home::GetOSVersionString(negative)), "-1.2");
}

TEST(SystemInfoTest, TheSeamReplacesTheSystem) {
  Home::SetSystemInfoForTest([] { return std::make_shared<FixedVersion>(6, 1, 0); });
  // The text comes from the inherited GetOSVersion without arguments, which gets its numbers
  // through the overridden virtual methods.
  EXPECT_EQ(Utf8(Home::GetSystemInfo()->GetOSVersion()), "6.1");
  EXPECT_NE(Home::GetSystemInfo(), Home::GetSystemInfo()) << "a new object per call";
  // An empty function removes the replacement, so later tests no longer get the fixed version.
  Home::SetSystemInfoForTest({});
  EXPECT_NE(dynamic_cast<Home::SystemInfoImpl*>(Home::GetSystemInfo().get()), nullptr);
}

// Bundles of two certificates, a garbage block and a duplicate.
class CertificateBundles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two bad blocks fail at different stages: this one is no certificate, while the next has
    // a body of characters outside the Base64 alphabet.
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    const std::string notBase64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    // The bad blocks stand between good ones, so a reader that stopped at the first failure would
    // count 1 and not 3.
    bundle_ = folder_.Write("bundle.pem",
                            "comment line\n" + first_.CaPem() + garbage + second_.CaPem() + notBase64 + first_.CaPem());
  }
  // The bundle paths outlast the test, so they are set back here; otherwise they would go on
  // naming files in the deleted folder.
  void TearDown() override { Home::Ssl::SetCertificateBundlesForTest("", "/etc/ssl/certs/ca-certificates.crt"); }

  TemporaryFolder folder_;
  TestCertificateAuthority first_;
  TestCertificateAuthority second_;
  std::string bundle_;
};

TEST_F(CertificateBundles, DecodedCertificatesAreCountedGarbageIsNot) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  EXPECT_EQ(Home::Ssl::AddCertificatesFromKeychain(store.get(), bundle_.c_str()), 3u)
      << "two certificates and the duplicate";
  // The list still belongs to the store and must not be freed here. OpenSSL accepts a certificate
  // it already holds without storing it again, which is why 3 were counted but 2 are present.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  EXPECT_EQ(sk_X509_OBJECT_num(objects), 2) << "the store holds each certificate once";
  // A bundle that cannot be read counts as 0 certificates and is not an error.
  EXPECT_EQ(Home::Ssl::AddCertificatesFromKeychain(store.get(), folder_.File("missing.pem").c_str()), 0u);
  EXPECT_EQ(Home::Ssl::AddCertificatesFromKeychain(store.get(), ""), 0u);
  EXPECT_TRUE(Home::Ssl::IsOsModernToHaveCertificates());
}

TEST_F(CertificateBundles, AMissingBundleAddsNothingAndTheOtherIsStillRead) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The missing file is tried first in one position and then in the other, so neither bundle's
  // failure may keep the other from being read.
  Home::Ssl::SetCertificateBundlesForTest(folder_.File("missing.pem"), bundle_);
  EXPECT_EQ(Home::Ssl::AddSystemCertificates(context.get()), 3u);
  Home::Ssl::SetCertificateBundlesForTest(bundle_, folder_.File("missing.pem"));
  // The context already holds these certificates from the call before, yet the result is 3 again:
  // it counts what was decoded and accepted, not what is new.
  EXPECT_EQ(Home::Ssl::AddSystemCertificates(context.get()), 3u);
  Home::Ssl::SetCertificateBundlesForTest(bundle_, bundle_);
  // Each reading of the bundle contributes 3, the duplicate included, so naming it twice gives 3 +
  // 3.
  EXPECT_EQ(Home::Ssl::AddSystemCertificates(context.get()), 6u) << "a certificate in both bundles counts twice";
}

}  // namespace
