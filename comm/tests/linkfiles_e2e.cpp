// The link's files through cvetool and under failure: killed writers, a full
// file system, hostile documents, a fixture host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <random>

#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/settingsstore.h"
#include "comm/tests/linkfixtures.h"
#include "comm/xml/filemanager.h"
#include "comm/xml/kolinkinfo.h"
#include "standins/bexutil/tests/hostfixture.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using namespace cve;

// Unlike the HTTP helper of the other tests, this one adds no subcommand, so the caller's first
// argument selects it.
testkit::RunResult CvetoolRun(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testkit::ProgramPath("cvetool")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv);
}

// The stores take a function that yields the path. The lambda holds its own copy of the string, so
// it stays valid after a temporary argument such as dir / "state.xml" is gone.
boost::function<std::string()> At(const std::string& path) {
  return [path] { return path; };
}

// Counts the direct children only, without descending into folders. Comparing counts reveals a
// temporary file that was left behind, whatever its name.
size_t Entries(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

TEST(LinkFilesE2E, StateAndStoreThroughCvetool) {
  testkit::ScratchDir dir;
  auto put = CvetoolRun({"state", "put", "csn", "5", "--data-dir", dir.path()});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(testkit::Run({"xmllint", "--noout", dir / "state.xml"}).status, 0);
  // The whole file is compared, so a change of indentation, declaration or final newline fails
  // here even if the XML means the same.
  EXPECT_EQ(testkit::ReadFile(dir / "state.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n  <entry name=\"csn\">5</entry>\n</settings>\n");
  auto get = CvetoolRun({"state", "get", "csn", "--data-dir", dir.path()});
  EXPECT_EQ(get.out, "5\n");
  auto md5 = CvetoolRun({"store", "md5", dir / "state.xml"});
  auto sum = testkit::Run({"md5sum", dir / "state.xml"});
  // An MD5 digest has 32 hex digits, and md5sum prints the file name after it, so only that prefix
  // can be compared.
  EXPECT_EQ(md5.out.substr(0, 32), sum.out.substr(0, 32));
  EXPECT_EQ(CvetoolRun({"store", "delete", dir / "state.xml"}).status, 0);
  EXPECT_EQ(CvetoolRun({"store", "delete", dir / "state.xml"}).err, "cvetool: FileNotFoundException\n");
  // An empty entry name is refused.
  EXPECT_EQ(CvetoolRun({"state", "put", "", "x", "--data-dir", dir.path()}).status, 1);
  // The conf folder was never created, so the command ends with status 1, yet it must still print
  // the paths it worked out.
  auto dirs = CvetoolRun({"dirs", "--data-dir", dir.path(), "--config-dir", dir / "conf"});
  EXPECT_EQ(dirs.status, 1);
  EXPECT_NE(dirs.out.find("state: " + dir / "state.xml"), std::string::npos) << dirs.out;
  EXPECT_NE(dirs.out.find("folders: missing"), std::string::npos);
}

TEST(LinkFilesE2E, XmlCheckAndCurrent) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "kolink.xml", linkfixtures::Kolink());
  auto check = CvetoolRun({"xml", "check", "kolink", dir / "kolink.xml"});
  ASSERT_EQ(check.status, 0) << check.err;
  size_t at = check.out.find("md5: ");
  ASSERT_NE(at, std::string::npos);
  // The output is the canonical document followed by the "md5: " line. Cutting at the label gives
  // the exact text that the digest covers, and 5 is the length of the label.
  std::string canonical = check.out.substr(0, at), md5 = check.out.substr(at + 5, 32);
  testkit::WriteFile(dir / "canonical.xml", canonical);
  EXPECT_EQ(testkit::Run({"md5sum", dir / "canonical.xml"}).out.substr(0, 32), md5);
  EXPECT_EQ(CvetoolRun({"xml", "current", "kolink", dir / "kolink.xml", md5}).out, "current\n");
  // A digest of 32 zeros has the right form but does not match, so the refusal comes from the
  // comparison and not from the format.
  EXPECT_EQ(CvetoolRun({"xml", "current", "kolink", dir / "kolink.xml", std::string(32, '0')}).status, 1);
  testkit::WriteFile(dir / "omt.xml", "<OMTInfo><Enrollment DeviceID=\"d\" Password=\"secret\"/></OMTInfo>");
  auto omt = CvetoolRun({"xml", "check", "omtinfo", dir / "omt.xml"});
  EXPECT_NE(omt.out.find("Enrollment.DeviceID=d"), std::string::npos);
  // The password was in the input, so this shows that the check command keeps it out of its
  // output.
  EXPECT_EQ(omt.out.find("secret"), std::string::npos);
}

// Rewrites both files in a loop until killed.
[[noreturn]] void Writer(const std::string& dir) {
  auto state = boost::make_shared<FileDataStore>(At(dir + "/state.xml"));
  SettingsStore settings(state);
  FileManager<kolinkInfo::KolinkInfo> kolink(At(dir + "/kolink.xml"));
  for (unsigned i = 0;; ++i) {
    // Each value describes itself: 302 is written as "302:77", as 302 % 300 is 2. A reader can
    // work out the full text from the number and so detects a cut or mixed file.
    settings.Put("csn", std::to_string(i) + ":" + std::string(i % 300, '7'));
    kolinkInfo::KolinkInfo model;
    model.DomainId.Set("domain-" + std::to_string(i));
    model.commConf.agentCommunicationSetting.Kcs.Set(std::string(i % 500, 'k'));
    kolink.Save(model);
  }
}

TEST(LinkFilesE2E, KilledWritersLeaveWholeFiles) {
  testkit::ScratchDir dir;
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // Writer never returns, so the child cannot go on into the rest of the test.
    if (child == 0) Writer(dir.path());
    // Writer stores the state before kolink.xml, so once this file exists in the first round both
    // files do. In later rounds the files of the round before are already there, and the kill may
    // come before the new child writes anything.
    ASSERT_TRUE(testkit::WaitUntil([&] { return testkit::FileExists(dir / "kolink.xml"); }));
    usleep(random() % 3000);  // a random moment of the loop
    // SIGKILL cannot be caught, so no destructor or cleanup runs in the child. The waitpid below
    // makes sure that it is gone before the files are read.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    auto state = boost::make_shared<FileDataStore>(At(dir / "state.xml"));
    std::string csn = SettingsStore(state).Get("csn");
    ASSERT_FALSE(csn.empty()) << "round " << round;
    FileManager<kolinkInfo::KolinkInfo> kolink(At(dir / "kolink.xml"));
    auto model = kolink.Load(LoadParams(true));
    ASSERT_EQ(model.DomainId.value.rfind("domain-", 0), 0u) << "round " << round;
    // Skips the 7 characters of "domain-". The two files may stem from different passes of the
    // loop, so each is checked against its own number only.
    unsigned i = std::stoul(model.DomainId.value.substr(7));
    EXPECT_EQ(model.commConf.agentCommunicationSetting.Kcs.value, std::string(i % 500, 'k'));
    // The conversion stops at the colon, which leaves just the leading number.
    unsigned c = std::stoul(csn);
    EXPECT_EQ(csn, std::to_string(c) + ":" + std::string(c % 300, '7'));
  }
}

TEST(LinkFilesE2E, FullFileSystemKeepsTheOldValue) {
  testkit::ScratchDir dir;
  std::string mountPoint = dir / "small";
  std::filesystem::create_directories(mountPoint);
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  // Unmounts on every way out, including a failed assertion. It is declared after the scratch
  // directory and so is destroyed before it, and the detach flag lets the unmount succeed while
  // files are still open.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  auto state = boost::make_shared<FileDataStore>(At(mountPoint + "/state.xml"));
  int listened = 0;
  // Counts notifications, so that the failed writes below can be shown to trigger none.
  state->AddChangeListener([&] { ++listened; });
  SettingsStore settings(state);
  settings.Put("csn", "1");
  ASSERT_EQ(listened, 1);
  // Fill what is left.
  {
    FILE* filler = fopen((mountPoint + "/filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    std::string block(4096, 'f');
    // Each block is flushed at once, so the full disk shows up here and not first at fclose. The
    // loop ends with the first block that cannot be stored.
    while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
    }
    fclose(filler);
  }
  EXPECT_THROW(settings.Put("csn", std::string(16384, '2')), util::IOException);
  EXPECT_EQ(settings.Get("csn"), "1");
  EXPECT_EQ(listened, 1);
  EXPECT_EQ(Entries(mountPoint), 2u);  // state.xml and the filler: no temporary file
  // The temporary string lives until the end of the whole expression, so the pointer is valid
  // during the call. A failed append must leave the old value readable and the listener silent,
  // just like a failed Put.
  EXPECT_THROW(state->AppendRaw(reinterpret_cast<const unsigned char*>(std::string(16384, 'a').data()), 16384),
               util::IOException);
  EXPECT_EQ(settings.Get("csn"), "1");
  EXPECT_EQ(listened, 1);
}

TEST(LinkFilesE2E, HostileDocumentsThroughCvetool) {
  testkit::ScratchDir dir;
  std::string deep;
  // These elements are never closed, so the document is very deeply nested and also malformed.
  for (int i = 0; i < 100000; ++i) deep += "<ServerSettings>";
  // In the first document each entity repeats the one before it, so a few lines would expand to
  // many megabytes. The second names a local file as an external entity, and the third carries an
  // attribute of 5 << 20, or 5242880, characters.
  struct {
    const char* name;
    std::string text;
  } table[] = {
      {"laughs.xml",
       "<?xml version=\"1.0\"?><!DOCTYPE ServerSettings [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
       "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
       "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
       "]><ServerSettings DomainId=\"&e;\"/>"},
      {"shadow.xml",
       "<?xml version=\"1.0\"?><!DOCTYPE ServerSettings [<!ENTITY x SYSTEM \"file:///etc/shadow\">]>"
       "<ServerSettings DomainId=\"&x;\"><CommConf NameSpace=\"&x;\"/></ServerSettings>"},
      {"large.xml", "<ServerSettings DomainId=\"" + std::string(5 << 20, 'x') + "\"/>"},
      {"deep.xml", deep},
  };
  std::string shadow = testkit::ReadFile("/etc/shadow");
  for (auto& row : table) {
    testkit::WriteFile(dir / row.name, row.text);
    size_t before = Entries(dir.path());
    // Each document type must refuse every document with the same error, whether or not
    // ServerSettings is its own root element.
    for (const char* kind : {"kolink", "index", "reginfo", "regresult", "globalindex", "omtinfo"}) {
      auto run = CvetoolRun({"xml", "check", kind, dir / row.name, "--stats"});
      EXPECT_EQ(run.status, 1) << row.name << " " << kind;
      EXPECT_EQ(run.err, "cvetool: XMLCannotCreateDocException\n") << row.name << " " << kind;
      size_t at = run.out.find("peak-rss-kib: ");
      ASSERT_NE(at, std::string::npos);
      EXPECT_LT(std::stol(run.out.substr(at + 14)), 100 * 1024) << row.name;
      std::string out = run.out + run.err;
      // An empty prefix would be found in any text and fail the check for no reason, so it runs
      // only when enough of the file could be read.
      if (shadow.size() > 8) {
        EXPECT_EQ(out.find(shadow.substr(0, 8)), std::string::npos);
      }
      // A run of ten of these letters would mean that expanded entity text had reached the output.
      EXPECT_EQ(out.find("aaaaaaaaaa"), std::string::npos);
    }
    EXPECT_EQ(Entries(dir.path()), before);
  }
}

TEST(LinkFilesE2E, HostInfoOnAFixtureRoot) {
  testkit::ScratchDir dir;
  hostfixture::Build(dir / "root");
  auto run = CvetoolRun({"hostinfo", "--root", dir / "root"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("[WARN ] SVMRegistration::PopulateEnvAttributes:Empty MAC address, skipping adapter tun0"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("[WARN ] Replacing reported DHCP server 192.168.7.1 with 192.168.8.1"), std::string::npos);
  // The name contains a space, which is percent-encoded by default; the run with --no-encode below
  // must show it as it is.
  EXPECT_NE(run.out.find("ComputerName=\"web%20one\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("<QRVNIC SubnetMask=\"24\" Ip=\"192.168.7.10\" Mac=\"52:54:00:aa:bb:01\" "
                         "Gateway=\"192.168.7.1\"/>"),
            std::string::npos);
  testkit::WriteFile(dir / "reg.xml", run.out);
  EXPECT_EQ(testkit::Run({"xmllint", "--noout", dir / "reg.xml"}).status, 0);
  auto plain = CvetoolRun({"hostinfo", "--root", dir / "root", "--no-encode"});
  EXPECT_NE(plain.out.find("ComputerName=\"web one\""), std::string::npos);
  // The values of the real machine are unknown, so only the exit status and the root element are
  // checked.
  auto live = CvetoolRun({"hostinfo"});
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_NE(live.out.find("<QRVRegData NameSpace=\"rpc\">"), std::string::npos);
}

}  // namespace
