/*
 * Tests TaskScheduler, which stores task definitions as files under the folder given to its
 * constructor and is driven by command-line style arguments through Run. A result's status holds a
 * value on success; output carries the message and starts with "ERROR: " on refusal. The first
 * test takes one task through create, a refused re-create, a forced replace, delete and a second
 * delete. The second feeds invalid argument lists and checks that none succeeds or writes outside
 * the root.
 */
#include "src/platform/tasks.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

// The backslash separates folders in a task name: this one is stored as Vantorium/Quillpost
// Update.xml under the root.
const std::string kName = "Vantorium\\Quillpost Update";

TEST(TaskScheduler, CreatesReplacesQueriesAndDeletesTasksByteForByte) {
  qp_testing::TempDir tmp;
  TaskScheduler tasks(tmp / "tasks");
  // The explicit length keeps the embedded zero bytes, so the comparison after create shows the
  // definition is kept byte for byte rather than as a C string.
  std::string first("\xff\xfe<\0T\0", 6);
  qp_testing::WriteFile(tmp / "a.xml", first);
  qp_testing::WriteFile(tmp / "b.xml", "second");

  EXPECT_FALSE(tasks.Run({"/Query", "/TN", kName}).status.has_value());
  auto created = tasks.Run({"/Create", "/TN", kName, "/XML", (tmp / "a.xml").string()});
  ASSERT_TRUE(created.status.has_value()) << created.output;
  EXPECT_EQ(tasks.Definition(kName).value_or(""), first);
  EXPECT_TRUE(fs::exists(tmp / "tasks" / "Vantorium" / "Quillpost Update.xml"));
  // Lower-case option names are accepted as well.
  EXPECT_TRUE(tasks.Run({"/query", "/tn", kName}).status.has_value());

  // Without /F an existing task stays; with it, it is replaced.
  auto again = tasks.Run({"/Create", "/TN", kName, "/XML", (tmp / "b.xml").string()});
  EXPECT_FALSE(again.status.has_value());
  EXPECT_NE(again.output.find("already exists"), std::string::npos) << again.output;
  EXPECT_EQ(tasks.Definition(kName).value_or(""), first);
  ASSERT_TRUE(tasks.Run({"/Create", "/TN", kName, "/XML", (tmp / "b.xml").string(), "/F"}).status.has_value());
  EXPECT_EQ(tasks.Definition(kName).value_or(""), "second");

  ASSERT_TRUE(tasks.Run({"/Delete", "/TN", kName, "/F"}).status.has_value());
  EXPECT_FALSE(tasks.Definition(kName).has_value());
  auto gone = tasks.Run({"/Delete", "/TN", kName, "/F"});
  EXPECT_FALSE(gone.status.has_value());
  EXPECT_NE(gone.output.find("does not exist"), std::string::npos);
}

TEST(TaskScheduler, RefusesWhatItDoesNotUnderstand) {
  qp_testing::TempDir tmp;
  TaskScheduler tasks(tmp / "tasks");
  qp_testing::WriteFile(tmp / "t.xml", "x");
  qp_testing::WriteFile(tmp / "empty.xml", "");
  const std::string xml = (tmp / "t.xml").string();
  // Empty arguments, an unknown verb, a missing /TN or /XML, a name with '..', an empty part or a
  // forward slash, a missing or empty XML file, an unsupported option, and /Delete with /XML or
  // without a name.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"/Run", "/TN", kName},
      {"/Create", "/TN", kName},
      {"/Create", "/XML", xml},
      {"/Create", "/TN", "..\\escape", "/XML", xml},
      {"/Create", "/TN", "a\\\\b", "/XML", xml},
      {"/Create", "/TN", "a/b", "/XML", xml},
      {"/Create", "/TN", kName, "/XML", (tmp / "missing.xml").string()},
      {"/Create", "/TN", kName, "/XML", (tmp / "empty.xml").string()},
      {"/Create", "/TN", kName, "/XML", xml, "/RU", "x"},
      {"/Delete", "/TN", kName, "/XML", xml},
      {"/Delete", "/TN"},
  };
  for (const auto& args : refused) {
    auto got = tasks.Run(args);
    EXPECT_FALSE(got.status.has_value()) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(got.output.starts_with("ERROR: ")) << got.output;
  }
  EXPECT_FALSE(fs::exists(tmp / "escape.xml"));
  EXPECT_FALSE(TaskScheduler("").Run({"/Create", "/TN", kName, "/XML", xml}).status.has_value());
}

}  // namespace
}  // namespace quillpost::platform
