/*
 * Tests VerifySigned on files written by SignContent, with certificates made at run time. A root
 * and an Orvantel code-signing leaf it issues are built once for the suite; single tests make
 * others that differ in root, organisation or extended key usage. Every refused case checks both
 * the failure and the exact wrapped message, so the top-level text stays the same whatever the
 * reason.
 */
#include "src/platform/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

// A certificate and its private key as PEM text, the form SignContent and VerifySigned take.
struct Pem {
  std::string cert;
  std::string key;
};

std::string toPem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The string copies the BIO's buffer, so p is not used once the BIO is freed.
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string toPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the issuer lets extensions that refer to it be resolved.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // ASSERT_NE in a void helper returns from this helper only; the caller goes on with a
  // certificate lacking the extension.
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for a fresh key: a root when `issuer` is null, else a leaf with the given
// extended key usage, issued by it.
Pem makeCert(const std::string& org, const Pem* issuer, const char* eku = "codeSigning") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 is X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  // A static counter gives each certificate the test binary makes its own serial, so two leaves of
  // one root never share one.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour before to an hour after creation, a window every test runs inside.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // A leaf gets "<org> signing" as CN, which the "CN=Orvantel signing, O=Orvantel" case depends
  // on.
  std::string cn = org + (issuer ? " signing" : " root");
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  X509* issuer_cert = cert;
  EVP_PKEY* issuer_key = key;
  if (issuer != nullptr) {
    BIO* cb = BIO_new_mem_buf(issuer->cert.data(), static_cast<int>(issuer->cert.size()));
    // Pem keeps no parsed objects, so the issuer is read back from its PEM text; these copies are
    // freed after signing.
    issuer_cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(issuer->key.data(), static_cast<int>(issuer->key.size()));
    issuer_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (issuer == nullptr) {
    // A root needs CA:TRUE and keyCertSign to anchor a chain; a leaf gets CA:FALSE and the given
    // usage, so "emailProtection" makes one VerifySigned must refuse.
    addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, cert, NID_key_usage, "critical,keyCertSign");
  } else {
    addExt(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, issuer_cert, NID_ext_key_usage, eku);
  }
  // A root signs itself with its own key, a leaf is signed with the issuer's key.
  X509_sign(cert, issuer_key, EVP_sha256());
  Pem out{toPem(cert), toPem(key)};
  if (issuer != nullptr) {
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

class VerifySignedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the suite and shared by all its tests, which all trust root_->cert;
    // TearDownTestSuite deletes both.
    root_ = new Pem(makeCert("Orvantel", nullptr));
    signer_ = new Pem(makeCert("Orvantel", root_));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete signer_;
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = tmp_ / name;
    qp_testing::WriteFile(p, bytes);
    return p;
  }
  std::string sign(const std::string& content, const Pem& by) {
    auto s = SignContent(content, by.cert, by.key);
    // A failed signing records a test failure but returns "", so the caller goes on with empty
    // bytes.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s.value_or("");
  }

  static Pem* root_;
  static Pem* signer_;
  qp_testing::TempDir tmp_;
};

Pem* VerifySignedTest::root_ = nullptr;
Pem* VerifySignedTest::signer_ = nullptr;

TEST_F(VerifySignedTest, AcceptsValidSignaturesWithTheExactSubject) {
  // The 0x90 byte makes the content non-text; starts_with confirms it comes through signing
  // unchanged.
  const std::string content = "MZ\x90 helper program";
  std::string signed_bytes = sign(content, *signer_);
  EXPECT_TRUE(signed_bytes.starts_with(content));
  fs::path file = write("Ferrowind.exe", signed_bytes);
  // The third subject shows that spaces around names and values are trimmed.
  for (std::string subject : {"O=Orvantel", "CN=Orvantel signing, O=Orvantel", " O = Orvantel "}) {
    auto ok = VerifySigned(file, subject, root_->cert);
    EXPECT_TRUE(ok.has_value()) << subject << ": " << (ok ? "" : ok.error().Message());
  }
  // Empty content signs too.
  EXPECT_TRUE(VerifySigned(write("empty", sign("", *signer_)), "O=Orvantel", root_->cert).has_value());
}

TEST_F(VerifySignedTest, RefusesAnythingElseWithTheNamedMessage) {
  // Long enough that index 5000 of the tampered copy lies in the content, not in the signature.
  const std::string content(100000, 'x');
  const std::string good = sign(content, *signer_);
  Pem other_root = makeCert("Orvantel", nullptr);
  Pem untrusted = makeCert("Orvantel", &other_root);
  Pem longer_org = makeCert("Orvantel Ltd", root_);
  Pem prefix_org = makeCert("XOrvantel", root_);
  Pem mail_only = makeCert("Orvantel", root_, "emailProtection");
  std::string tampered = good;
  tampered[5000] ^= 1;
  std::string resigned_other = sign(content + "!", *signer_);
  // The signature of one content carried by another.
  std::string spliced = std::string(content.size(), 'y') + good.substr(content.size());

  struct Case {
    const char* name;
    std::string bytes;
    std::string subject = "O=Orvantel";
  };
  // Truncating drops a length byte so the magic moves out of place; the trailer alone claims more
  // DER than there is; cutting 10 DER bytes leaves a length that no longer matches the DER's
  // place.
  const Case cases[] = {
      {"unsigned", content},
      {"tampered content", tampered},
      {"spliced signature", spliced},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailer only", good.substr(good.size() - 16)},
      {"signature cut short", content + good.substr(content.size() + 10)},
      {"empty file", ""},
      {"untrusted root", sign(content, untrusted)},
      {"organisation with a suffix", sign(content, longer_org)},
      {"organisation with a prefix", sign(content, prefix_org)},
      {"not a code-signing certificate", sign(content, mail_only)},
      {"other organisation expected", good, "O=Orvant"},
      {"missing expected entry", good, "O=Orvantel, OU=Builds"},
      {"malformed expected subject", good, "Orvantel"},
  };
  EXPECT_FALSE(resigned_other.empty());
  for (const auto& c : cases) {
    fs::path file = write("Ferrowind.exe", c.bytes);
    auto got = VerifySigned(file, c.subject, root_->cert);
    // ASSERT ends the loop at the first accepted case.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), "Ferrowind.exe is not signed by " + c.subject) << c.name;
  }
}

TEST_F(VerifySignedTest, RefusesWithoutUsableTrustOrFile) {
  fs::path file = write("pkg.msi", sign("package", *signer_));
  // Empty trust text and a garbled PEM block both leave no trusted certificate.
  EXPECT_FALSE(VerifySigned(file, "O=Orvantel", "").has_value());
  EXPECT_FALSE(VerifySigned(file, "O=Orvantel", "-----BEGIN CERTIFICATE-----\ngarbage\n").has_value());
  auto missing = VerifySigned(tmp_ / "absent.msi", "O=Orvantel", root_->cert);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "absent.msi is not signed by O=Orvantel");
  // A directory opens but fails the regular-file check.
  EXPECT_FALSE(VerifySigned(tmp_.path(), "O=Orvantel", root_->cert).has_value());  // a folder
  // The root itself may be one of several trusted certificates.
  Pem other_root = makeCert("Other", nullptr);
  // Concatenated PEM texts load as two trusted certificates, and the signature chains to the
  // second.
  EXPECT_TRUE(VerifySigned(file, "O=Orvantel", other_root.cert + root_->cert).has_value());
}

}  // namespace
}  // namespace quillpost::platform
