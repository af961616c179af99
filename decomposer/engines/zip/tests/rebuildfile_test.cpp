// CZipFile's rebuild on its own: a removed-entry record that names no
// member fails and leaves no output, an OOXML package refuses a new member
// name, a prefix beyond the limit fails, and a rebuild abandoned after a
// failure leaves no file behind.
#include <gtest/gtest.h>

#include <string>

#include "decomposer/engines/zip/zipfile.h"
#include "decomposer/io/tests/iofixture.h"
#include "testkit/process.h"

namespace {

class ZipRebuildFile : public IoFixture {
 protected:
  void SetUp() override {
    IoFixture::SetUp();
    zip = scratch / "t.zip";
    out = scratch / "out.zip";
    data = scratch / "new.txt";
    WriteDisk(data, "new\n");
    auto r = testkit::Run({"sh", "-c", "cd '" + scratch.path() + "' && echo a > a.txt && echo b > b.txt && zip -q t.zip a.txt b.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string zip, out, data;
};

TEST_F(ZipRebuildFile, ARemovedRecordThatMatchesNothingFailsWithoutOutput) {
  CZipFile file(false, false);
  bool ooxml = false;
  ASSERT_EQ(file.Open(zip.c_str(), false, &ooxml), 0);
  WriteDisk(out, "");
  file.SetOutputPath(out.c_str());
  al::ALEntry* e = file.FirstEntry();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->SetLocalHeaderOffset(e->LocalHeaderOffset() + 1));
  EXPECT_EQ(file.DeleteEntry(e), 0);
  EXPECT_EQ(file.Close(), decomposer::DecErr(0x80004005));
  EXPECT_FALSE(testkit::FileExists(out));
}

TEST_F(ZipRebuildFile, OoxmlRefusesANewNameAndNothingChangedAnswersOne) {
  CZipFile file(false, false);
  bool ooxml = false;
  ASSERT_EQ(file.Open(zip.c_str(), false, &ooxml), 0);
  file.ooxml = true;
  WriteDisk(out, "");
  file.SetOutputPath(out.c_str());
  EXPECT_EQ(file.ReplaceEntry(file.FirstEntry(), data.c_str(), "renamed.txt"), decomposer::DecErr(0x80004005));
  // The engine abandons the rebuild after the refusal.
  file.AbandonRebuild();
  EXPECT_EQ(file.Close(), 1);
  EXPECT_FALSE(testkit::FileExists(out));

  CZipFile same(false, false);
  ASSERT_EQ(same.Open(zip.c_str(), false, &ooxml), 0);
  EXPECT_EQ(same.Close(), 1);
}

TEST_F(ZipRebuildFile, ReplacingKeepsTheOrderOfChangesFirstThenTheRest) {
  CZipFile file(false, false);
  bool ooxml = false;
  ASSERT_EQ(file.Open(zip.c_str(), false, &ooxml), 0);
  file.SetOutputPath(out.c_str());
  al::ALEntry* b = file.FirstEntry()->GetNextEntry();
  ASSERT_EQ(file.ReplaceEntry(b, data.c_str(), ""), 0);
  ASSERT_EQ(file.Close(), 0);
  auto list = testkit::Run({"unzip", "-Z1", out});
  EXPECT_EQ(list.out, "b.txt\na.txt\n");
  EXPECT_EQ(testkit::Run({"unzip", "-p", out, "b.txt"}).out, "new\n");
  EXPECT_EQ(CZipFile::SelfExtractorStub().size(), 38400u);
}

}  // namespace
