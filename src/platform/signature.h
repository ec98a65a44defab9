// Code signatures: a CMS SignedData over a file's content, carried inside the signed file itself
// (after the content, followed by a short trailer), and the check that a file is validly signed by
// a given organisation under the maker's root certificate.
//
// Layout of a signed file: content | DER SignedData (detached, over the content) | "QPSIG001" |
// length of the DER as 8 bytes little-endian.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// The most of a signed file that is checked; larger files are refused unread.
inline constexpr std::uint64_t kMaxSignedFile = std::uint64_t{1} << 30;

// Succeeds when `file` carries a valid signature over its content whose signer's certificate chains
// to one of the certificates in `trusted_pem` (PEM, one or more), allows code signing, and has a
// subject with exactly the entries of `subject` ("O=Orvantel", or several as "CN=x, O=y"), each
// compared whole: "O=Orvantel" does not accept "O=Orvantel Ltd". Any failure is the error
// "<file name> is not signed by <subject>", wrapping the reason.
sablekit::base::Result<void> VerifySigned(const std::filesystem::path& file, std::string_view subject,
                                          std::string_view trusted_pem);

// `content` signed with the certificate and private key (PEM) as a signed file's bytes: what the
// maker's publishing step does to a program or package before it goes on the feed.
sablekit::base::Result<std::string> SignContent(std::string_view content, std::string_view cert_pem,
                                                std::string_view key_pem);

}  // namespace quillpost::platform
