// Partial files of downloads, the capped body sink and the reading of the
// content and package information headers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <map>
#include <string>

#include "comm/engine/transfers.h"
#include "comm/store/exceptions.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace transfertest {

// Each test gets its own scratch directory. The store finds its path through a callback that
// captures the fixture, so the store must not be used after the fixture is gone. dir_ is declared
// first and therefore destroyed last, after the finder and the fixture's own hold on the store.
class PartialFiles : public ::testing::Test {
 protected:
  // The data directory has to exist before CreateTransferDirectories makes the two partial
  // directories under it. item.bin is not created here, so a test starts with no download in
  // place.
  void SetUp() override {
    paths_.configDir = dir_ / "config";
    paths_.dataDir = dir_ / "data";
    testkit::MakeDirs(paths_.dataDir, 0700);
    finder_ = std::make_unique<cve::ConfigDataFinder>(paths_);
    cve::CreateTransferDirectories(*finder_);
    destination_ = boost::make_shared<cve::FileDataStore>([this] { return dir_ / "item.bin"; });
  }
  // A missing file and an empty one both give 0, so tests that care about presence ask FileExists
  // instead.
  size_t SizeAt(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? size_t(info.st_size) : 0;
  }

  testkit::ScratchDir dir_;
  cve::PathSetting paths_;
  std::unique_ptr<cve::ConfigDataFinder> finder_;
  boost::shared_ptr<cve::FileDataStore> destination_;
};

// For content, the name starts at the first brace and what precedes it is dropped; otherwise the
// whole name is used. Slashes become spaces, so "../../etc/passwd_autoupgrade.tmp" turns into one
// plain file name that cannot climb out of its directory. An empty result means no partial file:
// no brace, "..", an empty name, or the 301 characters left of the last case.
TEST(PartialNames, FromServerPathsAndPackageNames) {
  struct Case {
    std::string name;
    bool content;
    std::string partial;
  };
  const Case cases[] = {
      {"/content/{ABC-123}/full/pkg.zip", true, "{ABC-123} full pkg.zip"},
      {"/content/plain.bin", true, ""},
      {"/a/{x}", true, "{x}"},
      {"abc_autoupgrade.tmp", false, "abc_autoupgrade.tmp"},
      {"../../etc/passwd_autoupgrade.tmp", false, ".. .. etc passwd_autoupgrade.tmp"},
      {"..", false, ""},
      {"", false, ""},
      {"/x/{" + std::string(300, 'a'), true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cve::CPartialContentHandler::PartialNameOf(c.name, c.content), c.partial) << c.name;
}

// Walks one download through its life: nothing kept, saved, loaded, saved again, deleted. Save and
// load return the number of bytes moved, and 0 when there was nothing to move.
TEST_F(PartialFiles, SaveLoadDeleteAndDirectories) {
  struct stat info;
  ASSERT_EQ(stat((paths_.dataDir + "/Partial Content").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((paths_.dataDir + "/Partial Upgrade").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The last argument picks the directory: true keeps the file under "Partial Content", false
  // under "Partial Upgrade". It also decides whether the name is cut at the brace.
  cve::CPartialContentHandler handler(destination_, "/content/{ABC-123}/full/pkg.zip", *finder_, true);
  const std::string partial = paths_.dataDir + "/Partial Content/{ABC-123} full pkg.zip";
  EXPECT_EQ(handler.LoadPartialContent(), 0u);
  EXPECT_FALSE(handler.DeletePartialContent());
  testkit::WriteFile(dir_ / "item.bin", std::string(1000, 'x'));
  EXPECT_EQ(handler.SavePartialContent(), 1000u);
  EXPECT_FALSE(testkit::FileExists(dir_ / "item.bin"));
  EXPECT_EQ(SizeAt(partial), 1000u);
  EXPECT_EQ(handler.LoadPartialContent(), 1000u);
  EXPECT_EQ(SizeAt(dir_ / "item.bin"), 1000u);
  // False here shows that loading moved the partial file back and did not copy it. Only after the
  // next save is there something to delete again.
  EXPECT_FALSE(handler.DeletePartialContent());
  EXPECT_EQ(handler.SavePartialContent(), 1000u);
  EXPECT_TRUE(handler.DeletePartialContent());
  EXPECT_FALSE(testkit::FileExists(partial));

  // No brace: nothing is ever touched.
  testkit::WriteFile(dir_ / "item.bin", "abc");
  cve::CPartialContentHandler none(destination_, "/content/plain.bin", *finder_, true);
  EXPECT_EQ(none.SavePartialContent(), 0u);
  EXPECT_EQ(none.LoadPartialContent(), 0u);
  EXPECT_FALSE(none.DeletePartialContent());
  EXPECT_EQ(testkit::ReadFile(dir_ / "item.bin"), "abc");
}

// The size is 4 GiB plus 5 bytes. Cut to 32 bits it would read as 5, and the download would resume
// at byte 5 of the wrong data. Load reports the full 64-bit size, ResumeOffset answers 0, and
// after both calls neither copy is left.
TEST_F(PartialFiles, APartialFileOfFourGiBIsDeletedAndTheDownloadStartsOver) {
  cve::CPartialContentHandler handler(destination_, "sum_autoupgrade.tmp", *finder_, false);
  const std::string partial = paths_.dataDir + "/Partial Upgrade/sum_autoupgrade.tmp";
  testkit::WriteFile(partial, "");
  // Sparse: no disk is used.
  ASSERT_EQ(truncate(partial.c_str(), off_t(0x100000000ll + 5)), 0);
  const uint64_t restored = handler.LoadPartialContent();
  EXPECT_EQ(restored, 0x100000005ull);
  EXPECT_EQ(handler.ResumeOffset(restored), 0u);
  EXPECT_FALSE(testkit::FileExists(dir_ / "item.bin"));
  EXPECT_FALSE(testkit::FileExists(partial));
  // The largest 32-bit value is still passed on unchanged; the restart begins above it.
  EXPECT_EQ(handler.ResumeOffset(0xFFFFFFFFull), 0xFFFFFFFFu);
}

// The cap covers the bytes already present as well as the new ones. With 4 present, the first
// chunk brings the total to 8 of 10. The next 3 would make 11, so that chunk is dropped whole, not
// cut to the 2 that fit.
TEST_F(PartialFiles, TheSinkStopsAtItsCapAndARefusedBodyIsDropped) {
  auto context = boost::make_shared<cve::DownloadContext>();
  context->store = destination_;
  context->cap = 10;
  // Must equal the size of the file on disk, because DropRefusedBody cuts the file back to this
  // length.
  context->present = 4;
  testkit::WriteFile(dir_ / "item.bin", "abcd");
  auto sink = cve::MakeDownloadSink(context);
  unsigned char bytes[] = "0123456789";
  // The sink pairs a function with the object it works on, and the function gets that object as a
  // raw pointer. The sink must therefore stay alive during the call.
  sink->first(bytes, 4, sink->second.get());
  EXPECT_FALSE(context->overflow);
  sink->first(bytes, 3, sink->second.get());
  EXPECT_TRUE(context->overflow);
  // One byte would fit under the cap again (9 of 10), but once overflow is set later chunks are
  // dropped too. Otherwise the file would have a hole in the middle of its data.
  sink->first(bytes, 1, sink->second.get());
  EXPECT_EQ(testkit::ReadFile(dir_ / "item.bin"), "abcd0123");
  EXPECT_EQ(context->written, 4u);
  // A 404 page never joins the bytes kept for resume.
  context->statusCode = 404;
  cve::DropRefusedBody(*context);
  EXPECT_EQ(testkit::ReadFile(dir_ / "item.bin"), "abcd");
  EXPECT_EQ(context->written, 0u);
}

// Linux lets /dev/full be opened for writing and fails the writes with "no space left". The error
// has to surface in the same call, not at a later flush, or the chunk would already have been
// counted.
TEST(DownloadSink, AChunkTheFileCannotTakeEndsTheTransfer) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  auto context = boost::make_shared<cve::DownloadContext>();
  context->store = boost::make_shared<cve::FileDataStore>([] { return std::string("/dev/full"); });
  auto sink = cve::MakeDownloadSink(context);
  unsigned char bytes[] = "0123456789";
  EXPECT_THROW(sink->first(bytes, 10, sink->second.get()), util::IOException);
  EXPECT_EQ(context->written, 0u) << "nothing counted of a chunk that was not stored";
}

TEST(TransferHeaders, ContentItemsAndPackageSizes) {
  cve::TFIndexEntry entry;
  entry.Moniker = "defs";
  entry.Seq = "9";
  entry.Checksum = "00112233445566778899aabbccddeeff";
  // Moniker, sequence and checksum come from the index entry; length, path and the full flag come
  // from the response headers.
  const cve::TFContentItem item = cve::ContentItemFromHeaders(
      entry, {{"Ovr-FileLength", "5242880"}, {"Ovr-TFPath", "/content/{X}a"}, {"Ovr-TFFull", "1"}});
  EXPECT_EQ(item.moniker, "defs");
  EXPECT_EQ(item.sequence, "9");
  EXPECT_EQ(item.fileLength, 5242880);
  EXPECT_TRUE(item.lengthAnnounced);
  EXPECT_EQ(item.announcedLength, 5242880u);
  EXPECT_EQ(item.serverPath, "/content/{X}a");
  EXPECT_EQ(item.full, 1);
  EXPECT_EQ(item.checksum, entry.Checksum);
  const cve::TFContentItem bare = cve::ContentItemFromHeaders(entry, {});
  EXPECT_EQ(bare.fileLength, 0);
  EXPECT_FALSE(bare.lengthAnnounced);
  // A full flag that is not a number throws, while an unreadable length only leaves
  // lengthAnnounced false.
  EXPECT_ANY_THROW(cve::ContentItemFromHeaders(entry, {{"Ovr-TFFull", "x"}}));
  // A length that does not read announces nothing to check against.
  EXPECT_FALSE(cve::ContentItemFromHeaders(entry, {{"Ovr-FileLength", "-5"}}).lengthAnnounced);

  EXPECT_EQ(cve::PackageSizeFromHeaders({{"Ovr-FileLength", "400000"}}), 400000u);
  // A negative number is not refused here: -1 wraps to the largest 32-bit value.
  EXPECT_EQ(cve::PackageSizeFromHeaders({{"Ovr-FileLength", "-1"}}), 4294967295u);
  // The whole text must be a number, so trailing letters fail like an empty value does, and so
  // does a missing header.
  for (const char* bad : {"12a", "", "x"})
    EXPECT_THROW(cve::PackageSizeFromHeaders({{"Ovr-FileLength", bad}}), util::ConversionException) << bad;
  EXPECT_THROW(cve::PackageSizeFromHeaders({}), util::ConversionException);
}

}  // namespace transfertest
