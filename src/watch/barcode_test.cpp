#include "src/watch/barcode.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace quillpost::watch {
namespace {

vtm::DocType docType(std::int64_t id, std::vector<std::string> formats, std::vector<std::string> overrides = {}) {
  vtm::DocType dt;
  dt.ID = id;
  for (auto& f : formats) dt.Barcodes.push_back(vtm::Barcode{"", f, false});
  if (!overrides.empty()) {
    dt.Override = vtm::BarcodeOverride{};
    for (auto& f : overrides) dt.Override->Barcodes.push_back(vtm::Barcode{"", f, false});
  }
  return dt;
}

TEST(WatchFormats, LinesOfDefinitionsInOrder) {
  auto a = docType(1, {"  ^INV\\d+ \n\n(bad\nPO-\\d+"}, {"^OV"});
  a.Barcodes.push_back(vtm::Barcode{"", "^IGNORED", true});
  auto formats = Formats({a, docType(2, {"^X"})});
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& f : formats) got.emplace_back(f.re->pattern(), f.docType.ID);
  EXPECT_EQ(
      got, (std::vector<std::pair<std::string, std::int64_t>>{{"^INV\\d+", 1}, {"PO-\\d+", 1}, {"^OV", 1}, {"^X", 2}}));
}

TEST(WatchGroupPages, Cases) {
  auto formats = Formats({docType(7, {"^X\\d"}), docType(8, {"^Y\\d"})});
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> pages;
    std::vector<std::pair<std::string, std::vector<int>>> want;  // code, pages
    std::vector<std::string> all;
  } cases[] = {
      {"split at each code", {{"X1"}, {}, {"X2"}, {}}, {{"X1", {0, 1}}, {"X2", {2, 3}}}, {"X1", "X2"}},
      {"pages before the first match join it", {{}, {"junk"}, {"X1"}, {}}, {{"X1", {0, 1, 2, 3}}}, {"junk", "X1"}},
      {"same code again", {{"X1"}, {"Y2"}, {"X1"}}, {{"X1", {0, 2}}, {"Y2", {1}}}, {"X1", "Y2", "X1"}},
      {"first matching text decides", {{"nope", "Y1", "X1"}}, {{"Y1", {0}}}, {"nope", "Y1", "X1"}},
      {"no match at all", {{"a"}, {}, {"b"}}, {{"", {0, 1, 2}}}, {"a", "b"}},
      {"no pages", {}, {{"", {}}}, {}},
  };
  for (const auto& c : cases) {
    auto [groups, all] = GroupPages(c.pages, formats);
    std::vector<std::pair<std::string, std::vector<int>>> got;
    for (const auto& g : groups) got.emplace_back(g.code, g.pages);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(all, c.all) << c.name;
  }
  auto [groups, all] = GroupPages({{"Y1"}}, formats);
  ASSERT_TRUE(groups[0].docType);
  EXPECT_EQ(groups[0].docType->ID, 8);
  EXPECT_FALSE(GroupPages({{"z"}}, formats).first[0].docType);
}

TEST(WatchGroupPages, ValuesFromGroups) {
  auto formats = Formats({docType(1, {"^(?P<account__customer>\\d+)-(\\w+)(?P<opt>Z)?"})});
  auto [groups, all] = GroupPages({{"123-abc"}}, formats);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].values,
            (std::map<std::string, std::string>{{"account", "123"}, {"customer", "123"}, {"2", "abc"}, {"opt", ""}}));
}

TEST(WatchStoreFor, Choices) {
  std::vector<vtm::Store> stores = {
      {1, "A", "SA", {{"region", "^N"}}},
      {2, "B", "SB", {{"region", "south"}, {"dept", "[bad"}}},
      {3, "C", "SC", {}},
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    std::int64_t want;
    bool keeps_store_code;
  } cases[] = {
      {"pattern found", {{"region", "North"}}, 1, false},
      {"exact text", {{"region", "south"}}, 2, false},
      {"bad pattern only exact", {{"dept", "[bad"}}, 2, false},
      {"variable wins over storeCode", {{"region", "North"}, {"storeCode", "SC"}}, 1, true},
      {"storeCode", {{"storeCode", "SC"}}, 3, false},
      {"unknown storeCode", {{"storeCode", "ZZ"}}, 0, false},
      {"nothing", {{"other", "x"}}, 0, false},
  };
  for (auto c : cases) {
    EXPECT_EQ(StoreFor(stores, c.values), c.want) << c.name;
    EXPECT_EQ(c.values.count("storeCode") == 1, c.keeps_store_code) << c.name;
  }
}

}  // namespace
}  // namespace quillpost::watch
