#include "src/vtm/records.h"

#include <gtest/gtest.h>

namespace quillpost::vtm {
namespace {

using sablekit::base::Json;
using sablekit::base::Marshal;

TEST(VtmRecords, DocumentLeavesOutEmptyKeys) {
  EXPECT_EQ(Marshal(Json(Document{.Name = "Invoice 7", .Type = 5})), R"({"name":"Invoice 7","type":5})");
  EXPECT_EQ(Marshal(Json(Document{})), "{}");

  Document full{.ID = 1, .Name = "n", .Type = 2, .Store = 3, .Folder = 4, .FT = "a b", .Note = "x",
                .AutoFill = true, .Values = {{"f1", "v1"}}};
  EXPECT_EQ(Marshal(Json(full)),
            R"({"auto_fill":true,"folder":4,"ft":"a b","id":1,"name":"n","note":"x","store":3,"type":2,)"
            R"("values":[{"field":"f1","value":"v1"}]})");
  auto back = Json(full).get<Document>();
  EXPECT_EQ(Json(back), Json(full));
}

TEST(VtmRecords, DocTypeKeys) {
  DocType plain{.ID = 9, .Name = "Invoice", .Code = "INV", .Fields = {{"f", "Total"}},
                .Barcodes = {{"Code128", "INV\\d+"}}, .FolderCode = "F1"};
  EXPECT_EQ(Marshal(Json(plain)),
            R"({"barcodes":[{"format":"INV\\d+","type":"Code128"}],"code":"INV","fields":[{"id":"f","label":"Total"}],)"
            R"("folder_code":"F1","id":9,"name":"Invoice"})");
  plain.Override = BarcodeOverride{{{"QR", "X", true}}};
  EXPECT_EQ(Json(plain)["override"], Json::parse(R"({"barcodes":[{"format":"X","ignore":true,"type":"QR"}]})"));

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
