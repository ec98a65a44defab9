// Direct page upload: the server hands out a cloud-storage address ("files"), the bytes are PUT
// there, and a second "files" call registers the stored file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/session/session.h"
#include "src/agent/types.h"

namespace quillpost::agent {

inline constexpr base::Duration kStorageTimeout = std::chrono::seconds(600);
inline constexpr base::Duration kRegisterTimeout = std::chrono::seconds(120);
// The most of a storage answer's body that is read.
inline constexpr std::size_t kStorageAnswerLimit = 4096;

// What one file upload sends besides its bytes.
struct UploadMeta {
  std::string Name;
  std::string ContentType;
  std::int64_t Document = 0;  // 0: not attached to a document
  std::string Scanner;
  std::optional<std::vector<std::string>> Barcodes;  // sent (even empty) only when given
  std::string BarcodeMiss;
};

// Marks an error that another try cannot mend; WithRetry returns it at once.
struct Final : base::ErrorDetail {
  static base::Error Make(const base::Error& cause);
};

// Runs op up to `tries` times; after failed try n (from 0) that is not the last it waits
// 100 ms + 200 ms × n on `clock`. Returns the last error, the context's error when it ended
// during a pause, and a Final error at once.
base::Result<void> WithRetry(const base::Context& ctx, base::Clock& clock, int tries,
                             const std::function<base::Result<void>()>& op);

// PUTs data to a storage address handed out by the server. The address must be https (http only
// for localhost, 127.0.0.1 and ::1), with a host and no user-info; redirects are never followed.
base::Result<void> PutStorage(const base::Context& ctx, base::Clock& clock, std::string_view url,
                              std::string_view contentType, std::string_view data);

// One file's upload, step by step, so that a retry repeats only the step that failed and a file
// stored once is never registered twice.
class FileUpload {
 public:
  FileUpload(sablekit::session::Session session, UploadMeta meta, std::string_view data, base::Clock& clock)
      : session_(std::move(session)), meta_(std::move(meta)), data_(data), clock_(clock) {}

  // Runs the steps not done yet. A registration whose outcome is unknown (the request may have
  // reached the server) is Final: trying it again could register the file twice.
  base::Result<File> Run(const base::Context& ctx);

 private:
  enum class Step { kAddress, kStore, kRegister };

  sablekit::session::Session session_;
  UploadMeta meta_;
  std::string_view data_;
  base::Clock& clock_;
  Step step_ = Step::kAddress;
  std::string url_, path_;  // the storage address and path of the first step
};

// The three steps once, without retries.
base::Result<File> UploadFile(const base::Context& ctx, const sablekit::session::Session& session,
                              const UploadMeta& meta, std::string_view data, base::Clock& clock = base::RealClock());

}  // namespace quillpost::agent
