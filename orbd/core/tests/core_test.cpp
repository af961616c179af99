// The host-side objects: time conversions, temporary names, file copies,
// the string builder, the path provider, the interface container, the
// update-request relay and the product version.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "orbd/core/clientmanager.h"
#include "orbd/core/interfacecontainer.h"
#include "orbd/core/pathprovider.h"
#include "orbd/core/tfmanager.h"
#include "orbd/core/wintime.h"

namespace {

// A file that cannot be opened reads as an empty string, so two missing files would compare equal.
// Check that the file exists, or that the copy succeeded, before trusting a comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives a test its own directory and removes it with its contents at scope exit, also when an
// ASSERT returns early. Keep it a local that outlives every use of its path.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name into this array, which is why it is a writable local and is
    // then read back as the path.
    char dir[] = "/tmp/orbcoreXXXXXX";
    path_ = mkdtemp(dir) ? dir : "";
  }
  ~TempDir() { (void)system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(WinTime, ConversionsAgreeWithTheEpoch) {
  uint64_t ft = 0;
  TimeToFileTime(0, &ft);
  EXPECT_EQ(ft, 116444736000000000ull);
  int32_t seconds = -1;
  FileTimeToTime(&ft, &seconds);
  EXPECT_EQ(seconds, 0);
  // One tick short of a full second: 9999999 / 10000000 truncates to 0.
  const uint64_t almost = 116444736000000000ull + 9999999;
  FileTimeToTime(&almost, &seconds);
  EXPECT_EQ(seconds, 0);
  // A time before 1970 lies below the epoch constant, so the way back must subtract as signed
  // numbers to arrive at -10.
  TimeToFileTime(-10, &ft);
  FileTimeToTime(&ft, &seconds);
  EXPECT_EQ(seconds, -10);
  SYSTEMTIME st{};
  ft = 116444736000000000ull;
  EXPECT_EQ(FileTimeToSystemTime(&ft, &st), 1);
  EXPECT_EQ(st.wYear, 1970);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 1);
  // Days of the week count from Sunday as 0, and 1 January 1970 was a Thursday.
  EXPECT_EQ(st.wDayOfWeek, 4);
  // The last second of the first day: 86399 = 23 * 3600 + 59 * 60 + 59.
  TimeToSystemTime(86399, &st);
  EXPECT_EQ(st.wHour, 23);
  EXPECT_EQ(st.wSecond, 59);
  uint64_t copy = 0;
  EXPECT_EQ(CopyFileTime(&ft, &copy), 1);
  EXPECT_EQ(copy, ft);
  EXPECT_NEAR(double(GetTimeSeconds()), double(time(nullptr)), 2.0);
}

TEST(WinTime, TempNamesAreCreatedExclusively) {
  TempDir dir;
  std::string pattern = dir.path() + "/fileXXXXXX";
  std::string first = pattern;
  ASSERT_NE(MakeTempName(first.data()), nullptr);
  struct stat st;
  ASSERT_EQ(stat(first.c_str(), &st), 0) << "the name is taken by a new file";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The same process within the same second derives the same six digits, so the exclusive open
  // finds the first file and moves on to a letter. If the second changes between the calls, the
  // digits differ instead and the names are still unequal.
  std::string second = pattern;
  // The collision sets errno inside the call, so an odd value set beforehand shows that it is put
  // back.
  errno = 1234;
  ASSERT_NE(MakeTempName(second.data()), nullptr);
  EXPECT_EQ(errno, 1234) << "errno as it was";
  EXPECT_NE(first, second) << "the taken name gets a letter";
  // Five "X" and, below, an empty template both miss the required run of six; the answer is null
  // before any file is opened.
  std::string five = dir.path() + "/fileXXXXX";
  EXPECT_EQ(MakeTempName(five.data()), nullptr);
  std::string none;
  EXPECT_EQ(MakeTempName(none.data()), nullptr);
}

TEST(WinTime, CopyFileFailsOnShortWritesAndLinks) {
  TempDir dir;
  const std::string source = dir.path() + "/source", target = dir.path() + "/target";
  { std::ofstream(source) << std::string(100000, 'k'); }
  // 100000 bytes exceed the 65536-byte block, so this copy takes more than one pass of the read
  // loop.
  EXPECT_EQ(CopyFile(source.c_str(), target.c_str(), false), 1);
  EXPECT_EQ(Slurp(target), Slurp(source));
  EXPECT_EQ(CopyFile(source.c_str(), target.c_str(), true), 0) << "fail if exists";
  // /dev/full opens normally and refuses the data with a no-space error, so this reaches the write
  // failure rather than the open failure.
  EXPECT_EQ(CopyFile(source.c_str(), "/dev/full", false), 0) << "a write that fails";
  // The source is opened first, so a missing one leaves the existing target untruncated.
  EXPECT_EQ(CopyFile((dir.path() + "/missing").c_str(), target.c_str(), false), 0);
  const std::string victim = dir.path() + "/victim", link = dir.path() + "/link";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // The link itself makes the open fail, before truncation could empty the file it points to.
  EXPECT_EQ(CopyFile(source.c_str(), link.c_str(), false), 0);
  EXPECT_EQ(Slurp(victim), "keep");
}

TEST(WinTime, OutputStringGrowsInSteps) {
  outputstr s;
  s.Append("abc").Append(nullptr).Append("");
  EXPECT_EQ(s.length, 3u);
  EXPECT_EQ(s.capacity, 128u);
  EXPECT_EQ(s.text, s.buffer);
  // 3 + 200 characters and the terminator need 204 bytes, more than the 128 inline, so the text
  // moves to a 256-byte heap block.
  s.Append(std::string(200, 'x').c_str());
  EXPECT_EQ(s.length, 203u);
  EXPECT_EQ(s.capacity, 256u);
  EXPECT_NE(s.text, s.buffer);
  EXPECT_EQ(std::string(s.text, 3), "abc");
  // 203 + 53 characters would fill the 256 bytes exactly; the terminator is the byte that forces
  // the next step.
  s.Append(std::string(53, 'y').c_str());
  EXPECT_EQ(s.capacity, 512u) << "a need of 257 gives 512";
  s.Reset();
  EXPECT_EQ(s.capacity, 128u);
  EXPECT_EQ(s.length, 0u);
  EXPECT_STREQ(s.text, "");
}

TEST(PathProvider, InstallDirectoryFollowsTheProductConfiguration) {
  TempDir dir;
  // The install directory is shared by all providers, not held by the object, so it is reset here
  // and again at the end to keep other tests independent.
  orb::PathProvider::ResetInstallDir();
  orb::PathProvider paths;
  EXPECT_STREQ(paths.GetPath(0), "/etc/korvalis/bex");
  EXPECT_STREQ(paths.GetPath(1), "/var/korvalis/bex");
  EXPECT_STREQ(paths.GetPath(3), "/tmp");
  EXPECT_STREQ(paths.GetPath(4), "");
  EXPECT_STREQ(paths.GetPath(-1), "");
  // A missing file still counts as success and leaves the default directory in force.
  EXPECT_TRUE(orb::PathProvider::InitializeFrom(dir.path() + "/missing.conf"));
  EXPECT_STREQ(paths.GetPath(2), "/opt/Korvalis");
  const std::string conf = dir.path() + "/Korvalis.conf";
  { std::ofstream(conf) << "; comment\n[Korvalis Shared]\n BaseDir = /usr/local/kv \n"; }
  orb::PathProvider::InitializeFrom(conf);
  // This pointer is held across the later reloads on purpose; the last check reads through it
  // after the value has changed.
  const char* kept = paths.GetPath(2);
  EXPECT_STREQ(kept, "/usr/local/kv");
  { std::ofstream(conf) << "[Korvalis Shared]\nOther=1\n"; }
  orb::PathProvider::InitializeFrom(conf);
  EXPECT_STREQ(paths.GetPath(2), "/usr/local/kv") << "a missing key keeps the value";
  { std::ofstream(conf) << "[Korvalis Shared]\nBaseDir=/srv/kv\n"; }
  orb::PathProvider::InitializeFrom(conf);
  EXPECT_STREQ(paths.GetPath(2), "/srv/kv");
  EXPECT_STREQ(kept, "/usr/local/kv") << "an earlier text stays readable";
  orb::PathProvider::ResetInstallDir();
}

TEST(InterfaceContainer, NamesAreExactAndFirstRegistrationWins) {
  orb::InterfaceContainer c;
  int a = 0, b = 0;
  EXPECT_EQ(c.GetInterface("IDebugLog"), nullptr);
  EXPECT_EQ(c.AddInterface("IDebugLog", &a), 1);
  // A second registration under a taken name answers 0 and leaves the first pointer in place.
  EXPECT_EQ(c.AddInterface("IDebugLog", &b), 0);
  EXPECT_EQ(c.GetInterface("IDebugLog"), &a);
  EXPECT_EQ(c.GetInterface("idebuglog"), nullptr);
  // The two names differ by one letter, and a lookup by the other spelling finds nothing.
  EXPECT_EQ(c.AddInterface("IPathProvier", &b), 1);
  EXPECT_EQ(c.GetInterface("IPathProvider"), nullptr);
  // The local container is separate from the shared instance, which exists only between Create and
  // Destroy.
  EXPECT_EQ(orb::InterfaceContainer::GetInstance(), nullptr);
  orb::InterfaceContainer* made = orb::InterfaceContainer::Create();
  EXPECT_EQ(orb::InterfaceContainer::Create(), made);
  orb::InterfaceContainer::Destroy();
  EXPECT_EQ(orb::InterfaceContainer::GetInstance(), nullptr);
}

// The result mixes the request code with the user value, so one number shows that both arguments
// arrived: 1 + 7 = 8. The user pointer must not be null here.
int32_t Handler(TfRequest* request, void* user) { return int32_t(request->requestCode) + *static_cast<int*>(user); }

TEST(TfManager, RelaysToTheRegisteredHandler) {
  orb::TfManager* relay = orb::TfManager::GetInstance();
  TfRequest request{};
  request.requestCode = 1;
  EXPECT_EQ(relay->RequestUpdate(&request), 22);
  int seven = 7;
  EXPECT_EQ(relay->RegisterUpdateCallback(Handler, &seven), 0);
  EXPECT_EQ(relay->RequestUpdate(&request), 8);
  // Registering null removes the handler, and requests get kNoHandler (22) again.
  relay->RegisterUpdateCallback(nullptr, nullptr);
  EXPECT_EQ(relay->RequestUpdate(&request), 22);
  EXPECT_FALSE(relay->IsConnectedToServer()) << "no client manager";
  orb::TfManager::DestroyInstance();
  // PeekInstance is needed for this check, since GetInstance would create a new relay. The old
  // pointer must not be used from here on.
  EXPECT_EQ(orb::TfManager::PeekInstance(), nullptr);
}

TEST(ClientManager, ProductVersionIsTheFirstLineValue) {
  TempDir dir;
  const std::string setup = dir.path() + "/setup.ini";
  { std::ofstream(setup) << "[Product]\nName=x\nProductVersion=12.1.5\r\nProductVersion=9\n"; }
  // The first matching line wins over the later "9", and the carriage return before the line end
  // is not part of the value.
  EXPECT_EQ(orb::ClientManager::ReadProductVersion(setup), "12.1.5");
  { std::ofstream(setup) << "Name=x\n"; }
  EXPECT_EQ(orb::ClientManager::ReadProductVersion(setup), "");
  EXPECT_EQ(orb::ClientManager::ReadProductVersion(dir.path() + "/none"), "");
  orb::ClientManager* client = orb::ClientManager::Create();
  int features[2] = {0, 0}, count = -1;
  // With room for no entries the call leaves the count alone, so -1 survives.
  client->GetInstalledFeatures(features, &count, 0);
  EXPECT_EQ(count, -1);
  client->GetInstalledFeatures(features, &count, 2);
  EXPECT_EQ(features[0], 0x100);
  EXPECT_EQ(count, 1);
  // A one-byte buffer has room for the terminator only.
  char one[1] = {'x'};
  client->GetReservedProductInfo(one, 1);
  EXPECT_EQ(one[0], '\0');
  orb::ClientManager::Destroy();
}

}  // namespace
