/*
 * Tests of the shortcut helpers: where a shortcut goes beside a watched file, the exact bytes one
 * holds, reading a link's state back from written and hand-made files, and turning outside text
 * into part of a file name. The write-then-read test relies on WriteShortcut and ReadLinkState
 * agreeing on the URL form, so a change to one side must keep the other in step.
 */
#include "src/watch/shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support/temp_dir.h"

namespace quillpost::watch {
namespace {

// Only the last extension of the base name is replaced. A dot in a folder name is left alone,
// either slash kind ends the folder part, and a name without an extension gets .url appended, so
// archive.tar.gz becomes archive.tar.url.
TEST(WatchShortcut, PathBesideTheFile) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"/in/scan.pdf", "/in/scan.url"},
      {"/in/scan.tif", "/in/scan.url"},
      {"/in/scan", "/in/scan.url"},
      {"/in/a.b/scan", "/in/a.b/scan.url"},
      {"C:\\In\\scan.pdf", "C:\\In\\scan.url"},
      {"C:\\In.x\\scan", "C:\\In.x\\scan.url"},
      {"/in/archive.tar.gz", "/in/archive.tar.url"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortcutPath(c.file), c.want) << c.file;
}

// The expected text fixes CRLF line ends and a document address of the form documents?doc=N. A
// doubled trailing slash on the origin collapses to one. The error message is form-encoded (space
// as +, newline as %0A, colon as %3A) with the attempt count added as a last line. Without an icon
// file, no icon lines are written.
TEST(WatchShortcut, ExactBytes) {
  EXPECT_EQ(ShortcutText(DocumentAddress("https://v.example/", 42), "/home/u/.config/Quillpost2/quillpost.png"),
            "[InternetShortcut]\r\n"
            "URL=https://v.example/documents?doc=42\r\n"
            "IconIndex=0\r\n"
            "IconFile=/home/u/.config/Quillpost2/quillpost.png\r\n");
  EXPECT_EQ(ShortcutText(ErrorAddress("https://v.example//", "Missing barcode on first page", 3)),
            "[InternetShortcut]\r\n"
            "URL=https://v.example/error?msg=Missing+barcode+on+first+page%0AAttempts%3A+3\r\n")
      << "no icon file, no icon";
}

// The file goes through the real file system. The written mode is expected to be exactly 0644, and
// Mod has a value for a file that exists.
TEST(WatchShortcut, ReadsBackWhatItWrites) {
  qp_testing::TempDir dir;
  auto path = (dir / "a.url").string();

  ASSERT_TRUE(WriteShortcut(path, DocumentAddress("https://v.example", 42)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto doc = ReadLinkState(path);
  EXPECT_EQ(doc.Doc, 42);
  EXPECT_EQ(doc.Msg, "");
  EXPECT_TRUE(doc.Mod.has_value());

  ASSERT_TRUE(WriteShortcut(path, ErrorAddress("https://v.example", "Failed: /in/a b.pdf\nError: 500", 7)));
  auto err = ReadLinkState(path);
  EXPECT_EQ(err.Doc, 0);
  // The reader returns the whole decoded message, including the attempts line, and also parses the
  // count out of it.
  EXPECT_EQ(err.Msg, "Failed: /in/a b.pdf\nError: 500\nAttempts: 7");
  EXPECT_EQ(err.Attempts, 7);
}

// These files were not written by WriteShortcut: they have spaces around the URL, LF-only lines,
// repeated parameters and lines, a count too large for int64 and raw bytes. A non-numeric doc is
// passed over for the next one, and the first Attempts line wins. Where nothing reads, the result
// is document 0, an empty message and one attempt.
TEST(WatchShortcut, ReadsForeignShortcuts) {
  qp_testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::int64_t doc;
    std::string msg;
    std::int64_t attempts;
  } cases[] = {
      {"lf line ends", "[InternetShortcut]\nURL= https://h/documents?doc=9 \n", 9, "", 1},
      {"first URL line wins", "URL=https://h/x?doc=abc&doc=12\r\nURL=https://h/documents?doc=5\r\n", 12, "", 1},
      {"message without count", "URL=https://h/error?msg=boom", 0, "boom", 1},
      {"count on a later line", "URL=https://h/error?msg=a%0AAttempts%3A+4%0AAttempts%3A+9", 0,
       "a\nAttempts: 4\nAttempts: 9", 4},
      {"huge count saturates", "URL=https://h/error?msg=Attempts%3A+99999999999999999999999", 0,
       "Attempts: 99999999999999999999999", INT64_MAX},
      {"no URL line", "[InternetShortcut]\r\n", 0, "", 1},
      {"binary junk", std::string("\0\xff\xfe URL", 8), 0, "", 1},
  };
  for (const auto& c : cases) {
    auto path = (dir / "s.url").string();
    qp_testing::WriteFile(path, c.content);
    auto st = ReadLinkState(path);
    EXPECT_EQ(st.Doc, c.doc) << c.name;
    EXPECT_EQ(st.Msg, c.msg) << c.name;
    EXPECT_EQ(st.Attempts, c.attempts) << c.name;
  }
  // A missing file reads as no state, and Mod stays empty; the write test above shows Mod set for
  // a file that exists.
  auto missing = ReadLinkState((dir / "none.url").string());
  EXPECT_EQ(missing.Doc, 0);
  EXPECT_EQ(missing.Msg, "");
  EXPECT_FALSE(missing.Mod.has_value());
}

// Slashes, backslashes, line breaks and names made only of one or two dots become underscores, so
// the text can neither leave the folder nor name it. Dots inside a name, three dots and empty text
// pass through unchanged.
TEST(WatchShortcut, OutsideTextStaysInTheFolder) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"INV7", "INV7"}, {"../../etc/x", ".._.._etc_x"},
      {"a\\b", "a_b"},  {".", "_"},
      {"..", "__"},     {"a\nb", "a_b"},
      {"", ""},         {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeNamePart(c.text), c.want) << c.text;

  // A long text is cut to fit a file name, never inside a character.
  EXPECT_EQ(SafeNamePart(std::string(500, 'a')), std::string(kMaxNamePart, 'a'));
  // With one ASCII byte first, the limit falls inside a two-byte character. The cut drops that
  // character's first byte too, leaving kMaxNamePart - 1 bytes that end on a whole character.
  std::string accents;
  while (accents.size() < 400) accents += "\xC3\xA9";  // é
  auto cut = SafeNamePart("x" + accents);
  EXPECT_EQ(cut.size(), kMaxNamePart - 1);
  EXPECT_EQ(cut.substr(1), accents.substr(0, kMaxNamePart - 2));
}

}  // namespace
}  // namespace quillpost::watch
