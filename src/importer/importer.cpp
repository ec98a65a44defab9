#include "src/importer/importer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>

#include "sablekit/base/files.h"
#include "sablekit/base/random.h"
#include "sablekit/uploads/queued_jobs.h"
#include "src/vtm/client.h"

namespace quillpost::importer {

namespace fs = std::filesystem;

namespace {

constexpr int kSaveAttempts = 100;
constexpr auto kSaveRetryPause = std::chrono::milliseconds(10);
// A job record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxRecordFile = 1 << 20;

const std::vector<std::string_view> kImportable = {".pdf", ".png", ".jpg", ".jpeg", ".tif", ".tiff"};

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

fs::path stored(const fs::path& dir, std::string_view id) { return dir / (std::string(id) + ".json"); }

// The header's columns by trimmed name; a name that occurs twice counts in its later column.
struct Columns {
  std::map<std::string, std::size_t, std::less<>> index;

  explicit Columns(const Record& header) {
    for (std::size_t i = 0; i < header.size(); ++i) index[std::string(trim(header[i]))] = i;
  }
  std::optional<std::size_t> find(std::string_view name) const {
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    return it->second;
  }
  // The trimmed cell of the column in row, when the column exists and the row reaches it.
  std::optional<std::string> cell(const Record& row, std::optional<std::size_t> column) const {
    if (!column || *column >= row.size()) return std::nullopt;
    return std::string(trim(row[*column]));
  }
};

// What one job run knows while it imports rows.
struct RowContext {
  const base::Context& ctx;
  vtm::Client& client;
  const Enqueuer& enqueue;
  const std::map<std::string, const vtm::DocType*>& types;
  const Columns& columns;
  std::optional<std::size_t> pathColumn, typeColumn, titleColumn, overwriteColumn;
  fs::path csvDir;
  // Saves the job with the row marked as being queued into the document, before the queue's
  // commit.
  std::function<base::Result<void>(std::int64_t document)> queuing;
  // The row's record from before a crash, if it was being queued then, and the queues' root.
  std::optional<Queuing> interrupted;
  fs::path uploadRoot;
  // What the queue is told the row's file comes from: this job's row, so that after a crash its
  // own job is told apart from any other of the same file.
  std::string source;
};

// No file name holds a control character: the file system would stop at a NUL while the type
// check read on, and the other ones only ever come from a damaged or hostile list.
bool plausiblePath(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string enqueueRow(const RowContext& rc, std::int64_t documentID, const fs::path& file) {
  if (auto r = rc.queuing(documentID); !r) return "Failed to upload file: " + r.error().Message();
  // The CSV's files belong to the user: the queue keeps a copy and never deletes the source.
  uploads::Request request{.Document = documentID,
                           .Path = file.string(),
                           .Replace = false,
                           .DoNotDelete = true,
                           .Meta = {{std::string(uploads::kSourceMeta), rc.source}}};
  if (auto r = rc.enqueue(rc.ctx, request); !r) return "Failed to upload file: " + r.error().Message();
  return "";
}

// Imports one row: "" on success, else the reason it failed.
std::string importRow(const RowContext& rc, const Record& row) {
  std::string path = rc.columns.cell(row, rc.pathColumn).value_or("");
  if (path.empty() || !plausiblePath(path)) return "File not found";
  fs::path file(path);
  if (file.is_relative()) file = rc.csvDir / file;
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return "File not found";

  auto type = rc.types.find(rc.columns.cell(row, rc.typeColumn).value_or(""));
  if (type == rc.types.end()) return "DocType not found";
  const vtm::DocType& docType = *type->second;

  auto ext = lower(file.extension().string());
  if (std::find(kImportable.begin(), kImportable.end(), ext) == kImportable.end()) return "File type not supported";

  std::string title = rc.columns.cell(row, rc.titleColumn).value_or("");
  if (title.empty()) title = file.filename().string();

  // In the type's field order, so a new document lists its values as the type does.
  std::vector<vtm::Value> values;
  std::map<std::string, std::string> byField;
  for (const auto& field : docType.Fields) {
    auto value = rc.columns.cell(row, rc.columns.find(field.ID));
    if (!value || byField.contains(field.ID)) continue;
    byField[field.ID] = *value;
    values.push_back({field.ID, *value});
  }

  // A crash while the file was being queued: the queue's commit decides whether it was.
  if (rc.interrupted) {
    if (!rc.uploadRoot.empty() && sablekit::uploads::QueuedJobs::Read(rc.uploadRoot).HoldsSource(rc.source)) {
      return "";
    }
    return enqueueRow(rc, rc.interrupted->Document, file);
  }

  std::optional<vtm::Document> existing;
  if (lower(rc.columns.cell(row, rc.overwriteColumn).value_or("")) != "no") {
    auto found = rc.client.FindDocument(rc.ctx, title);
    if (!found) return "Failed to search document";
    existing = std::move(*found);
  }

  std::int64_t documentID = 0;
  bool upload = true;
  if (existing) {
    existing->Name = title;
    existing->SetValues(byField);
    if (auto r = rc.client.PatchDocument(rc.ctx, existing->ID, *existing); !r) {
      return "Failed to update document: " + r.error().Message();
    }
    auto pages = rc.client.PageCount(rc.ctx, existing->ID);
    if (!pages) return "Failed to get document pages: " + pages.error().Message();
    documentID = existing->ID;
    upload = *pages == 0;
  } else {
    vtm::Document doc;
    doc.Name = title;
    doc.Type = docType.ID;
    doc.Values = std::move(values);
    auto id = rc.client.CreateDocument(rc.ctx, doc);
    if (!id) return "Failed to create document: " + id.error().Message();
    documentID = *id;
  }
  if (!upload) return "";
  return enqueueRow(rc, documentID, file);
}

}  // namespace

void to_json(base::OrderedJson& j, const Job& job) {
  j = base::OrderedJson::object();
  j["Line"] = job.Line;
  j["Failed"] = job.Failed;
  j["TotalBytes"] = job.TotalBytes;
  j["CurrentBytes"] = job.CurrentBytes;
  j["Path"] = job.Path;
  if (!job.Message.empty()) j["Message"] = job.Message;
  j["BaseURL"] = job.BaseURL;
  j["OrgID"] = job.OrgID;
  if (job.Queuing) j["Queuing"] = {{"Line", job.Queuing->Line}, {"Document", job.Queuing->Document}};
}

void from_json(const base::Json& j, Job& job) {
  job = Job{};
  base::ReadMember(j, "Line", job.Line);
  base::ReadMember(j, "Failed", job.Failed);
  base::ReadMember(j, "TotalBytes", job.TotalBytes);
  base::ReadMember(j, "CurrentBytes", job.CurrentBytes);
  base::ReadMember(j, "Path", job.Path);
  base::ReadMember(j, "Message", job.Message);
  base::ReadMember(j, "BaseURL", job.BaseURL);
  base::ReadMember(j, "OrgID", job.OrgID);
  if (auto q = j.find("Queuing"); q != j.end() && q->is_object()) {
    importer::Queuing queuing;
    base::ReadMember(*q, "Line", queuing.Line);
    base::ReadMember(*q, "Document", queuing.Document);
    job.Queuing = queuing;
  }
}

base::OrderedJson BrowserJson(const Job& job) {
  base::OrderedJson j = job;
  j.erase("BaseURL");
  j.erase("OrgID");
  j.erase("Queuing");
  return j;
}

bool ValidID(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Importer::~Importer() { Stop(); }

base::FileSystem& Importer::fileSystem() const { return FS != nullptr ? *FS : base::DefaultFileSystem(); }
base::Clock& Importer::clock() const { return Clock != nullptr ? *Clock : base::RealClock(); }
sablekit::log::Logger Importer::logger() const { return Log ? *Log : sablekit::log::Default(); }

void Importer::ping() {
  if (Ping) Ping();
}

base::Result<std::string> Importer::Start(const fs::path& csv) {
  auto s = Session ? Session() : std::nullopt;
  if (!s) return base::Fail(std::string(kNotSignedInText));
  std::error_code ec;
  fs::path full = fs::absolute(csv, ec);
  if (ec) full = csv;
  auto info = fileSystem().Stat(full);
  if (!info || !info->regular) return base::Fail("CSV file not found: " + csv.string());

  Job job;
  job.TotalBytes = static_cast<std::int64_t>(info->size);
  job.Path = full.string();
  job.BaseURL = session::Origin(s->BaseURL);
  job.OrgID = s->OrgID;
  std::string id = base::RandomHex(16);
  if (auto r = save(id, job); !r) return base::Fail(r.error());
  ping();
  run(id);
  return id;
}

std::map<std::string, Job> Importer::List() {
  std::map<std::string, Job> out;
  auto names = fileSystem().List(Dir);
  if (!names) return out;
  for (const auto& name : *names) {
    constexpr std::string_view kExt = ".json";
    if (name.size() <= kExt.size() || !name.ends_with(kExt)) continue;
    std::string id = name.substr(0, name.size() - kExt.size());
    if (!ValidID(id)) continue;
    if (auto job = load(id)) out.emplace(id, std::move(*job));
  }
  return out;
}

base::Result<void> Importer::Delete(std::string_view id) {
  if (!ValidID(id)) return base::Fail("unknown import");
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(std::string(id)); it != running_.end()) it->second.cancel();
  }
  base::Result<void> removed;
  {
    std::lock_guard lock(files_mu_);
    removed = fileSystem().Remove(stored(Dir, id));
    if (!removed && removed.error().IsNotExist()) removed = {};
  }
  ping();
  if (!removed) return base::Wrap("delete import: ", removed.error());
  return {};
}

void Importer::Resume() {
  auto s = Session ? Session() : std::nullopt;
  if (!s) return;
  std::string origin = session::Origin(s->BaseURL);
  for (const auto& [id, job] : List()) {
    if (job.Finished() || job.BaseURL != origin || job.OrgID != s->OrgID) continue;
    run(id);
  }
}

void Importer::reapLocked(std::vector<std::jthread>& out) {
  for (auto n : ended_) {
    if (auto it = threads_.find(n); it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  ended_.clear();
}

void Importer::run(const std::string& id) {
  std::vector<std::jthread> done;  // joined outside the lock, after it is released
  std::lock_guard lock(mu_);
  reapLocked(done);
  if (running_.contains(id)) return;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::uint64_t n = next_thread_++;
  running_[id] = Task{cancel, n};
  threads_.emplace(n, std::jthread([this, id, ctx, cancel, n] {
                     auto r = process(ctx, id);
                     if (!r) logger().Warn("import stopped", {{"job", id}, {"error", r.error()}});
                     cancel();
                     std::lock_guard lock(mu_);
                     running_.erase(id);
                     ended_.push_back(n);
                     idle_.notify_all();
                   }));
}

void Importer::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, task] : running_) task.cancel();
    for (auto& [n, t] : threads_) threads.push_back(std::move(t));
    threads_.clear();
    ended_.clear();
  }
  threads.clear();  // joins
}

void Importer::Wait() {
  std::vector<std::jthread> done;
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_.empty(); });
  reapLocked(done);
  lock.unlock();
}

base::Result<Job> Importer::load(const std::string& id) {
  auto path = stored(Dir, id);
  auto text = fileSystem().ReadFile(path, kMaxRecordFile);
  if (!text) return base::Fail(text.error());
  auto json = base::ParseJson(*text);
  if (!json) return base::Wrap("read import " + path.string() + ": ", json.error());
  if (!json->is_object()) return base::Fail("read import " + path.string() + ": not a JSON object");
  try {
    return json->get<Job>();
  } catch (const std::exception& e) {
    return base::Fail("read import " + path.string() + ": " + e.what());
  }
}

base::Result<void> Importer::save(const std::string& id, const Job& job) {
  if (auto r = base::MakeDirs(Dir, 0700, fileSystem()); !r) return r;
  auto path = stored(Dir, id);
  auto tmp = fs::path(path.string() + ".tmp");
  base::OrderedJson j = job;
  auto text = base::Marshal(j);
  {
    auto file = fileSystem().Create(tmp, base::CreateMode::kTruncate, 0600);
    if (!file) return base::Fail(file.error());
    auto r = (*file)->Write(text);
    // Flushed before the rename, so a power cut leaves the old record or the new one, never an
    // empty file that would lose the job.
    if (r) r = (*file)->Sync();
    if (r) r = (*file)->Close();
    if (!r) {
      (void)fileSystem().Remove(tmp);
      return r;
    }
  }
  // A scanner of the folder (an indexer, an antivirus) may hold the target for a moment.
  base::Result<void> moved;
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    if (attempt > 0) clock().Sleep(base::Context::Background(), kSaveRetryPause);
    moved = fileSystem().Rename(tmp, path);
    // The rename is flushed too: progress that a power cut undid would import its rows again.
    if (moved) return fileSystem().SyncDir(Dir);
  }
  (void)fileSystem().Remove(tmp);
  return moved;
}

base::Result<bool> Importer::saveIfPresent(const std::string& id, const Job& job) {
  std::lock_guard lock(files_mu_);
  auto info = fileSystem().Stat(stored(Dir, id));
  if (!info) {
    if (info.error().IsNotExist()) return false;
    return base::Fail(info.error());
  }
  if (auto r = save(id, job); !r) return base::Fail(r.error());
  return true;
}

base::Result<void> Importer::finish(const std::string& id, Job& job, std::string message) {
  job.Message = std::move(message);
  job.CurrentBytes = job.TotalBytes;
  auto saved = saveIfPresent(id, job);
  if (!saved) return base::Fail(saved.error());
  if (*saved) ping();
  return {};
}

base::Result<void> Importer::process(const base::Context& ctx, const std::string& id) {
  auto loaded = load(id);
  if (!loaded) return base::Fail(loaded.error());
  Job job = std::move(*loaded);
  if (job.Finished()) return {};

  auto s = Session ? Session() : std::nullopt;
  Enqueuer enqueue = s && Queue ? Queue() : Enqueuer();
  if (!s || !enqueue) return base::Fail("not signed in");

  vtm::Client client(*s);
  auto docTypes = client.DocTypes(ctx);
  // Stopping is not a server failure: the job stays unfinished, to be resumed.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (!docTypes) return finish(id, job, "Failed to load forms");
  std::map<std::string, const vtm::DocType*> types;
  for (const auto& t : *docTypes) {
    if (!t.Code.empty()) types.emplace(t.Code, &t);  // the first of a repeated code counts
  }

  fs::path csvPath(job.Path);
  std::ifstream in(csvPath, std::ios::binary);
  if (!in) return finish(id, job, "CSV file not found");
  CsvReader reader(in);
  auto header = reader.Read();
  if (!header || !*header) return finish(id, job, "CSV file is empty");
  Columns columns(**header);

  auto pathColumn = columns.find("Path");
  if (!pathColumn) return finish(id, job, "Missing field 'Path'");
  auto typeColumn = columns.find("DocType");
  if (!typeColumn) typeColumn = columns.find("Form");
  if (!typeColumn) return finish(id, job, "Missing field 'DocType'");

  auto failedRows = FailedRowsPath(csvPath, id);
  RowContext rc{ctx,
                client,
                enqueue,
                types,
                columns,
                pathColumn,
                typeColumn,
                columns.find("DocTitle"),
                columns.find("Overwrite"),
                csvPath.parent_path(),
                {},
                std::nullopt,
                UploadRoot};

  // Resuming: go straight to the byte offset the last saved row ended at, rather than reading the
  // rows before it again. A file that shrank since cannot be trusted to line up; it is read anew.
  std::int64_t number = 1;
  std::int64_t start = 0;
  std::optional<CsvReader> rest;
  CsvReader* rows = &reader;
  if (job.Line > 1 && job.CurrentBytes > reader.Offset()) {
    std::error_code ec;
    auto size = fs::file_size(csvPath, ec);
    if (!ec && static_cast<std::int64_t>(size) >= job.CurrentBytes) {
      in.clear();
      in.seekg(job.CurrentBytes);
      if (in) {
        rest.emplace(in);
        rows = &*rest;
        start = job.CurrentBytes;
        number = job.Line;
      }
    }
  }

  for (;; ++number) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    auto record = rows->Read();
    if (!record && record.error().Is(ErrRead())) return base::Fail(record.error());
    if (record && !*record) return finish(id, job, job.Message);
    if (number < job.Line) continue;
    if (!record) {
      ++job.Failed;
      continue;
    }

    rc.interrupted = job.Queuing && job.Queuing->Line == number ? job.Queuing : std::nullopt;
    rc.source = "import " + id + " row " + std::to_string(number);
    rc.queuing = [&, number](std::int64_t document) -> base::Result<void> {
      job.Queuing = Queuing{number, document};
      auto saved = saveIfPresent(id, job);
      if (!saved) return base::Fail(saved.error());
      return {};
    };
    std::string reason = importRow(rc, **record);
    if (!reason.empty()) {
      // A row cut short by a cancel did not fail: it is imported again when the job resumes.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      ++job.Failed;
      (void)AppendFailedRow(failedRows, **header, **record, reason);
    }
    job.Line = number + 1;
    job.CurrentBytes = start + rows->Offset();
    job.Queuing.reset();

    auto saved = saveIfPresent(id, job);
    if (!saved) return base::Fail(saved.error());
    if (!*saved) return {};  // deleted while it ran
    ping();
  }
}

}  // namespace quillpost::importer
