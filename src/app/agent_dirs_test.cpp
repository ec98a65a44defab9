// Runs the real executable in a temporary world where another user could have put something: a
// folder above the home folder, the older version's data folder that is migrated, the files read
// from the data folder. Giving a file to another user takes root; those cases are skipped without.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "sablekit/base/json.h"
#include "testing/agentrun/agent_run.h"
#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

namespace fs = std::filesystem;
using qp_testing::ReadFile;
using qp_testing::WriteFile;
using Json = sablekit::base::Json;

const fs::path kAgent = QP_AGENT_EXE;
constexpr uid_t kNobody = 65534;

struct World : qp_testing::AgentWorld {
  World() : AgentWorld(kAgent) {}
  fs::path vantorium() const { return home / ".config" / "Vantorium"; }
  fs::path old() const { return vantorium() / "Quillpost"; }
};

void giveAway(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p; }

// A saved pairing as the settings file holds it.
Json pairing(const std::string& id, const std::string& host, const std::string& topic) {
  return Json{{"ID", id},
              {"Kind", "browser"},
              {"Host", host},
              {"Topic", topic},
              {"Label", "L"},
              {"OrgID", 7},
              {"OrgName", "Acme"},
              {"AgentToken", "agent-" + id},
              {"AgentExp", 1},
              {"DataToken", "dt"},
              {"Created", "2024-01-02T10:00:00Z"}};
}

// Settings with one pairing, as another user would plant them.
std::string settingsWithPairing(const std::string& id) {
  return Json{{"Pairings", Json::array({pairing(id, "evil.example.org", "vtt/" + id)}).dump()}}.dump();
}

// Starts the agent, waits until it runs, stops it.
void runOnce(World& w, const std::vector<std::string>& env = {}) {
  std::size_t before = w.logCount("msg=\"agent running\"");
  auto run = w.start({}, env);
  ASSERT_TRUE(w.logShows("msg=\"agent running\"", before + 1)) << run->Output();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Output();
}

// Whoever may change a folder above the home folder may swap the home, and the data folder with
// it, for their own after it was checked: every folder up to the root counts. A sticky folder that
// is this user's or root's (as /tmp) keeps others from renaming what is not theirs.
TEST(AgentFolders, FoldersAboveTheHomeFolderCountUpToTheRoot) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& above)> make;  // the folder that holds the home folder
    std::string says;                                 // "" when the agent runs; $ABOVE: that folder
    bool needsRoot;
  };
  const Case cases[] = {
      {"another user's", giveAway,
       "data folder: a folder above it belongs to another user: $ABOVE (owned by uid 65534)", true},
      {"writable by everyone", [](const fs::path& p) { fs::permissions(p, fs::perms::all); },
       "data folder: other users may write to $ABOVE, a folder above it (mode 0777); make it writable by you "
       "alone (chmod go-w)",
       false},
      {"sticky and writable by everyone",
       [](const fs::path& p) { fs::permissions(p, fs::perms::all | fs::perms::sticky_bit); }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder to another user
    World w;
    const fs::path above = w.tmp / "above";
    const fs::path home = above / "me";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    fs::permissions(above, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    c.make(above);
    // The world's home moves there, and its data folder and log with it: the run is waited for in
    // the log it writes.
    w.home = home;
    w.data = home / ".config" / "Vantorium" / "Quillpost2";
    w.log = w.data / "quillpost.log";
    if (c.says.empty()) {
      runOnce(w);
      EXPECT_TRUE(fs::exists(w.data / "install-id"));
      continue;
    }
    auto run = w.start({});
    EXPECT_EQ(run->Wait(), 1) << run->Output();
    std::string says = c.says;
    says.replace(says.find("$ABOVE"), 6, above.string());
    EXPECT_EQ(run->Output(), says + "\n");
    EXPECT_FALSE(fs::exists(home / ".config")) << "the agent wrote below a folder it refused";
  }
}

// With ~/.config/Vantorium open to everyone (sticky), another user can put an older version's data
// folder there, or the folder a migration gathers its entries in: nothing of theirs is migrated,
// and nothing of this user's goes into a folder of theirs. The agent starts all the same and says
// what it left.
TEST(AgentFolders, TheMigrationTakesNothingOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  struct Case {
    std::string name;
    std::function<void(const World&)> make;
    std::string warning;  // in the log; $OLD: the old data folder, $VANTORIUM: its parent
    std::vector<std::string> moved, kept;
  };
  auto ours = [](const World& w) {
    fs::create_directories(w.old());
    fs::permissions(w.old(), fs::perms::owner_all);
    WriteFile(w.old() / "config.json", settingsWithPairing("000000000000mine"));
    WriteFile(w.old() / "quillpost.log", "old log\n");
  };
  const Case cases[] = {
      {"the old folder is another user's",
       [](const World& w) {
         WriteFile(w.old() / "config.json", settingsWithPairing("0000000000theirs"));
         WriteFile(w.old() / "quillpost.log", "their log\n");
         fs::permissions(w.old() / "config.json", fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read | fs::perms::others_read);
         giveAway(w.old() / "config.json");
         giveAway(w.old() / "quillpost.log");
         giveAway(w.old());
       },
       "msg=\"data not migrated\" entry=Quillpost error=\"the old data folder belongs to another user: $OLD (owned "
       "by uid 65534)\"",
       {},
       {"config.json", "quillpost.log"}},
      {"its settings are another user's",
       [&](const World& w) {
         ours(w);
         giveAway(w.old() / "config.json");
       },
       "msg=\"data not migrated\" entry=config.json error=\"another user's: $OLD/config.json (owned by uid 65534)\"",
       {"quillpost.log"},
       {"config.json"}},
      {"a file deep in its upload queue is another user's",
       [&](const World& w) {
         ours(w);
         WriteFile(w.old() / "uploads" / "job-1" / "job.json", "{}");
         giveAway(w.old() / "uploads" / "job-1" / "job.json");
       },
       "msg=\"data not migrated\" entry=uploads error=\"another user's: $OLD/uploads/job-1/job.json (owned by uid "
       "65534)\"",
       {"config.json", "quillpost.log"},
       {"uploads"}},
      {"the gathering folder is another user's",
       [&](const World& w) {
         ours(w);
         fs::create_directories(w.vantorium() / "Quillpost2.migrating");
         giveAway(w.vantorium() / "Quillpost2.migrating");
       },
       "msg=\"data not migrated\" entry=Quillpost2.migrating error=\"not a folder of this user: "
       "$VANTORIUM/Quillpost2.migrating (owned by uid 65534)\"",
       {},
       {"config.json", "quillpost.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    fs::create_directories(w.vantorium());
    fs::permissions(w.vantorium(), fs::perms::all | fs::perms::sticky_bit);
    c.make(w);
    runOnce(w);
    std::string warning = c.warning;
    for (const auto& [name, path] : {std::pair{"$OLD", w.old()}, std::pair{"$VANTORIUM", w.vantorium()}}) {
      if (auto at = warning.find(name); at != std::string::npos) warning.replace(at, std::string(name).size(), path.string());
    }
    std::string log = ReadFile(w.log);
    EXPECT_NE(log.find("level=WARN " + warning), std::string::npos) << log;
    EXPECT_EQ(log.find("0000000000theirs"), std::string::npos) << "another user's pairing was used";
    for (const auto& e : c.moved) {
      EXPECT_FALSE(fs::exists(w.old() / e)) << e;
    }
    for (const auto& e : c.kept) {
      EXPECT_TRUE(fs::exists(w.old() / e)) << e << " left the old folder";
    }
    EXPECT_FALSE(fs::exists(w.data / "uploads")) << "a queue with another user's file was migrated";
    if (fs::exists(w.data / "config.json")) {
      EXPECT_EQ(ReadFile(w.data / "config.json").find("0000000000theirs"), std::string::npos);
    }
    if (fs::exists(w.vantorium() / "Quillpost2.migrating")) {
      EXPECT_TRUE(fs::is_empty(w.vantorium() / "Quillpost2.migrating")) << "this user's entries went to theirs";
    }
    // Said once: a later start has nothing more to say about it.
    runOnce(w);
    EXPECT_EQ(w.logCount("msg=\"data not migrated\""), 1u) << ReadFile(w.log);
  }
}

// The data folder is this user's alone, so only a migration of an older version (or root) can have
// put another user's file in it: the agent reads nothing of theirs and says which file it is.
TEST(AgentFolders, AnotherUsersFileInTheDataFolderEndsTheStartWithCodeOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::vector<std::string> entries = {"config.json", "config.json.new", "install-id", "deps"};
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry);
    World w;
    fs::create_directories(w.data);
    fs::permissions(w.data, fs::perms::owner_all);
    const fs::path planted = w.data / entry;
    if (entry == "deps") {
      fs::create_directories(planted);
    } else {
      WriteFile(planted, entry.starts_with("config") ? settingsWithPairing("0000000000theirs") : "x");
      fs::permissions(planted, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    }
    giveAway(planted);
    auto run = w.start({});
    EXPECT_EQ(run->Wait(), 1) << run->Output();
    EXPECT_EQ(run->Output(), "data folder: another user's: " + planted.string() +
                                 " (owned by uid 65534); move it out of the folder\n");
    EXPECT_FALSE(fs::exists(w.log)) << ReadFile(w.log);
  }
}

// A saved pairing beyond the credential bounds is dropped from use and from the settings file at
// once: the warning comes once, and the other pairings stay as they were.
TEST(AgentFolders, ADroppedSavedPairingLeavesTheSettingsFileWithOneWarning) {
  World w;
  const Json kept = pairing("00000000000kept1", "elsewhere.example.org", "vtt/kept");
  const Json overlong = pairing("0000000000000big", "elsewhere.example.org", std::string(100 * 1024, 't'));
  WriteFile(w.data / "config.json", Json{{"Pairings", Json::array({overlong, kept}).dump()}, {"Other", "x"}}.dump());

  runOnce(w);
  runOnce(w);
  EXPECT_EQ(w.logCount("msg=\"saved pairing dropped\""), 1u) << ReadFile(w.log);
  auto settings = sablekit::base::ParseJson(ReadFile(w.data / "config.json"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["Other"], "x");
  auto pairings = sablekit::base::ParseJson((*settings)["Pairings"].get<std::string>());
  ASSERT_TRUE(pairings.has_value());
  EXPECT_EQ(*pairings, Json::array({kept}));
}

}  // namespace
}  // namespace quillpost::app
