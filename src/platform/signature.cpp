/*
 * Checks and produces files that carry their own detached CMS signature. SignContent appends the
 * DER SignedData, the magic and an 8-byte little-endian length to the content, and verify reads
 * that trailer back from the end of a memory-mapped file. Verification runs in a fixed order:
 * parse the expected subject, build the trust store, map the file, split content from signature,
 * let CMS_verify check digest and chain, then require a single code-signing signer whose subject
 * matches. VerifySigned wraps every failure in one message and empties the OpenSSL error queue
 * afterwards.
 */
#include "src/platform/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quillpost::platform {

namespace base = sablekit::base;

namespace {

// Eight bytes, so with the 8-byte length it fills the 16-byte kTrailer; verify compares only the
// first kMagic.size() bytes of the trailer with it.
constexpr std::string_view kMagic = "QPSIG001";
constexpr std::size_t kTrailer = 16;  // magic + 8-byte length

// Binds an OpenSSL free function into a deleter type, so each handle below releases its object on
// every early return.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// Frees the stack only, not the certificates in it, which CMS_get0_signers leaves owned by the CMS
// structure.
void freeX509Stack(STACK_OF(X509) * s) { sk_X509_free(s); }
using SignersPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeX509Stack>>;

// The newest OpenSSL error as text (the queue is cleared), so the reason reaches the log.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // With an empty queue only the caller's label is returned; otherwise ERR_error_string_n cuts the
  // text to fit buf, terminator included.
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// A read-only mapping of a whole file, unmapped when dropped.
class Mapping {
 public:
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  static base::Result<std::unique_ptr<Mapping>> Open(const std::filesystem::path& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer; the S_ISREG check below then
    // refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(err, "stat", path.string()));
    }
    // Allocated before the checks; the unique_ptr frees it on each early return, and with data_
    // still null the destructor does not unmap.
    auto m = std::unique_ptr<Mapping>(new Mapping());
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return base::Fail(path.string() + " is not a regular file");
    }
    // kMaxSignedFile is 1 GiB (1 << 30), so a refused larger file is never mapped, and accepted
    // sizes also fit the int casts given to BIO_new_mem_buf.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSignedFile) {
      ::close(fd);
      return base::Fail(path.string() + " is too large to check");
    }
    m->size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a zero length, so an empty file keeps data_ null and View yields an empty
    // string_view.
    if (m->size_ > 0) {
      void* p = ::mmap(nullptr, m->size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        return base::Fail(base::Error::FromErrno(err, "mmap", path.string()));
      }
      m->data_ = p;
    }
    ::close(fd);
    return m;
  }
  std::string_view View() const { return {static_cast<const char*>(data_), data_ ? size_ : 0}; }

 private:
  Mapping() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Splits "CN=x, O=y" into its entries; only the names below are known.
base::Result<std::vector<std::pair<int, std::string>>> parseSubject(std::string_view subject) {
  // Only these six short names are known; any other name, lowercase "cn" included, fails instead
  // of being skipped.
  static const std::pair<std::string_view, int> kNames[] = {
      {"CN", NID_commonName}, {"O", NID_organizationName}, {"OU", NID_organizationalUnitName},
      {"C", NID_countryName}, {"L", NID_localityName},     {"ST", NID_stateOrProvinceName},
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  std::vector<std::pair<int, std::string>> out;
  // For " CN = x , O=y" the first pass takes " CN = x " up to the comma, trims it and splits it
  // into "CN" and "x"; the rest " O=y" gives O and "y". A trailing comma leaves nothing and ends
  // the loop, but an empty part between two commas has no '=' and fails.
  while (!subject.empty()) {
    auto comma = subject.find(',');
    std::string_view part = trim(subject.substr(0, comma));
    subject = comma == std::string_view::npos ? std::string_view{} : subject.substr(comma + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return base::Fail("malformed expected subject");
    std::string_view name = trim(part.substr(0, eq));
    // Only the first '=' splits, so "O=a=b" expects the value "a=b".
    std::string_view value = trim(part.substr(eq + 1));
    int nid = NID_undef;
    for (const auto& [n, id] : kNames) {
      if (n == name) nid = id;
    }
    if (nid == NID_undef || value.empty()) return base::Fail("malformed expected subject");
    out.emplace_back(nid, std::string(value));
  }
  // Reached only for an empty subject: any other text makes a part that either parses or fails
  // above.
  if (out.empty()) return base::Fail("empty expected subject");
  return out;
}

// The certificate's subject holds exactly one entry of each expected name, equal to its value.
base::Result<void> matchSubject(X509* cert, const std::vector<std::pair<int, std::string>>& want) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Only the named entries are checked; other entries in the certificate, such as its CN when just
  // O is wanted, are not looked at.
  for (const auto& [nid, value] : want) {
    int first = X509_NAME_get_index_by_NID(name, nid, -1);
    if (first < 0) return base::Fail(std::string("signer has no ") + OBJ_nid2sn(nid));
    // Searching again after index first finds a second entry of the same name, so a repeated name
    // is refused instead of matched on either copy.
    if (X509_NAME_get_index_by_NID(name, nid, first) >= 0) {
      return base::Fail(std::string("signer has several ") + OBJ_nid2sn(nid));
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, first));
    unsigned char* utf8 = nullptr;
    // Converts whatever string type the entry is stored in, so PrintableString and BMPString
    // entries compare as UTF-8; utf8 is freed right after the copy.
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return base::Fail("signer's subject is unreadable");
    std::string got(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    // Byte-for-byte comparison with no trimming or case folding, so "Orvantel Ltd" and "XOrvantel"
    // both fail against "Orvantel".
    if (got != value) return base::Fail(std::string("signer's ") + OBJ_nid2sn(nid) + " is \"" + got + "\"");
  }
  return {};
}

base::Result<StorePtr> trustStore(std::string_view pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return base::Fail(opensslError("trust store"));
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int added = 0;
  while (true) {
    // Reads until PEM_read_bio_X509 returns null, so text holding no readable certificate, such as
    // a garbled block, ends with added still 0.
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return base::Fail(opensslError("trust store"));
    ++added;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) return base::Fail("no trusted certificate");
  // Code-signing certificates are not e-mail certificates: the purpose is checked below instead.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

base::Result<void> verify(const std::filesystem::path& file, std::string_view subject, std::string_view trusted_pem) {
  auto want = parseSubject(subject);
  if (!want) return base::Fail(want.error());
  auto store = trustStore(trusted_pem);
  if (!store) return base::Fail(store.error());
  auto mapping = Mapping::Open(file);
  if (!mapping) return base::Fail(mapping.error());
  std::string_view all = (*mapping)->View();
  // The last 16 bytes are the trailer: magic at size-16, length at size-8.
  if (all.size() < kTrailer || all.substr(all.size() - kTrailer, kMagic.size()) != kMagic) {
    return base::Fail("no signature");
  }
  std::uint64_t len = 0;
  // Little-endian, byte size-8 lowest: a trailer ending in 3A 02 00 00 00 00 00 00 gives len
  // 0x023A = 570.
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(all[all.size() - 8 + i]);
  // Checked before subtracting, so content_size cannot wrap; a 600-byte file with len 570 leaves
  // 600-16-570 = 14 content bytes, and empty content is allowed.
  if (len == 0 || len > all.size() - kTrailer) return base::Fail("malformed signature");
  std::size_t content_size = all.size() - kTrailer - static_cast<std::size_t>(len);
  std::string_view der = all.substr(content_size, static_cast<std::size_t>(len));
  std::string_view content = all.substr(0, content_size);

  BioPtr der_bio(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  CmsPtr cms(d2i_CMS_bio(der_bio.get(), nullptr));
  if (!cms) return base::Fail(opensslError("malformed signature"));
  // Only detached SignedData is accepted, so what is verified is always the bytes before the DER,
  // never content embedded in the signature.
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get())) {
    return base::Fail("malformed signature");
  }
  BioPtr content_bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_verify checks the digest of content_bio, the signature and the signer's chain to the
  // store; CMS_BINARY stops any newline translation of the content. With no extra certificates
  // given, the signer must come from inside the SignedData.
  if (CMS_verify(cms.get(), nullptr, store->get(), content_bio.get(), nullptr, CMS_BINARY) != 1) {
    return base::Fail(opensslError("invalid signature"));
  }
  // Asked only after CMS_verify, when the signer is known to chain to the store; two signers are
  // refused even if both verified.
  SignersPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return base::Fail("not exactly one signer");
  X509* signer = sk_X509_value(signers.get(), 0);
  // Without an extended key usage extension X509_get_extended_key_usage reports every usage, so a
  // certificate lacking the extension is refused through EXFLAG_XKUSAGE first.
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
    return base::Fail("signer's certificate is not for code signing");
  }
  return matchSubject(signer, *want);
}

}  // namespace

base::Result<void> VerifySigned(const std::filesystem::path& file, std::string_view subject,
                                std::string_view trusted_pem) {
  auto ok = verify(file, subject, trusted_pem);
  // Cleared whatever the outcome, so no entry from these calls is left on this thread's queue for
  // later OpenSSL users.
  ERR_clear_error();
  if (ok) return {};
  return base::Fail(
      base::Error::WrapAs(file.filename().string() + " is not signed by " + std::string(subject), ok.error()));
}

base::Result<std::string> SignContent(std::string_view content, std::string_view cert_pem, std::string_view key_pem) {
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // An unreadable certificate and an unreadable key give the same error.
  if (!cert || !key) return base::Fail(opensslError("sign: unreadable certificate or key"));
  BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_DETACHED keeps the content out of the DER, as verify demands; without CMS_NOCERTS the
  // signer's certificate is embedded, which verify needs since it supplies none.
  CmsPtr cms(CMS_sign(cert.get(), key.get(), nullptr, in.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) return base::Fail(opensslError("sign"));
  unsigned char* der = nullptr;
  int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) return base::Fail(opensslError("sign"));
  // Content first, then DER, magic and length, the layout verify reads from the end.
  std::string out(content);
  out.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  out.append(kMagic);
  auto n = static_cast<std::uint64_t>(len);
  // Lowest byte first: 570 becomes 3A 02 00 00 00 00 00 00, the order verify reads back.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  ERR_clear_error();
  return out;
}

}  // namespace quillpost::platform
