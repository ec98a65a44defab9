#include "testing/fakeserver/feeds/feeds.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qp_testing::fakeserver {

namespace base = sablekit::base;

namespace {

std::string pemOf(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

int writeCert(BIO* bio, void* x) { return PEM_write_bio_X509(bio, static_cast<X509*>(x)); }
int writeKey(BIO* bio, void* k) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for a fresh key, signed by issuer_key (itself when null), with these extensions.
base::Result<CertificateAndKey> makeCertificate(const std::string& cn, const std::string& org, X509* issuer,
                                                EVP_PKEY* issuer_key, bool ca, bool code_signing) {
  static std::atomic<long> serial{1};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) {
    EVP_PKEY_free(key);
    X509_free(cert);
    return base::Fail("make certificate: out of memory");
  }
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer != nullptr ? issuer : cert;
  bool ok = ca ? addExt(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE") &&
                     addExt(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign")
               : addExt(cert, ext_issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                     addExt(cert, ext_issuer, NID_key_usage, "critical,digitalSignature") &&
                     addExt(cert, ext_issuer, NID_ext_key_usage, code_signing ? "codeSigning" : "emailProtection");
  ok = ok && X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
  CertificateAndKey out;
  if (ok) out = {pemOf(writeCert, cert), pemOf(writeKey, key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return base::Fail("make certificate: failed");
  return out;
}

}  // namespace

base::Result<CertificateAndKey> MakeRootCertificate(const std::string& organisation) {
  return makeCertificate(organisation + " root", organisation, nullptr, nullptr, true, false);
}

base::Result<CertificateAndKey> IssueSigner(const CertificateAndKey& root, const std::string& organisation,
                                            bool code_signing) {
  BIO* cb = BIO_new_mem_buf(root.cert_pem.data(), static_cast<int>(root.cert_pem.size()));
  X509* issuer = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(root.key_pem.data(), static_cast<int>(root.key_pem.size()));
  EVP_PKEY* issuer_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  base::Result<CertificateAndKey> out = base::Fail("issue signer: unreadable root");
  if (issuer != nullptr && issuer_key != nullptr) {
    out = makeCertificate(organisation + " code signing", organisation, issuer, issuer_key, false, code_signing);
  }
  X509_free(issuer);
  EVP_PKEY_free(issuer_key);
  return out;
}

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  // libzip writes archives to files; a private temporary file is read back and removed.
  char path[] = "/tmp/qp-feed-zip-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  ::close(fd);
  int err = 0;
  zip_t* za = zip_open(path, ZIP_TRUNCATE, &err);
  if (za == nullptr) std::abort();
  for (const auto& e : entries) {
    if (e.directory) {
      zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    if (zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) zip_source_free(src);
  }
  if (zip_close(za) != 0) std::abort();
  std::string out;
  if (FILE* f = std::fopen(path, "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  std::remove(path);
  return out;
}

void FeedRoutes::Publish(const std::string& path, std::string content, bool state_length) {
  std::lock_guard lock(mu_);
  files_[path] = File{std::move(content), state_length};
}

void FeedRoutes::Withdraw(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.erase(path);
}

int FeedRoutes::Gets(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = gets_.find(path);
  return it == gets_.end() ? 0 : it->second;
}

Response FeedRoutes::serve(const std::string& path) {
  std::lock_guard lock(mu_);
  ++gets_[path];
  auto it = files_.find(path);
  if (it == files_.end()) return Response{.status = 404, .body = "not found\n"};
  Response r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  if (it->second.state_length) {
    r.body = it->second.content;
    return r;
  }
  r.stream = [content = it->second.content](StreamWriter& w) {
    for (std::size_t at = 0; at < content.size(); at += 16384) {
      if (!w.Write(std::string_view(content).substr(at, 16384))) return;
    }
  };
  return r;
}

std::shared_ptr<FeedRoutes> InstallFeedRoutes(FakeServer& server, const std::string& prefix) {
  auto routes = std::make_shared<FeedRoutes>();
  server.Route("GET", prefix + "/{name}",
               [routes](const Request& req, const Params&) { return routes->serve(req.path); });
  return routes;
}

}  // namespace qp_testing::fakeserver
