#include "src/vtm/records.h"

#include <gtest/gtest.h>

namespace quillpost::vtm {
namespace {

using sablekit::base::Json;
using sablekit::base::Marshal;
using sablekit::base::OrderedJson;

// What the server receives: keys in the records' own order, not sorted.
TEST(VtmRecords, WireBytes) {
  struct Case {
    const char* name;
    OrderedJson record;
    const char* want;
  } cases[] = {
      {"document with a name and a type only", Document{.Name = "Invoice 7", .Type = 5},
       R"({"name":"Invoice 7","type":5})"},
      {"empty document", Document{}, "{}"},
      {"full document",
       Document{.ID = 1,
                .Name = "n",
                .Type = 2,
                .Store = 3,
                .Folder = 4,
                .FT = "a b",
                .Note = "x",
                .AutoFill = true,
                .Values = {{"f1", "v1"}, {"a0", "v0"}}},
       R"({"id":1,"name":"n","type":2,"store":3,"folder":4,"ft":"a b","note":"x","auto_fill":true,)"
       R"("values":[{"field":"f1","value":"v1"},{"field":"a0","value":"v0"}]})"},
      {"document patch", Document{.Note = "checked", .Values = {{"total", "12.50"}}},
       R"({"note":"checked","values":[{"field":"total","value":"12.50"}]})"},
      {"doc type",
       DocType{.ID = 9,
               .Name = "Invoice",
               .Code = "INV",
               .Fields = {{"f", "Total"}},
               .Barcodes = {{"Code128", "INV\\d+"}},
               .FolderCode = "F1"},
       R"({"id":9,"name":"Invoice","code":"INV","fields":[{"id":"f","label":"Total"}],)"
       R"("barcodes":[{"type":"Code128","format":"INV\\d+"}],"folder_code":"F1"})"},
      {"doc type with override", DocType{.ID = 1, .Override = BarcodeOverride{{{"QR", "X", true}}}},
       R"({"id":1,"name":"","code":"","fields":[],"barcodes":[],"folder_code":"",)"
       R"("override":{"barcodes":[{"type":"QR","format":"X","ignore":true}]}})"},
      {"store", Store{.ID = 2, .Name = "NY", .Code = "S1", .Vars = {{"b", "2"}, {"a", "1"}}},
       R"({"id":2,"name":"NY","code":"S1","vars":{"a":"1","b":"2"}})"},
      {"folder", Folder{.ID = 3, .Name = "Clients", .Code = "C", .Parent = 1},
       R"({"id":3,"name":"Clients","code":"C","parent":1})"},
      {"new top-level folder", NewFolder{"Archive", 0}, R"({"name":"Archive"})"},
      {"new sub-folder", NewFolder{"Acme Ltd", 10}, R"({"name":"Acme Ltd","parent":10})"},
      {"e-mail alert", EmailAlertBody{"Watched folder", "a.pdf failed"},
       R"({"Subject":"Watched folder","Body":"a.pdf failed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.record), c.want) << c.name;
}

TEST(VtmRecords, ReadsWhatItWrites) {
  Document full{.ID = 1,
                .Name = "n",
                .Type = 2,
                .Store = 3,
                .Folder = 4,
                .FT = "a b",
                .Note = "x",
                .AutoFill = true,
                .Values = {{"f1", "v1"}}};
  auto back = Json::parse(Marshal(OrderedJson(full))).get<Document>();
  EXPECT_EQ(Marshal(OrderedJson(back)), Marshal(OrderedJson(full)));

  auto decoded = Json::parse(R"({"id":3,"fields":null,"override":{"barcodes":[{"type":"QR","format":"A"}]},"extra":1})")
                     .get<DocType>();
  EXPECT_EQ(decoded.ID, 3);
  ASSERT_TRUE(decoded.Override);
  EXPECT_EQ(decoded.Override->Barcodes.size(), 1u);
  EXPECT_THROW(Json::parse(R"({"id":"three"})").get<DocType>(), Json::exception);
}

TEST(VtmRecords, AllBarcodesAndHasField) {
  DocType t{.Fields = {{"total", "Total"}}, .Barcodes = {{"Code128", "A"}}};
  EXPECT_EQ(t.AllBarcodes().size(), 1u);
  t.Override = BarcodeOverride{{{"QR", "B"}, {"QR", "C"}}};
  auto all = t.AllBarcodes();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Format + all[1].Format + all[2].Format, "ABC");
  EXPECT_EQ(t.Barcodes.size(), 1u);
  EXPECT_TRUE(t.HasField("total"));
  EXPECT_FALSE(t.HasField("Total"));
}

TEST(VtmRecords, SetValues) {
  Document d{.Values = {{"a", "1"}, {"b", "2"}, {"a", "3"}}};
  d.SetValues({{"a", "new"}, {"c", "added"}});
  ASSERT_EQ(d.Values.size(), 4u);
  EXPECT_EQ(d.Values[0].Value, "new");
  EXPECT_EQ(d.Values[1].Value, "2");
  EXPECT_EQ(d.Values[2].Value, "new");
  EXPECT_EQ(d.Values[3].Field, "c");
  EXPECT_EQ(d.Values[3].Value, "added");
}

}  // namespace
}  // namespace quillpost::vtm
