/*
 * Exercises the upload queue against a real temporary folder, with the file system, clock,
 * free-space probe and checkpoints swapped in through Options where a test needs to steer them.
 * Each test opens a Queue for a session and user, then queues bytes one of three ways: held in
 * memory, staged in pieces, or a file given by path. It then inspects the queue root directly: a
 * job folder holds only a payload and a job.json, and no hidden staging or making folder may be
 * left behind. Further groups pin the exact job.json encoding, the identity-derived folder name,
 * locking between queues sharing one root, clean-up of folders left by dead producers, and the
 * free-disk reserve. Others cover behavior under each failing or crashing storage call, the page
 * counter, the request parser and the content-type table.
 */
#include "sablekit/uploads/queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "sablekit/base/fault_filesystem.h"
#include "sablekit/base/files.h"
#include "sablekit/log/log.h"
#include "sablekit/uploads/job_internal.h"
#include "testing/support/log_records.h"
#include "testing/support/temp_dir.h"

namespace sablekit::uploads {
namespace {

namespace fs = std::filesystem;

// Builds a session whose base URL, token and organization the identity tests vary one at a time;
// the defaults give the identity most tests queue under.
session::Session testSession(std::string base = "https://a.example", std::string token = "tok",
                             std::string org = "org1") {
  session::Session s;
  s.BaseURL = std::move(base);
  s.Token = std::move(token);
  s.OrgID = std::move(org);
  return s;
}

// A minimal valid upload: a nonzero document, a name and a content type are the fields EnqueueData
// requires, so tests clear one of them to get the rejection and override Bytes to tell payloads
// apart.
Data smallData(std::string bytes = "hello") {
  Data d;
  d.Document = 7;
  d.Name = "scan.jpg";
  d.ContentType = "image/jpeg";
  d.Bytes = std::move(bytes);
  return d;
}

// Job folders (names not starting with ".") and left-over staging folders of a queue folder.
std::vector<std::string> jobs(const fs::path& dir) {
  // Sorted so that the last entry is the newest job, since job names increase; tests compare it
  // with the id an enqueue returned.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (!n.starts_with(".")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Both prefixes count, and after any finished, failed or dropped enqueue the tests expect neither
// kind to remain. Left unsorted because only the count or emptiness is checked.
std::vector<std::string> staging(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.starts_with(".staging-") || n.starts_with(".making-")) out.push_back(n);
  }
  return out;
}

// Queues bytes the way a posted page comes: staged in two pieces, then enqueued with d's fields.
base::Result<std::string> enqueueStaged(Queue& q, const Data& d) {
  auto staged = q.Stage(base::Context::Background());
  if (!staged) return base::Fail(staged.error());
  // Splitting at size/2 puts the boundary mid-payload: "hello" goes in as "he" then "llo". The
  // Write results are not checked, so the fault tests pass only if a failed write is reported by
  // EnqueueStaged.
  const std::string_view bytes = d.Bytes;
  (void)(*staged)->Write(bytes.substr(0, bytes.size() / 2));
  (void)(*staged)->Write(bytes.substr(bytes.size() / 2));
  // The staged payload is moved in, so the queue owns it from here; d supplies the record fields.
  return q.EnqueueStaged(base::Context::Background(), std::move(*staged), d);
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masks off the file-type bits, so the result compares directly with 0700 or 0600. A failed stat
  // is recorded as a test failure, yet the zeroed mode is still returned.
  return st.st_mode & 07777;
}

// Pins job.json byte for byte: two-space indentation and a fixed key order. Optional fields
// (scanner, barcodes, barcode_miss, meta, path, result) are left out when empty, while replace,
// pages, state, attempts and next_attempt always appear.
TEST(JobRecord, ExactBytes) {
  Job minimal;
  minimal.Document = 12;
  minimal.Name = "a<b>.pdf";
  minimal.ContentType = "application/pdf";
  EXPECT_EQ(MarshalJob(minimal),
            "{\n"
            "  \"document\": 12,\n"
            "  \"name\": \"a\\u003cb\\u003e.pdf\",\n"
            "  \"content_type\": \"application/pdf\",\n"
            "  \"replace\": false,\n"
            "  \"pages\": 0,\n"
            "  \"state\": \"pending\",\n"
            "  \"attempts\": 0,\n"
            "  \"next_attempt\": \"0001-01-01T00:00:00Z\"\n"
            "}");

  Job full = minimal;
  full.Replace = true;
  full.Pages = 3;
  full.Scanner = "Desk";
  full.Barcodes = {"A1", "B2"};
  full.BarcodeMiss = "none";
  // Given as z then a, but written in key order a then z.
  full.Meta = {{"z", "1"}, {"a", "2"}};
  full.Path = "store/x";
  full.State = "done";
  full.Attempts = 2;
  // 250 ms past a whole second is written with the fraction trimmed to ".25", not ".250".
  full.NextAttempt = base::WallTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  // Result holds raw JSON text; it is embedded as a nested object, re-indented, and keeps its own
  // key order id then b rather than being sorted like meta.
  full.Result = R"({"id":5,"b":true})";
  EXPECT_EQ(MarshalJob(full),
            "{\n"
            "  \"document\": 12,\n"
            "  \"name\": \"a\\u003cb\\u003e.pdf\",\n"
            "  \"content_type\": \"application/pdf\",\n"
            "  \"replace\": true,\n"
            "  \"pages\": 3,\n"
            "  \"scanner\": \"Desk\",\n"
            "  \"barcodes\": [\n    \"A1\",\n    \"B2\"\n  ],\n"
            "  \"barcode_miss\": \"none\",\n"
            "  \"meta\": {\n    \"a\": \"2\",\n    \"z\": \"1\"\n  },\n"
            "  \"path\": \"store/x\",\n"
            "  \"state\": \"done\",\n"
            "  \"attempts\": 2,\n"
            "  \"next_attempt\": \"2023-11-14T22:13:20.25Z\",\n"
            "  \"result\": {\n    \"id\": 5,\n    \"b\": true\n  }\n"
            "}");

  // Re-marshalling the parsed record must give the same bytes, so every written field, including
  // the embedded result and the fractional time, survives a round trip.
  auto back = ParseJob(MarshalJob(full));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(MarshalJob(*back), MarshalJob(full));
}

TEST(JobRecord, ParseRejects) {
  // Each text fails for a different reason: empty input, a top-level array, a string where the
  // document number belongs, an unparsable time, a month of 13, and a fractional attempts count.
  for (std::string_view text : {"", "[]", R"({"document":"x"})", R"({"next_attempt":"yesterday"})",
                                R"({"next_attempt":"2023-13-01T00:00:00Z"})", R"({"attempts":1.5})"}) {
    EXPECT_FALSE(ParseJob(text)) << text;
  }
}

TEST(JobRecord, TimesWithOffsets) {
  // A +01:00 offset is folded into UTC, so the hour drops by one and the half second is kept.
  auto t = ParseTime("2023-11-14T23:13:20.5+01:00");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(FormatTime(*t), "2023-11-14T22:13:20.5Z");
  // The year-one zero time parses successfully, but the value itself tests false; that is how an
  // unset NextAttempt reads back after a round trip.
  auto zero = ParseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*zero);
}

TEST(Queue, FolderNameIsHashOfIdentity) {
  struct Case {
    session::Session s;
    std::int64_t user;
    std::string want;
  } cases[] = {
      // sha256 of ["https://a.example","org1","user:42"]
      {testSession("https://A.example:443/"), 42, "79d0f132749b263f9c7879fcb7b86447fc7ca9569b1965b37da0b62ef576a9af"},
      // sha256 of ["https://a.example","o\u003c\u0026","user:42"]
      {testSession("https://a.example", "tok", "o<&"), 42,
       "7c0c5acb377bf4029659088e3763fa44ab530ca772f01759d6f085b5d136eca3"},
      // user 0: "credential:" + sha256("tok")
      {testSession(), 0, "8ef1ce335dc5ad0faf71d4effd6108d90691b28199d41df7ab968d28dfc36249"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderName(c.s, c.user), c.want) << c.s.BaseURL << " " << c.user;
  // For a real user the base URL changes the folder but the token does not; for user 0 the
  // identity comes from the token, so another token gives another folder.
  EXPECT_NE(FolderName(testSession("https://b.example"), 42), FolderName(testSession(), 42));
  EXPECT_NE(FolderName(testSession("https://a.example", "other"), 0), FolderName(testSession(), 0));
  EXPECT_EQ(FolderName(testSession("https://a.example", "other"), 42), FolderName(testSession(), 42));
}

TEST(Queue, NewRejects) {
  qp_testing::TempDir tmp;
  // An empty storage directory and a negative user are refused with the same message; user 0 is
  // accepted, as the identity cases show.
  EXPECT_EQ(Queue::New("", testSession(), 1).error().Message(),
            "upload queue requires a storage directory and validated identity");
  EXPECT_EQ(Queue::New(tmp.path(), testSession(), -1).error().Message(),
            "upload queue requires a storage directory and validated identity");
  // An http base URL also makes New fail.
  EXPECT_FALSE(Queue::New(tmp.path(), testSession("http://a.example"), 1));
  // Missing parent folders are created, and the identity folder under them is owner-only.
  auto q = Queue::New(tmp / "deep/root", testSession(), 1);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(modeOf((*q)->Root()), 0700u);
}

TEST(Queue, EnqueueDataWritesJob) {
  qp_testing::TempDir tmp;
  auto q = Queue::New(tmp.path(), testSession(), 42);
  ASSERT_TRUE(q);
  // The payload holds a NUL and a 0xff byte, so it must be written and read back as raw bytes of
  // length 7.
  Data d = smallData(std::string("\0bytes\xff", 7));
  d.Meta = {{"pairing", "p1"}};
  d.Scanner = "Desk";
  auto id = (*q)->EnqueueData(base::Context::Background(), d);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(jobs((*q)->Root()), std::vector<std::string>{*id});
  // A job name is a 19-digit number, a dash and a 32-character suffix: 52 characters in all.
  EXPECT_EQ(id->size(), 19u + 1 + 32);
  fs::path dir = (*q)->Root() / *id;
  EXPECT_EQ(qp_testing::ReadFile(dir / "payload"), d.Bytes);
  auto job = ParseJob(qp_testing::ReadFile(dir / "job.json"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->State, "pending");
  EXPECT_EQ(job->Meta, d.Meta);
  EXPECT_EQ(job->Scanner, "Desk");
  // A fresh job is pending with no retry time set.
  EXPECT_FALSE(job->NextAttempt);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "payload"), 0600u);
  EXPECT_EQ(modeOf(dir / "job.json"), 0600u);
  // No job.tmp file may be left beside the record, and no staging folder in the root.
  EXPECT_FALSE(fs::exists(dir / "job.tmp"));
  EXPECT_TRUE(staging((*q)->Root()).empty());

  // Data{} lacks a document number and the other two each lack one required string; all three get
  // the same message.
  for (auto bad : {Data{},
                   [] {
                     auto x = smallData();
                     x.ContentType = "";
                     return x;
                   }(),
                   [] {
                     auto x = smallData();
                     x.Name = "";
                     return x;
                   }()}) {
    EXPECT_EQ((*q)->EnqueueData(base::Context::Background(), bad).error().Message(),
              "upload requires a document, name and content type");
  }
}

// What a producer puts into a record is bounded, so that every record stays readable by the
// worker; a larger one is refused before anything is staged.
TEST(Queue, RefusesAnOversizedRecord) {
  // A single field of kMaxJobRecord bytes already pushes the record past the bound, so each case
  // below must fail with RecordTooLarge before any job or staging folder exists.
  qp_testing::TempDir tmp;
  auto q = Queue::New(tmp.path(), testSession(), 42);
  ASSERT_TRUE(q);
  const std::string big(kMaxJobRecord, 'x');
  struct Case {
    std::string name;
    void (*fill)(Data&, const std::string&);
  } cases[] = {
      {"barcode", [](Data& d, const std::string& v) { d.Barcodes = {v}; }},
      {"barcodes", [](Data& d, const std::string& v) { d.Barcodes.assign(3, v.substr(0, v.size() / 2)); }},
      {"barcode miss", [](Data& d, const std::string& v) { d.BarcodeMiss = v; }},
      {"meta",
       [](Data& d, const std::string& v) {
         d.Meta = {{"pairing", v}};
       }},
      {"scanner", [](Data& d, const std::string& v) { d.Scanner = v; }},
      {"name", [](Data& d, const std::string& v) { d.Name = v + ".jpg"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data d = smallData();
    c.fill(d, big);
    auto id = (*q)->EnqueueData(base::Context::Background(), d);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().Is(RecordTooLarge()));
    EXPECT_TRUE(id.error().Message().starts_with("upload record too large: ")) << id.error().Message();
    // The message must quote the bound as 1048576 bytes.
    EXPECT_NE(id.error().Message().find("at most 1048576 bytes"), std::string::npos) << id.error().Message();
    EXPECT_TRUE(jobs((*q)->Root()).empty());
    EXPECT_TRUE(staging((*q)->Root()).empty());
  }
  // Just inside the bound is queued.
  Data d = smallData();
  // One barcode of half the bound plus the rest of a small record stays under the limit, so this
  // one is queued.
  d.Barcodes = {std::string(kMaxJobRecord / 2, 'x')};
  EXPECT_TRUE((*q)->EnqueueData(base::Context::Background(), d));
}

TEST(Queue, NamesKeepIncreasingWhenClockGoesBack) {
  qp_testing::TempDir tmp;
  auto q = Queue::New(tmp.path(), testSession(), 42);
  ASSERT_TRUE(q);
  // A job named by a clock far ahead of this one.
  std::string ahead = "9000000000000000000-" + std::string(32, 'a');
  fs::create_directory((*q)->Root() / ahead);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = (*q)->EnqueueData(base::Context::Background(), smallData());
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // The first new job is one past the largest existing prefix, and the next ones keep increasing
  // from there.
  EXPECT_EQ(ids[0].substr(0, 20), "9000000000000000001-");
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(jobs((*q)->Root()).back(), ids.back());
}

TEST(Queue, TwoQueuesOfOneIdentityInOneProcess) {
  qp_testing::TempDir tmp;
  auto a = Queue::New(tmp.path(), testSession(), 42);
  auto b = Queue::New(tmp.path(), testSession(), 42);
  ASSERT_TRUE(a && b);
  // Two queue objects for one identity share one root, so their enqueues contend for the same
  // names and lock.
  ASSERT_EQ((*a)->Root(), (*b)->Root());
  std::vector<std::string> ids[2];
  {
    // Both jthreads join at the end of this block, before the ids are read.
    std::jthread ta([&] {
      for (int i = 0; i < 20; ++i)
        ids[0].push_back((*a)->EnqueueData(base::Context::Background(), smallData()).value());
    });
    std::jthread tb([&] {
      for (int i = 0; i < 20; ++i)
        ids[1].push_back((*b)->EnqueueData(base::Context::Background(), smallData()).value());
    });
  }
  std::set<std::string> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  // No name is handed out twice across the two queues, all 40 folders exist, and within each
  // thread the names come back ascending.
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(jobs((*a)->Root()).size(), 40u);
  for (const auto& v : ids) EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST(Queue, WaitsForEnqueueLockUntilContextEnds) {
  qp_testing::TempDir tmp;
  // The fake clock lets the test see each wait the blocked enqueue arms and release it without
  // real sleeping.
  base::FakeClock clock;
  auto q = Queue::New(tmp.path(), testSession(), 42, Options{nullptr, &clock});
  ASSERT_TRUE(q);
  // Another opener (as another queue or process would) holds the lock.
  auto held = base::DefaultFileSystem().Lock((*q)->Root() / ".enqueue.lock", 0600);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<std::string>> got;
  // ctx is copied into the thread so the producer keeps its own handle while the test cancels.
  std::jthread producer([&, ctx = ctx] { got = (*q)->EnqueueData(ctx, smallData()); });
  // Three times over: wait until the producer has a pending timer, then move time on by 50 ms;
  // while the lock stays held, the enqueue must keep waiting rather than fail.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::milliseconds(50));
  }
  // Cancel only once the producer is waiting again, so the cancellation lands during a wait and
  // must end the call with Canceled.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  producer.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().Is(base::Canceled()));
  // The canceled enqueue leaves neither a job nor a staging folder.
  EXPECT_TRUE(jobs((*q)->Root()).empty());
  EXPECT_TRUE(staging((*q)->Root()).empty());

  held->reset();  // released: the next enqueue goes through at once
  EXPECT_TRUE((*q)->EnqueueData(base::Context::Background(), smallData()));
}

TEST(Queue, EnqueueFile) {
  qp_testing::TempDir tmp;
  auto q = Queue::New(tmp / "q", testSession(), 42);
  ASSERT_TRUE(q);
  auto bg = base::Context::Background();

  qp_testing::WriteFile(tmp / "notes.txt", "x");
  // A .txt file is refused even with a valid document number, and a .png with document 0 gets the
  // same message, so type and ID share one check.
  EXPECT_EQ((*q)->Enqueue(bg, {7, (tmp / "notes.txt").string()}).error().Message(),
            "unsupported document type or invalid document ID");
  qp_testing::WriteFile(tmp / "a.png", "x");
  EXPECT_EQ((*q)->Enqueue(bg, {0, (tmp / "a.png").string()}).error().Message(),
            "unsupported document type or invalid document ID");
  fs::create_directory(tmp / "dir.pdf");
  // A directory is refused even though its name ends in .pdf.
  EXPECT_EQ((*q)->Enqueue(bg, {7, (tmp / "dir.pdf").string()}).error().Message(),
            "upload source must be a regular file");
  EXPECT_FALSE((*q)->Enqueue(bg, {7, (tmp / "missing.pdf").string()}));

  // The sample holds two /Type/Page objects, one with a space after /Type, and one /Type/Pages, so
  // the counter reports 2.
  std::string pdf =
      "%PDF-1.4\n1 0 obj <</Type /Page>> endobj 2 0 obj <</Type/Pages>> endobj\n"
      "3 0 obj <</Type/Page/Parent 2 0 R>> endobj\nstartxref\n0\n%%EOF";
  qp_testing::WriteFile(tmp / "DOC.PDF", pdf);
  // The fields are document, path, replace and doNotDelete: replace is set and deletion is
  // allowed, so the source is gone once the job is queued.
  auto id = (*q)->Enqueue(bg, {7, (tmp / "DOC.PDF").string(), true, false});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_FALSE(fs::exists(tmp / "DOC.PDF"));
  EXPECT_EQ(qp_testing::ReadFile((*q)->Root() / *id / "payload"), pdf);
  auto job = ParseJob(qp_testing::ReadFile((*q)->Root() / *id / "job.json"));
  ASSERT_TRUE(job);
  // The name keeps its upper case, while the content type is found case-insensitively from .PDF.
  EXPECT_EQ(job->Name, "DOC.PDF");
  EXPECT_EQ(job->ContentType, "application/pdf");
  EXPECT_EQ(job->Pages, 2);
  EXPECT_TRUE(job->Replace);

  qp_testing::WriteFile(tmp / "keep.jpeg", "jpeg bytes");
  // With doNotDelete set, the source keeps its content.
  auto kept = (*q)->Enqueue(bg, {7, (tmp / "keep.jpeg").string(), false, true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(qp_testing::ReadFile(tmp / "keep.jpeg"), "jpeg bytes");
  EXPECT_EQ(jobs((*q)->Root()).size(), 2u);

  auto [ended, cancel] = base::WithCancel(bg);
  cancel();
  // An already canceled context makes the by-path enqueue fail with Canceled, and nothing is
  // queued or staged.
  EXPECT_TRUE((*q)->Enqueue(ended, {7, (tmp / "keep.jpeg").string()}).error().Is(base::Canceled()));
  EXPECT_EQ(jobs((*q)->Root()).size(), 2u);
  EXPECT_TRUE(staging((*q)->Root()).empty());
}

// The source file changing around its enqueue: one that changes while it is copied is not queued
// and is kept; one replaced or changed after the commit is queued as copied and kept, with a
// warning; only an unchanged source is deleted.
TEST(Queue, SourceChangingAroundTheEnqueue) {
  // append and replace stand for the two ways a source can change: grown in place, or swapped for
  // a new file by rename.
  auto append = [](const fs::path& p) { qp_testing::WriteFile(p, qp_testing::ReadFile(p) + " and more"); };
  auto replace = [](const fs::path& p) {
    qp_testing::WriteFile(p.string() + ".new", "another file");
    fs::rename(p.string() + ".new", p);
  };
  struct Case {
    std::string name;
    std::string point;  // the checkpoint at which the source changes; "" for none
    std::function<void(const fs::path&)> change;
    bool queued;
    std::string left;     // the source's content afterwards; "" when deleted
    std::string warning;  // the "upload queued; source retained" error; "" for none
  } cases[] = {
      {"unchanged", "", nullptr, true, "", ""},
      {"grows while copied", "payload written", append, false, "original and more", ""},
      {"grows after the commit", "committed", append, true, "original and more", "source changed after staging"},
      {"replaced after the commit", "committed", replace, true, "another file", "source changed after staging"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qp_testing::TempDir tmp;
    const fs::path source = tmp / "scan.pdf";
    qp_testing::WriteFile(source, "original");
    Options options;
    // The queue calls Checkpoint with a named point inside the enqueue; the test changes the
    // source when that name matches the case's point.
    options.Checkpoint = [&](std::string_view point) {
      if (point == c.point) c.change(source);
    };
    auto q = Queue::New(tmp / "q", testSession(), 42, options);
    ASSERT_TRUE(q);
    auto records = std::make_shared<qp_testing::LogRecords>();
    // The default logger is swapped for one that keeps records, so the "upload queued; source
    // retained" error can be counted; the old one is restored right after the call.
    auto before = log::Default();
    log::SetDefault(log::Logger(records));
    auto id = (*q)->Enqueue(base::Context::Background(), {7, source.string()});
    log::SetDefault(before);
    EXPECT_TRUE(staging((*q)->Root()).empty());
    if (c.queued) {
      ASSERT_TRUE(id) << id.error().Message();
      // A queued payload is always the bytes read before the change, "original", even when the
      // source changed later.
      EXPECT_EQ(qp_testing::ReadFile((*q)->Root() / *id / "payload"), "original");
    } else {
      ASSERT_FALSE(id);
      // A change during the copy aborts the enqueue and leaves no job folder.
      EXPECT_EQ(id.error().Message(), "upload source changed while being queued; source retained");
      EXPECT_TRUE(jobs((*q)->Root()).empty());
    }
    // Only the unchanged source is deleted; in every changed case the file stays, holding its new
    // content.
    EXPECT_EQ(fs::exists(source), !c.left.empty());
    if (!c.left.empty()) {
      EXPECT_EQ(qp_testing::ReadFile(source), c.left);
    }
    // The warning is logged, not returned: after a change past the commit the enqueue still
    // succeeds, and exactly one error record carries the reason.
    EXPECT_EQ(records->Errors("upload queued; source retained"),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

// A payload staged piece by piece becomes the same job as the bytes queued at once, pages counted.
TEST(Queue, StagedPayloadBecomesAJob) {
  qp_testing::TempDir tmp;
  auto q = Queue::New(tmp.path(), testSession(), 42);
  ASSERT_TRUE(q);
  // Two page markers, then 100000 filler bytes, so each staged half is a sizeable write.
  Data d = smallData("%PDF-1.4 <</Type/Page>> <</Type/Page>> " + std::string(100000, 'x'));
  d.Name = "two.pdf";
  d.ContentType = "application/pdf";
  d.Meta = {{"cid", "p1"}};
  d.Scanner = "Desk";
  d.Barcodes = {"A1"};
  d.BarcodeMiss = "weak";
  auto staged = enqueueStaged(**q, d);
  ASSERT_TRUE(staged) << staged.error().Message();
  auto whole = (*q)->EnqueueData(base::Context::Background(), d);
  ASSERT_TRUE(whole);
  // Staged and in-memory enqueues of equal Data must give byte-identical payload and job.json
  // files.
  for (const auto& file : {"payload", "job.json"}) {
    EXPECT_EQ(qp_testing::ReadFile((*q)->Root() / *staged / file), qp_testing::ReadFile((*q)->Root() / *whole / file))
        << file;
  }
  EXPECT_EQ(ParseJob(qp_testing::ReadFile((*q)->Root() / *staged / "job.json"))->Pages, 2);
  // Only payload and job.json remain in the job folder; whatever else the staging used is gone.
  EXPECT_EQ(std::set<std::string>({"payload", "job.json"}), [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator((*q)->Root() / *staged)) names.insert(e.path().filename());
    return names;
  }());
  EXPECT_EQ(modeOf((*q)->Root() / *staged / "payload"), 0600u);
  EXPECT_TRUE(staging((*q)->Root()).empty());

  // A staged payload is still validated at EnqueueStaged: a missing name and an oversized record
  // are refused, the staged folder is removed, and the job count stays at two.
  Data nameless = d;
  nameless.Name = "";
  EXPECT_EQ(enqueueStaged(**q, nameless).error().Message(), "upload requires a document, name and content type");
  Data oversized = d;
  oversized.BarcodeMiss = std::string(kMaxJobRecord, 'x');
  EXPECT_TRUE(enqueueStaged(**q, oversized).error().Is(RecordTooLarge()));
  EXPECT_EQ(jobs((*q)->Root()).size(), 2u);
  EXPECT_TRUE(staging((*q)->Root()).empty());
}

// A payload being staged holds no lock that other producers wait for, and their sweeps of dead
// staging folders leave it alone; dropped, it leaves nothing behind.
TEST(Queue, StagedPayloadLivesUntilDropped) {
  qp_testing::TempDir tmp;
  auto q = Queue::New(tmp.path(), testSession(), 42);
  // A second Queue on the same root plays another producer whose sweeps must not touch q's live
  // stagings.
  auto other = Queue::New(tmp.path(), testSession(), 42);  // as another sign-in or process would
  ASSERT_TRUE(q && other);
  auto kept = (*q)->Stage(base::Context::Background());
  auto dropped = (*q)->Stage(base::Context::Background());
  ASSERT_TRUE(kept && dropped);
  ASSERT_TRUE((*kept)->Write("first half, "));
  // Written bytes reach the file at Path() at once, before any enqueue.
  EXPECT_EQ(qp_testing::ReadFile((*kept)->Path()), "first half, ");
  EXPECT_EQ(staging((*q)->Root()).size(), 2u);
  // Dropping a staged payload removes its folder at once.
  dropped->reset();
  EXPECT_EQ(staging((*q)->Root()).size(), 1u);

  // This enqueue sweeps staging folders, and kept must survive it since its owner still holds it.
  ASSERT_TRUE((*other)->EnqueueData(base::Context::Background(), smallData("meanwhile")));  // sweeps
  ASSERT_TRUE((*kept)->Write("second half"));
  // 12 bytes of "first half, " plus 11 of "second half" make 23.
  EXPECT_EQ((*kept)->Size(), 23u);
  // A payload staged through q is accepted by the other queue object, since both share the root.
  auto id = (*other)->EnqueueStaged(base::Context::Background(), std::move(*kept), smallData());
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(qp_testing::ReadFile((*q)->Root() / *id / "payload"), "first half, second half");
  EXPECT_TRUE(staging((*q)->Root()).empty());
  EXPECT_EQ(jobs((*q)->Root()).size(), 2u);
}

// The two ways bytes are queued: held in memory, and staged as they arrive.
struct Producer {
  // Shown by SCOPED_TRACE; "staged" also selects the extra Remove fault below.
  std::string name;
  std::function<base::Result<std::string>(Queue&, const Data&)> enqueue;
};
// Built once and shared, so every loop over producers() runs the same two ways in the same order.
const std::vector<Producer>& producers() {
  static const std::vector<Producer> all = {
      {"in memory", [](Queue& q, const Data& d) { return q.EnqueueData(base::Context::Background(), d); }},
      {"staged", enqueueStaged},
  };
  return all;
}

// The process's file system, with a hook run right after each folder is made: there another
// producer can commit (and sweep) before the maker goes on.
class AfterMakeDir final : public base::FileSystem {
 public:
  // Called with the new folder's path only after a successful MakeDir, and before MakeDir returns
  // to the queue.
  std::function<void(const fs::path&)> hook;

  // Every call other than MakeDir passes straight to the process's default file system.
  base::Result<std::string> ReadFile(const fs::path& p, std::size_t max) override { return fs_.ReadFile(p, max); }
  base::Result<std::unique_ptr<base::WritableFile>> Create(const fs::path& p, base::CreateMode how,
                                                           unsigned mode) override {
    return fs_.Create(p, how, mode);
  }
  base::Result<void> Rename(const fs::path& from, const fs::path& to) override { return fs_.Rename(from, to); }
  base::Result<void> Remove(const fs::path& p) override { return fs_.Remove(p); }
  base::Result<std::vector<std::string>> List(const fs::path& dir) override { return fs_.List(dir); }
  base::Result<void> MakeDir(const fs::path& dir, unsigned mode) override {
    auto r = fs_.MakeDir(dir, mode);
    if (r && hook) hook(dir);
    return r;
  }
  base::Result<void> SyncDir(const fs::path& dir) override { return fs_.SyncDir(dir); }
  base::Result<base::FileInfo> Stat(const fs::path& p) override { return fs_.Stat(p); }
  base::Result<std::unique_ptr<base::FileLock>> Lock(const fs::path& p, unsigned mode) override {
    return fs_.Lock(p, mode);
  }

 private:
  // The default file system that every call is forwarded to.
  base::FileSystem& fs_ = base::DefaultFileSystem();
};

// Another producer's commit, which sweeps the staging folders of dead producers, can come at any
// moment of a staging: right after the new folder was made it never takes that folder, however
// often it comes.
TEST(Queue, StagingKeepsItsNewFolderFromSweeps) {
  qp_testing::TempDir tmp;
  AfterMakeDir disk;
  // Only q goes through the hooked file system; other uses the default one, so its own folder
  // creation never re-enters the hook.
  auto q = Queue::New(tmp.path(), testSession(), 42, Options{&disk, nullptr});
  auto other = Queue::New(tmp.path(), testSession(), 42);  // another process's producer
  ASSERT_TRUE(q && other);
  int commits = 0;
  disk.hook = [&](const fs::path& dir) {
    // Folders made deeper than directly under the root are ignored.
    if (dir.parent_path() != (*q)->Root()) return;
    auto id = (*other)->EnqueueData(base::Context::Background(), smallData("meanwhile"));
    ASSERT_TRUE(id) << id.error().Message();
    ++commits;
  };
  for (const Producer& producer : producers()) {
    SCOPED_TRACE(producer.name);
    auto id = producer.enqueue(**q, smallData("mine"));
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(qp_testing::ReadFile((*q)->Root() / *id / "payload"), "mine");
  }
  // Each producer way makes at least one folder under the root, so at least two commits land in
  // the middle of stagings; the job count is q's two plus all of other's.
  EXPECT_GE(commits, 2);
  EXPECT_EQ(jobs((*q)->Root()).size(), 2u + commits);
  EXPECT_TRUE(staging((*q)->Root()).empty());
}

TEST(Queue, LeftOverStagingIsSwept) {
  qp_testing::TempDir tmp;
  auto q = Queue::New(tmp.path(), testSession(), 42);
  ASSERT_TRUE(q);
  // .staging-dead holds a payload but no lock file at all.
  qp_testing::WriteFile((*q)->Root() / ".staging-dead" / "payload", "half");
  // A staged payload whose producer died: its lock file is there, no longer held.
  qp_testing::WriteFile((*q)->Root() / ".staging-dead-producer" / "producer.lock", "");
  qp_testing::WriteFile((*q)->Root() / ".staging-dead-producer" / "payload", "half");
  // A plain file with a staging prefix is removed as well as folders.
  qp_testing::WriteFile((*q)->Root() / ".staging-not-a-folder", "");
  // The sweep runs as part of an ordinary enqueue; no worker step is involved.
  ASSERT_TRUE((*q)->EnqueueData(base::Context::Background(), smallData()));
  EXPECT_TRUE(staging((*q)->Root()).empty());
}

// The worker's clean-up of folders left by producers that died while making one, run right after
// a producer made its folder (by this queue's worker and by another's): the folder stays, and the
// staging goes on.
TEST(Queue, CleanUpRightAfterMakingLeavesTheFolder) {
  qp_testing::TempDir tmp;
  AfterMakeDir disk;
  base::FakeClock clock;
  auto q = Queue::New(tmp.path(), testSession(), 42, Options{&disk, &clock});
  ASSERT_TRUE(q);
  int cleanUps = 0;
  // Each time a .making- folder appears, q's worker and a fresh queue's worker both run a step
  // before the maker goes on.
  disk.hook = [&](const fs::path& dir) {
    if (!dir.filename().string().starts_with(".making-")) return;
    clock.Advance(std::chrono::hours(2));  // the worker cleans up at most hourly
    ASSERT_TRUE((*q)->Step(base::Context::Background()));
    auto other = Queue::New(tmp.path(), testSession(), 42);
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->Step(base::Context::Background()));
    ++cleanUps;
  };
  constexpr int kStagings = 10;
  int failed = 0;
  for (int i = 0; i < kStagings; ++i) {
    // Each staged payload goes out of scope at the end of its iteration, which drops it, so the
    // root must end up empty.
    auto staged = (*q)->Stage(base::Context::Background());
    if (!staged) {
      ++failed;
      continue;
    }
    EXPECT_TRUE((*staged)->Write("page"));
    EXPECT_EQ(qp_testing::ReadFile((*staged)->Path()), "page");
  }
  EXPECT_EQ(failed, 0);
  // One .making- folder is made per staging, so the hook ran exactly ten times.
  EXPECT_EQ(cleanUps, kStagings);
  EXPECT_TRUE(staging((*q)->Root()).empty());
}

// The same with real threads: producers staging while another queue's worker cleans up back to
// back. No staging is refused.
TEST(Queue, StagingRacesCleanUp) {
  qp_testing::TempDir tmp;
  auto q = Queue::New(tmp.path(), testSession(), 42);
  base::FakeClock clock;
  auto sweeper = Queue::New(tmp.path(), testSession(), 42, Options{nullptr, &clock});
  ASSERT_TRUE(q && sweeper);
  std::atomic<bool> stop{false};
  std::atomic<int> cleanUps{0};
  // The clock moves two hours before each step, so every step does a clean-up, back to back as
  // fast as the loop runs.
  std::thread worker([&] {
    while (!stop) {
      clock.Advance(std::chrono::hours(2));  // so that each step cleans up
      (void)(*sweeper)->Step(base::Context::Background());
      ++cleanUps;
    }
  });
  constexpr int kProducers = 4, kStagings = 300;
  std::atomic<int> failed{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kStagings; ++i) {
        // The staged result is a temporary dropped at once; only a failed Stage counts. Four
        // producers of 300 give 1200 stagings.
        if (!(*q)->Stage(base::Context::Background())) ++failed;
      }
    });
  }
  for (auto& t : producers) t.join();
  stop = true;
  worker.join();
  EXPECT_EQ(failed, 0) << "of " << kProducers * kStagings << " stagings, with " << cleanUps << " clean-ups";
  EXPECT_TRUE(staging((*q)->Root()).empty());
}

// Folders being made whose lock is free, as another process's are before it takes their lock:
// the worker's clean-up leaves them while they are new, and removes them once an earlier
// clean-up saw them long enough ago: their producer died while making them.
TEST(Queue, CleanUpRemovesFoldersOfProducersThatDiedMakingThem) {
  qp_testing::TempDir tmp;
  base::FakeClock clock;
  auto q = Queue::New(tmp.path(), testSession(), 42, Options{nullptr, &clock});
  ASSERT_TRUE(q);
  // Its lock file exists but nobody holds it.
  const fs::path locked = (*q)->Root() / ".making-locked";  // died after taking the lock
  qp_testing::WriteFile(locked / "producer.lock", "");
  qp_testing::WriteFile(locked / "payload", "");
  const fs::path bare = (*q)->Root() / ".making-bare";  // before
  fs::create_directory(bare);
  const auto cleanUp = [&](std::chrono::minutes after) {
    clock.Advance(after);
    ASSERT_TRUE((*q)->Step(base::Context::Background()));
  };
  // First pass: both folders are new and stay.
  cleanUp(std::chrono::minutes(0));
  EXPECT_EQ(staging((*q)->Root()).size(), 2u) << "new";
  // 61 minutes later both were seen by the earlier pass more than an hour before, and are removed.
  cleanUp(std::chrono::minutes(61));
  EXPECT_TRUE(staging((*q)->Root()).empty()) << "seen an hour before";
}

// No producer fills the disk: bytes that would leave less than kDiskReserve free are refused,
// whichever way they come, and nothing of them stays.
TEST(Queue, RefusesWhatWouldFillTheDisk) {
  qp_testing::TempDir tmp;
  std::uint64_t free = 0;  // before what is being staged took its share
  Options options;
  // Models a disk whose free space shrinks as staged payloads grow: it returns the configured free
  // value minus the bytes already in staging payloads.
  options.FreeSpace = [&](const fs::path& dir) -> base::Result<std::uint64_t> {
    EXPECT_EQ(dir, tmp / "q" / FolderName(testSession(), 42));
    std::uint64_t staged = 0;
    for (const auto& n : staging(dir)) staged += fs::file_size(dir / n / "payload");
    return free - staged;
  };
  auto q = Queue::New(tmp / "q", testSession(), 42, options);
  ASSERT_TRUE(q);
  qp_testing::WriteFile(tmp / "scan.pdf", std::string(2000, 'x'));
  const Data big = smallData(std::string(2000, 'x'));
  struct Case {
    std::string name;
    std::function<base::Result<std::string>()> enqueue;
  } cases[] = {
      {"in memory", [&] { return (*q)->EnqueueData(base::Context::Background(), big); }},
      {"staged", [&] { return enqueueStaged(**q, big); }},
      {"by path", [&] { return (*q)->Enqueue(base::Context::Background(), {7, (tmp / "scan.pdf").string()}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = jobs((*q)->Root());
    // With the reserve plus 1500 free, a 2000-byte payload would leave 500 under the reserve, so
    // it is refused whichever way it comes.
    free = kDiskReserve + 1500;
    auto refused = c.enqueue();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(DiskNearlyFull())) << refused.error().Message();
    EXPECT_EQ(jobs((*q)->Root()), before);
    EXPECT_TRUE(staging((*q)->Root()).empty());
    // A refused by-path enqueue keeps its source.
    EXPECT_TRUE(fs::exists(tmp / "scan.pdf"));
    // The reserve plus 2000 free leaves exactly the reserve after 2000 bytes, which is allowed:
    // only less than the reserve is refused.
    free = kDiskReserve + 2000;
    EXPECT_TRUE(c.enqueue()) << "what fits is queued";
  }
  // One job per case; the refused attempts added none.
  EXPECT_EQ(jobs((*q)->Root()).size(), 3u);
}

// Every storage call of an enqueue failing in turn: the producer gets an error and the queue is
// left as it was.
TEST(QueueFaults, FailedCallLeavesNothing) {
  using base::FileOp;
  // For each way and each storage operation, fail the op's first call, then its second, and so on,
  // until the enqueue no longer reaches the failing call.
  for (const Producer& producer : producers()) {
    SCOPED_TRACE(producer.name);
    std::vector<FileOp> ops = {FileOp::kList,  FileOp::kMakeDir, FileOp::kCreate,  FileOp::kWrite, FileOp::kSync,
                               FileOp::kClose, FileOp::kRename,  FileOp::kSyncDir, FileOp::kLock};
    // Only the staged way removes a file during a successful enqueue, so only it is tried with a
    // failing Remove.
    if (producer.name == "staged") ops.push_back(FileOp::kRemove);  // of its producer lock
    for (FileOp op : ops) {
      for (std::uint64_t n = 1;; ++n) {
        qp_testing::TempDir tmp;
        base::FaultFileSystem ffs;
        auto q = Queue::New(tmp.path(), testSession(), 42, Options{&ffs, nullptr});
        ASSERT_TRUE(q);
        // A committed first job gives the failing enqueue something to disturb; it must come
        // through intact.
        auto first = (*q)->EnqueueData(base::Context::Background(), smallData("first"));
        ASSERT_TRUE(first);
        auto before = ffs.Calls(op);
        ffs.FailNth(op, n);
        auto got = producer.enqueue(**q, smallData("second"));
        // Comparing call counts tells whether the fault was reached; if not, the enqueue must
        // succeed and the loop moves on to the next op.
        bool hit = ffs.Calls(op) - before >= n;
        ffs.ClearFaults();
        if (!hit) {
          EXPECT_TRUE(got) << "op " << int(op) << " n " << n;
          // Stopping at n of 1 would mean the enqueue never calls op, though the list expects it
          // to.
          EXPECT_GT(n, 1u) << "op " << int(op) << " is never called by an enqueue";
          break;
        }
        EXPECT_FALSE(got) << "op " << int(op) << " n " << n;
        EXPECT_EQ(jobs((*q)->Root()), std::vector<std::string>{*first}) << "op " << int(op) << " n " << n;
        EXPECT_TRUE(staging((*q)->Root()).empty()) << "op " << int(op) << " n " << n;
        EXPECT_EQ(qp_testing::ReadFile((*q)->Root() / *first / "payload"), "first");
      }
    }
  }
}

// A power cut at every storage call of an enqueue: the acknowledged job survives whole, a job whose
// enqueue did not return is either absent or (cut after the committing rename) whole, and the queue
// works on afterwards.
TEST(QueueFaults, PowerCutAtEveryCall) {
  using base::FileOp;
  for (const Producer& producer : producers()) {
    SCOPED_TRACE(producer.name);
    for (std::uint64_t n = 1;; ++n) {
      qp_testing::TempDir tmp;
      base::FaultFileSystem ffs;
      auto q = Queue::New(tmp.path(), testSession(), 42, Options{&ffs, nullptr});
      ASSERT_TRUE(q);
      auto first = (*q)->EnqueueData(base::Context::Background(), smallData("first"));
      ASSERT_TRUE(first);
      auto before = ffs.Calls(FileOp::kAny);
      // CrashAtNth stops the n-th storage call of any kind, as a power cut would; n grows until
      // the enqueue finishes without reaching it.
      ffs.CrashAtNth(FileOp::kAny, n);
      auto got = producer.enqueue(**q, smallData("second"));
      bool hit = ffs.Calls(FileOp::kAny) - before >= n;
      ffs.ClearFaults();
      if (!hit) {
        EXPECT_TRUE(got);
        // The previous n was reached, so the enqueue makes at least n-1 storage calls; requiring n
        // above 10 means at least ten.
        EXPECT_GT(n, 10u);
        break;
      }
      EXPECT_FALSE(got) << "call " << n;
      // The crashed queue object is discarded and a new one opened over the same files and file
      // system, as after a restart.
      q->reset();
      auto reopened = Queue::New(tmp.path(), testSession(), 42, Options{&ffs, nullptr});
      ASSERT_TRUE(reopened);
      auto left = jobs((*reopened)->Root());
      ASSERT_GE(left.size(), 1u) << "call " << n;
      ASSERT_LE(left.size(), 2u) << "call " << n;
      // Names sort in creation order, so the first job stays first; a second one, if present, is
      // the crashed enqueue's job and must be whole.
      EXPECT_EQ(left[0], *first);
      for (const auto& id : left) {
        auto dir = (*reopened)->Root() / id;
        EXPECT_EQ(qp_testing::ReadFile(dir / "payload"), id == *first ? "first" : "second") << "call " << n;
        EXPECT_TRUE(ParseJob(qp_testing::ReadFile(dir / "job.json"))) << "call " << n;
      }
      // After the restart the queue must take a third job, leave no staging behind, and name the
      // new job after every survivor.
      auto after = (*reopened)->EnqueueData(base::Context::Background(), smallData("third"));
      ASSERT_TRUE(after) << after.error().Message();
      EXPECT_TRUE(staging((*reopened)->Root()).empty());
      EXPECT_EQ(jobs((*reopened)->Root()).back(), *after);
    }
  }
}

TEST(PageCounter, Table) {
  std::string lin = "%PDF-1.5\n1 0 obj <</Linearized 1>>\n";
  std::string late = "%PDF-1.5\n" + std::string(1100, ' ') + "<</Linearized 1>>\n";
  // Blanks between /Type and /Page are allowed, and /Pages is not a page. A mismatch restarts
  // matching at the next /Type. A second startxref gives 0 unless Linearized appears early, and
  // after 1100 blanks it no longer counts. Any /ObjStm gives 0.
  struct Case {
    std::string name, pdf;
    std::int64_t want;
  } cases[] = {
      {"one page", "<</Type/Page>>", 1},
      {"blank between names", "<</Type \r\n\t/Page >>", 1},
      {"pages tree", "<</Type/Pages>>", 0},
      {"restart on T", "/Type/Type/Page/", 1},
      {"two xrefs", "/Type/Page\nstartxref startxref", 0},
      {"linearized two xrefs", lin + "/Type/Page\nstartxref startxref", 1},
      {"linearized late", late + "/Type/Page\nstartxref startxref", 0},
      {"object stream", "/Type/Page /ObjStm startxref", 0},
      {"three pages", "/Type/Page /Type/Page\n/Type/Page>>", 3},
  };
  for (const auto& c : cases) {
    // Feeding 1-byte and 3-byte chunks splits tokens at every point, so the counter must carry
    // partial matches across Feed calls; 4096 feeds each case whole.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      PageCounter counter;
      for (std::size_t i = 0; i < c.pdf.size(); i += chunk) counter.Feed(std::string_view(c.pdf).substr(i, chunk));
      EXPECT_EQ(counter.Pages(), c.want) << c.name << " chunk " << chunk;
    }
  }
}

TEST(ParseRequest, Table) {
  // Each argument is a JSON-encoded string, in order: document, path, replace, doNotDelete.
  auto req = [](std::vector<std::string> args) {
    protocol::Request r;
    r.Method = "UploadDocument";
    r.Args = std::move(args);
    return r;
  };
  // Replace as "true" and doNotDelete as "0" show that both words and digits are accepted as
  // flags.
  auto ok = ParseRequest(req({R"("12")", R"("/x/a.pdf")", R"("true")", R"("0")"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Document, 12);
  EXPECT_EQ(ok->Path, "/x/a.pdf");
  EXPECT_TRUE(ok->Replace);
  EXPECT_FALSE(ok->DoNotDelete);
  // The document must parse wholly as a positive integer, so "0" and "12x" fail; "yes" and
  // mixed-case "TRUe" are not flags, while "1" is.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } rejects[] = {
      {{R"("0")", R"("p")", R"("false")", R"("false")"}, "UploadDocument requires a positive document ID"},
      {{R"("12x")", R"("p")", R"("false")", R"("false")"}, "UploadDocument requires a positive document ID"},
      {{R"("12")", R"("p")", R"("yes")", R"("false")"}, "invalid UploadDocument replace flag"},
      {{R"("12")", R"("p")", R"("1")", R"("TRUe")"}, "invalid UploadDocument doNotDelete flag"},
  };
  for (const auto& c : rejects) EXPECT_EQ(ParseRequest(req(c.args)).error().Message(), c.want);
  // Too few arguments, or one that is not a JSON string such as a bare 12, is Malformed rather
  // than a field error.
  EXPECT_TRUE(ParseRequest(req({R"("12")", R"("p")"})).error().Is(protocol::Malformed()));
  EXPECT_TRUE(ParseRequest(req({"12", R"("p")", R"("1")", R"("1")"})).error().Is(protocol::Malformed()));
}

TEST(ContentType, Table) {
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{{"a.pdf", "application/pdf"},
                                                                            {"A.PDF", "application/pdf"},
                                                                            {"b.png", "image/png"},
                                                                            {"c.JPG", "image/jpeg"},
                                                                            {"c.jpeg", "image/jpeg"},
                                                                            {"d.tif", "image/tiff"},
                                                                            {"d.TIFF", "image/tiff"},
                                                                            {"e.txt", ""},
                                                                            {"pdf", ""},
                                                                            {"", ""}}) {
    // The extension after the last dot decides, case-insensitively; "pdf" with no dot, and an
    // empty name, give "".
    EXPECT_EQ(ContentType(name), want) << name;
  }
}

}  // namespace
}  // namespace sablekit::uploads
