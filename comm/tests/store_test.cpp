// The path finder, the data stores, the settings store, the directory check
// and the shared sequence number.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "comm/store/envvalidator.h"
#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/memstores.h"
#include "comm/store/pathfinder.h"
#include "comm/store/providers.h"
#include "comm/store/settingsstore.h"
#include "comm/tests/commtest.h"
#include "testkit/scratchdir.h"

namespace {

using commtest::At;
using commtest::Bytes;
using commtest::Read;
using commtest::Write;

using namespace cve;

// Pins down the storage layer in small independent cases, from path building and file or in-memory
// stores up to XML settings and a shared counter. Cases that need the disk make their own scratch
// directory; the process-wide in-memory switch is the state that could leak between cases, and the
// one that sets it puts it back. Stores are driven through the same save, append, load, digest and
// delete calls, and the digests expected are worked out from the plain text with the helper below.
// Listener counts show which calls pass for a change.
std::vector<unsigned char> Md5(const std::string& text) {
  crypto::MD5Digest digest;
  return digest.Digest(text.data(), text.size());
}

TEST(PathFinder, JoinsTable) {
  // The braces matter: with parentheses this line would declare a function taking a function, not
  // a finder built from a string.
  ConfigDataFinder empty{std::string()};
  PathSetting onlyData;
  // configDir stays unset here. Data must follow the setting while Temp still falls back to
  // /data/korvalis/cve, so setting dataDir does not move the temporary files.
  onlyData.dataDir = "/var/korvalis/bex";
  ConfigDataFinder fromSetting(onlyData);
  PathSetting slashes;
  slashes.configDir = "/c/";
  // Paths are joined as text and never normalised. "/c/" and "/x" keep both slashes and give
  // "/c//x", "rel/./../d" and "/s" need no slash added, and the dots stay as they are.
  slashes.dataDir = "rel/./../d";
  ConfigDataFinder odd(slashes);
  struct {
    const ConfigDataFinder* finder;
    ConfigDataFinder::Type type;
    const char *file, *sub, *expected;
  } table[] = {
      {&empty, ConfigDataFinder::Data, "state.xml", "", "/data/korvalis/cve/state.xml"},
      {&empty, ConfigDataFinder::Config, "config.xml", "", "/etc/korvalis/bex/config.xml"},
      {&empty, ConfigDataFinder::Temp, "f.bin", "BinUpload", "/data/korvalis/cve/BinUpload/f.bin"},
      {&empty, ConfigDataFinder::Upgrade, "autoupgrade.zip", "pkg", "pkg/autoupgrade.zip"},
      {&empty, ConfigDataFinder::Data, "", "", "/data/korvalis/cve"},
      {&fromSetting, ConfigDataFinder::Data, "", "", "/var/korvalis/bex"},
      {&fromSetting, ConfigDataFinder::Temp, "", "", "/data/korvalis/cve"},
      {&odd, ConfigDataFinder::Config, "/x", "", "/c//x"},
      {&odd, ConfigDataFinder::Data, "f", "/s", "rel/./../d/s/f"},
  };
  // With neither a file nor a subdirectory the result is the bare directory without a trailing
  // slash, which the directory rows of the table rely on.
  for (auto& row : table) EXPECT_EQ(row.finder->GetPath(row.type, row.file, row.sub), row.expected);
  // A base string goes in front of the whole default tree, so "/tmp/r" moves the log directory to
  // /tmp/r/data/log/Korvalis.
  ConfigDataFinder based{std::string("/tmp/r")};
  EXPECT_EQ(based.GetPath(ConfigDataFinder::Log, "a.log", ""), "/tmp/r/data/log/Korvalis/a.log");
  EXPECT_THROW(empty.GetPath(static_cast<ConfigDataFinder::Type>(5), "", ""), util::Exception);
  // The static default differs from what the finder with an empty base returns: Data lies under
  // /var/korvalis/bex here, not /data/korvalis/cve. Upgrade has no default at all and throws.
  EXPECT_EQ(ConfigDataFinder::GetDefaultPathForUnix(ConfigDataFinder::Data, "commandStatus.xml", ""),
            "/var/korvalis/bex/commandStatus.xml");
  EXPECT_THROW(ConfigDataFinder::GetDefaultPathForUnix(ConfigDataFinder::Upgrade, "", ""), util::Exception);
  boost::function<std::string()> resolver;
  {
    // The finder dies at the end of this scope, before the resolver is called. The resolver must
    // therefore hold its own copy of what it needs; a reference to the finder would dangle.
    ConfigDataFinder temporary{std::string("/b")};
    resolver = CreateResolver(temporary, ConfigDataFinder::Data, "state.xml", "");
  }
  EXPECT_EQ(resolver(), "/b/data/korvalis/cve/state.xml");
  // A bad type has to fail when the resolver is made, not later at its first call.
  EXPECT_THROW(CreateResolver(empty, static_cast<ConfigDataFinder::Type>(6), "", ""), util::Exception);
}

TEST(FileDataStore, SaveAppendLoadDeleteAndListeners) {
  testkit::ScratchDir dir;
  FileDataStore store(At(dir / "f"));
  EXPECT_FALSE(store.Exists());
  // The LoadParams flag decides what a missing file means: false gives empty data, true throws.
  EXPECT_TRUE(store.LoadRaw(LoadParams(false)).empty());
  EXPECT_THROW(store.LoadRaw(LoadParams(true)), util::FileNotFoundException);
  EXPECT_TRUE(store.GetMD5().empty());
  // A missing file has an empty digest, and an empty digest counts as current for it.
  EXPECT_TRUE(store.IsMD5Current({}));
  std::vector<int> calls;
  store.AddChangeListener([&] { calls.push_back(1); });
  store.AddChangeListener([&] {
    calls.push_back(2);
    // Listeners may be added from inside a notification, so the walk over the list must survive
    // its growth. The size is 2 here in the first round alone, so the third listener is added
    // once: the save logs 1, 2 and the append 1, 2, 3.
    if (calls.size() == 2) store.AddChangeListener([&] { calls.push_back(3); });  // from the next change on
  });
  store.SaveRaw(reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  store.AppendRaw(reinterpret_cast<const unsigned char*>("de"), 2);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2, 3}));
  EXPECT_EQ(Read(dir / "f"), "abcde");
  struct stat info;
  ASSERT_EQ(stat((dir / "f").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Saving zero bytes is ignored, whether given as pointer and length or as an empty vector: the
  // old content stays and the log keeps its 5 entries.
  store.SaveRaw(reinterpret_cast<const unsigned char*>("zz"), 0);
  store.SaveRaw(std::vector<unsigned char>());
  EXPECT_EQ(Read(dir / "f"), "abcde");
  EXPECT_EQ(calls.size(), 5u);
  EXPECT_EQ(store.GetMD5(), Md5("abcde"));
  EXPECT_EQ(store.GetSize(), 5u);
  store.Delete();
  // Deleting counts as a change, so the three listeners take the log from 5 to 8. The two attempts
  // on the missing file below add nothing, whether they throw or not.
  EXPECT_EQ(calls.size(), 8u);
  EXPECT_THROW(store.Delete(), util::FileNotFoundException);
  store.DeleteIfExists();
  EXPECT_EQ(calls.size(), 8u);
  // No temporary file is left beside it.
  store.SaveRaw(Bytes("x"));
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) entries += entry.path() != dir / "f";
  EXPECT_EQ(entries, 0);
}

TEST(FileDataStore, ThrowingListenerEndsNotificationChangeStays) {
  testkit::ScratchDir dir;
  FileDataStore store(At(dir / "f"));
  int later = 0;
  store.AddChangeListener([] { throw util::IllegalStateException(); });
  store.AddChangeListener([&] { ++later; });
  // Listeners run after the file is written, and the first exception reaches the caller. A
  // throwing save can therefore have changed the file, and listeners further down the list are not
  // told.
  EXPECT_THROW(store.SaveRaw(Bytes("kept")), util::IllegalStateException);
  EXPECT_EQ(Read(dir / "f"), "kept");
  EXPECT_EQ(later, 0);
}

TEST(FileDataStore, FailedWriteThrowsKeepsNothingAndCallsNoListener) {
  testkit::ScratchDir dir;
  // The parent directory does not exist and the store does not create it, so both ways of writing
  // must fail.
  FileDataStore store(At(dir / "missing-dir/f"));
  int calls = 0;
  store.AddChangeListener([&] { ++calls; });
  EXPECT_THROW(store.SaveRaw(Bytes("x")), util::IOException);
  EXPECT_THROW(store.AppendRaw(reinterpret_cast<const unsigned char*>("x"), 1), util::IOException);
  EXPECT_EQ(calls, 0);
  // An empty path function is accepted by the constructor; the failure comes from the first call
  // that needs the path.
  FileDataStore none{boost::function<std::string()>()};
  EXPECT_THROW(none.Exists(), util::NullPointerException);
  EXPECT_THROW(none.LoadRaw(LoadParams(false)), util::NullPointerException);
  EXPECT_THROW(none.Delete(), util::NullPointerException);
  EXPECT_THROW(none.SaveRaw(Bytes("x")), util::NullPointerException);
}

TEST(FileDataStore, SameSizeRewritesWithinOneSecondGiveNewDigests) {
  testkit::ScratchDir dir;
  FileDataStore store(At(dir / "f"));
  store.SaveRaw(Bytes("aaaa"));
  EXPECT_EQ(store.GetMD5(), Md5("aaaa"));
  // Size and whole-second modification time are the same for both contents, so a digest remembered
  // under those two values alone would come back stale.
  store.SaveRaw(Bytes("bbbb"));
  EXPECT_EQ(store.GetMD5(), Md5("bbbb"));
  // A rewrite behind the store's back, same size, same mtime second: the
  // new inode still shows.
  FileDataStore other(At(dir / "f"));
  other.SaveRaw(Bytes("cccc"));
  EXPECT_EQ(store.GetMD5(), Md5("cccc"));
  EXPECT_TRUE(store.IsMD5Current(Md5("cccc")));
}

TEST(FileDataStore, SizeLimit) {
  testkit::ScratchDir dir;
  std::string path = dir / "big";
  { std::ofstream(path).put('x'); }
  // 0x80000000 is 2147483648 bytes, one more than a signed 32-bit length can hold. truncate
  // extends the one-byte file without writing the data, and it needs the file to exist first.
  ASSERT_EQ(truncate(path.c_str(), 0x80000000LL), 0);
  FileDataStore store(At(path));
  EXPECT_THROW(store.LoadRaw(LoadParams(false)), util::IOException);
  EXPECT_THROW(store.GetMD5(), util::IOException);
}

TEST(FileDataStore, InMemorySwitch) {
  testkit::ScratchDir dir;
  Write(dir / "disk", "on disk");
  // These members are static and outlive the test. Resetting them in a destructor restores them
  // however the body ends, so later cases write to disk again.
  struct Restore {
    ~Restore() {
      WriteDataFilesInMemory::flag_ = false;
      WriteDataFilesInMemory::existingFiles_ = 1;
      WriteDataFilesInMemory::memoryFiles_.clear();
    }
  } restore;
  WriteDataFilesInMemory::flag_ = true;
  FileDataStore store(At(dir / "f"));
  store.SaveRaw(Bytes("mem"));
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  EXPECT_EQ(store.LoadRaw(LoadParams(true)), Bytes("mem"));
  EXPECT_EQ(store.GetMD5(), Md5("mem"));
  store.Delete();
  EXPECT_FALSE(store.Exists());
  EXPECT_TRUE(store.LoadRaw(LoadParams(false)).empty());
  EXPECT_THROW(store.Delete(), util::FileNotFoundException);
  FileDataStore disk(At(dir / "disk"));
  EXPECT_EQ(disk.LoadRaw(LoadParams(true)), Bytes("on disk"));
  // While existingFiles_ is 1, files already on disk can still be read in memory mode. At 0 the
  // same file is reported as missing although it is still there.
  WriteDataFilesInMemory::existingFiles_ = 0;
  EXPECT_THROW(disk.LoadRaw(LoadParams(true)), util::FileNotFoundException);
}

TEST(MemoryStores, DigestBookkeepingTable) {
  MD5DataStore md5(Md5("given"));
  int calls = 0;
  md5.AddChangeListener([&] { ++calls; });
  EXPECT_TRUE(md5.Exists());
  EXPECT_EQ(md5.GetMD5(), Md5("given"));
  // This store keeps a digest but no content, so it exists and yet loads as empty.
  EXPECT_TRUE(md5.LoadRaw(LoadParams(true)).empty());
  md5.SaveRaw(reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(md5.GetMD5(), Md5("abc"));
  // The append carries the running hash on from "abc", which gives the digest of "abcde" although
  // the bytes themselves are gone.
  md5.AppendRaw(reinterpret_cast<const unsigned char*>("de"), 2);
  EXPECT_EQ(md5.GetMD5(), Md5("abcde"));
  md5.SaveRaw(reinterpret_cast<const unsigned char*>("q"), 0);
  EXPECT_EQ(md5.GetMD5(), Md5("abcde"));
  // The save of zero bytes leaves the digest alone but still notifies, unlike the file store:
  // save, append and empty save make 3 calls.
  EXPECT_EQ(calls, 3);
  md5.SetMD5(Md5("set"));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(md5.GetMD5(), Md5("set"));
  // A digest that was set cannot be continued, so the hash starts afresh and covers "x" alone.
  // SetMD5 itself notified nobody; this append brings the count to 4.
  md5.AppendRaw(reinterpret_cast<const unsigned char*>("x"), 1);
  EXPECT_EQ(md5.GetMD5(), Md5("x"));
  EXPECT_THROW(md5.SaveRaw(nullptr, 1), util::NullPointerException);
  EXPECT_EQ(calls, 4);

  MemDataStore mem;
  EXPECT_FALSE(mem.Exists());
  mem.SaveRaw(Bytes("abc"));
  EXPECT_EQ(mem.LoadRaw(LoadParams(true)), Bytes("abc"));
  EXPECT_EQ(mem.GetMD5(), Md5("abc"));
  mem.Delete();
  EXPECT_FALSE(mem.Exists());
  EXPECT_TRUE(mem.GetMD5().empty());
  // In memory an empty save does create the entry, where the file store would ignore it.
  mem.SaveRaw(std::vector<unsigned char>());
  EXPECT_TRUE(mem.Exists());
  EXPECT_EQ(mem.GetMD5(), Md5(""));
  EXPECT_THROW(mem.AppendRaw(nullptr, 0), util::NullPointerException);

  NullDataStore null;
  // Not even an empty digest is current here, in contrast to a file store whose file is missing.
  EXPECT_FALSE(null.IsMD5Current({}));
  EXPECT_FALSE(null.Exists());
}

TEST(SettingsStore, EntriesTable) {
  testkit::ScratchDir dir;
  std::string path = dir / "state.xml";
  auto file = boost::make_shared<FileDataStore>(At(path));
  SettingsStore settings(file);
  EXPECT_EQ(settings.Get("csn"), "");
  settings.Put("csn", "5");
  EXPECT_EQ(Read(path), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n  <entry name=\"csn\">5</entry>\n"
                        "</settings>\n");
  settings.Put("hwid", "h&<1>");
  settings.Put("csn", "6");
  // The text before the key, from "<entry" through the opening quote, is 13 characters long.
  // Finding csn at that offset shows it is still the first entry after hwid was added and csn
  // rewritten.
  EXPECT_EQ(Read(path).find("csn"), Read(path).find("<entry") + 13);  // the key kept its place
  EXPECT_EQ(settings.Get("hwid"), "h&<1>");
  settings.Put("empty", "");
  EXPECT_EQ(settings.Get("empty"), "");
  // Get returns the same for an empty value and a missing key, so the file itself is searched to
  // show that the entry was written.
  EXPECT_NE(Read(path).find("name=\"empty\""), std::string::npos);
  EXPECT_THROW(settings.Get(""), util::IllegalArgumentException);
  EXPECT_THROW(settings.Put("", "x"), util::IllegalArgumentException);

  Write(path, "<settings><entry name=\"k\">first</entry><entry name=\"o\">x</entry>"
              "<entry name=\"k\">second</entry></settings>");
  EXPECT_EQ(settings.Get("k"), "first");
  // With a duplicated key Get takes the first entry. Put removes both and appends one new entry at
  // the end, which is why k now follows o.
  settings.Put("k", "new");
  std::string text = Read(path);
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_LT(text.find("name=\"o\""), text.find("name=\"k\""));
  EXPECT_EQ(settings.Get("k"), "new");

  Write(path, "<other><entry name=\"k\">v</entry></other>");
  EXPECT_EQ(settings.Get("k"), "");
  // A document with a foreign root reads as having no entries, and the next Put replaces it whole
  // instead of adding to it.
  settings.Put("a", "1");
  EXPECT_EQ(Read(path).find("other"), std::string::npos);
  Write(path, "not xml");
  EXPECT_EQ(settings.Get("a"), "");
  SettingsStore none{boost::shared_ptr<DataStore>()};
  EXPECT_EQ(none.Get("a"), "");
  // A settings store without a data store drops the value quietly; this line passes if nothing is
  // thrown.
  none.Put("a", "b");
}

TEST(EnvironmentValidator, ChecksThreeDirectories) {
  testkit::ScratchDir dir;
  PathSetting setting;
  setting.configDir = dir / "config";
  setting.dataDir = dir / "data";
  ConfigDataFinder finder(setting);
  EXPECT_THROW(EnvironmentValidator::CheckFolders(finder), util::FileNotFoundException);
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));  // nothing is created
  std::filesystem::create_directories(dir / "config");
  std::filesystem::create_directories(dir / "data");
  // Both configured directories exist by now, but the check also wants "sent" below the data
  // directory. Existence is enough: a regular file of that name satisfies it.
  EXPECT_THROW(EnvironmentValidator::CheckFolders(finder), util::FileNotFoundException);
  Write(dir / "data/sent", "a regular file passes");
  EXPECT_TRUE(EnvironmentValidator::CheckFolders(finder));
  std::filesystem::remove(dir / "config");
  EXPECT_THROW(EnvironmentValidator::CheckFolders(finder), util::FileNotFoundException);
}

TEST(Providers, DefaultsAndSequenceNumber) {
  // The overrides do nothing, so the checks below read the defaults inherited from LogProvider;
  // 0x1FF has the nine lowest bits set.
  struct Logs : LogProvider {
    std::vector<unsigned char> GetLogs(unsigned int, int, const CVEContext&, std::string&, bool) override {
      return {};
    }
    void PostingComplete(const std::string&) override {}
    void PostingFailed(const std::string&) override {}
  } logs;
  EXPECT_EQ(logs.GetLogTypes(), 0x1FFu);
  EXPECT_EQ(logs.GetLogProviderType(), 0);
  EXPECT_FALSE(logs.IsPendingCriticalEvent());
  DefUserInfoProvider users;
  std::string user, domain;
  EXPECT_TRUE(users.GetCurrentUserInfo(user, domain));
  CommListeners listeners;
  listeners.heartbeatListener = [](bool, bool) {};
  CommListeners copy = listeners;
  EXPECT_TRUE(copy.heartbeatListener);
  EXPECT_FALSE(copy.statusListener);

  util::SynchronizedNumber<unsigned int> skip(true), plain(false);
  skip.SetValue(4294967295u);
  // With the flag set, zero is skipped on overflow: 4294967295 + 1 wraps to 0 and the counter
  // moves on to 1. Without it the wrapped 0 is returned.
  EXPECT_EQ(skip.Increment(), 1u);
  EXPECT_EQ(skip.GetValue(), 1u);
  plain.SetValue(4294967295u);
  EXPECT_EQ(plain.Increment(), 0u);
  util::SynchronizedNumber<unsigned int> shared(true);
  // Two threads add 10000 each, so any lost update would leave less than 20000. The join must come
  // before the value is read.
  std::thread a([&] {
    for (int i = 0; i < 10000; ++i) shared.Increment();
  });
  for (int i = 0; i < 10000; ++i) shared.Increment();
  a.join();
  EXPECT_EQ(shared.GetValue(), 20000u);
  HeartbeatStatus status;
  status.connected = true;
  status.protocol = "HTTPS";
  status.Reset();
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.port, 80);
  EXPECT_TRUE(status.pushMode);
  EXPECT_TRUE(status.protocol.empty());
}

}  // namespace
