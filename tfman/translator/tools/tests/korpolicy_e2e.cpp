// korpolicy against real files and the real configuration service: the
// registry road into korcfgd (what `korcfg list` then shows), the settings
// text written through a temporary file, and hostile input, each refused
// with its reason and nothing written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/tests/servicefixture.h"
#include "tfman/translator/registrycollector.h"

namespace {

using testkit::RunResult;

RunResult Korpolicy(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testkit::ProgramPath("korpolicy")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv);
}

// Reads back through a separate program, so the tests compare what the service holds and not what
// the translator believes it wrote.
RunResult List(const std::string& key) {
  return testkit::Run({testkit::ProgramPath("korcfg"), "-r", "list", "-k", key});
}

// Returns the path because korpolicy's messages start with it. The directory is not the one the
// settings text goes to, so profiles never show up when that one is listed.
std::string WriteProfile(const std::string& name, const std::string& text) {
  testkit::MakeDirs("/var/lib/korpolicy-test", 0700);
  std::string path = "/var/lib/korpolicy-test/" + name;
  testkit::WriteFile(path, text, 0600);
  return path;
}

// Entries of a directory, to see that nothing (no temporary file) was left.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory order is unspecified, and the callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// One policy for both outcomes. "+7" and the AVPolicy part test what is converted and what is
// skipped; EndTime is 2^32, one more than a REG_DWORD holds. The sources are numbered in document
// order, giving TfSource0, TfSource1 and a TfSourceCount of 2.
const char kUpdatePolicy[] =
    "<Profile><LinuxTFPolicy Name=\"p\" Enable=\"1\" Description=\"update\">"
    "<TFContentSourceInfo UseTidefetchServer=\"1\">"
    "<TFCentralServer Name=\"Primary\" URL=\"https://tf1.example.com/\" Protocol=\"HTTPS\"/>"
    "<TFCentralServer Name=\"Secondary\" URL=\"http://tf2.example.com/\" Protocol=\"HTTP\"/>"
    "<TFHttpProxy Mode=\"CUSTOM\" Host=\"proxy.example.com\" Port=\"3128\" RequireAuthentication=\"0\"/>"
    "</TFContentSourceInfo>"
    "<TFDownloadSchedule Enabled=\"1\" Frequency=\"HOURLY\" StartTime=\"+7\" EndTime=\"4294967296\">"
    "<TFDownloadRandomness Enabled=\"1\" RandomizeTime=\"30\"/></TFDownloadSchedule>"
    "</LinuxTFPolicy>"
    "<AVPolicy><LinuxAVEverGuard EnableEverGuard=\"1\"/></AVPolicy></Profile>";

class KorpolicyRegistry : public ServiceTest {};

TEST_F(KorpolicyRegistry, UpdatePolicyLandsInTheConfigurationService) {
  RunResult r = Korpolicy({"registry", WriteProfile("update.xml", kUpdatePolicy)});
  ASSERT_EQ(r.status, 0) << r.err;
  // A successful run is silent on both streams.
  EXPECT_EQ(r.out + r.err, "");
  r = List("Korvalis Bexguard\\Tidefetch");
  EXPECT_EQ(r.status, 0);
  // Keys outside "$REGHALCROOT$" (the antivirus part) are not written; the
  // number out of range is not written, "+7" is 7.
  EXPECT_EQ(r.out,
            "Korvalis Bexguard\\Tidefetch\\Schedule\\Enabled\t1\tREG_DWORD\n"
            "Korvalis Bexguard\\Tidefetch\\Schedule\\Type\t4\tREG_DWORD\n"
            "Korvalis Bexguard\\Tidefetch\\Schedule\\MinOfDay\t7\tREG_DWORD\n"
            "Korvalis Bexguard\\Tidefetch\\Schedule\\RandomizeEnabled\t1\tREG_DWORD\n"
            "Korvalis Bexguard\\Tidefetch\\Schedule\\RandomizeRange\t30\tREG_DWORD\n"
            "[Korvalis Bexguard\\Tidefetch\\Schedule]\n"
            "Korvalis Bexguard\\Tidefetch\\TfSource0\\Name\tPrimary\tREG_SZ\n"
            "Korvalis Bexguard\\Tidefetch\\TfSource0\\URL\thttps://tf1.example.com/\tREG_SZ\n"
            "Korvalis Bexguard\\Tidefetch\\TfSource0\\Protocol\t1\tREG_DWORD\n"
            "[Korvalis Bexguard\\Tidefetch\\TfSource0]\n"
            "Korvalis Bexguard\\Tidefetch\\TfSource1\\Name\tSecondary\tREG_SZ\n"
            "Korvalis Bexguard\\Tidefetch\\TfSource1\\URL\thttp://tf2.example.com/\tREG_SZ\n"
            "Korvalis Bexguard\\Tidefetch\\TfSource1\\Protocol\t0\tREG_DWORD\n"
            "[Korvalis Bexguard\\Tidefetch\\TfSource1]\n"
            "Korvalis Bexguard\\Tidefetch\\Enable\t1\tREG_DWORD\n"
            "Korvalis Bexguard\\Tidefetch\\Description\tupdate\tREG_SZ\n"
            "Korvalis Bexguard\\Tidefetch\\UseTidefetchServer\t1\tREG_DWORD\n"
            "Korvalis Bexguard\\Tidefetch\\HttpProxyMode\t2\tREG_DWORD\n"
            "Korvalis Bexguard\\Tidefetch\\HttpProxyHost\tproxy.example.com\tREG_SZ\n"
            "Korvalis Bexguard\\Tidefetch\\HttpProxyPort\t3128\tREG_SZ\n"
            "Korvalis Bexguard\\Tidefetch\\HttpProxyRequireAuthentication\t0\tREG_DWORD\n"
            "Korvalis Bexguard\\Tidefetch\\TfSourceCount\t2\tREG_DWORD\n");
  // The profile also switched on an antivirus setting; the failed listing shows that no such key
  // was made.
  EXPECT_EQ(List("\\Korvalis Bexguard\\AV").status, 1);
}

TEST_F(KorpolicyRegistry, FailuresWriteNothing) {
  // Stores a good policy first. Without it the comparisons below would set one empty listing
  // against another and prove nothing.
  ASSERT_EQ(Korpolicy({"registry", WriteProfile("first.xml", kUpdatePolicy)}).status, 0);
  const std::string before = List("*").out;
  ASSERT_NE(before, "");
  // In the first two cases a changed Description comes before the error, so it would show in the
  // listing if values were stored as they are met. The third case succeeds with status 0, yet the
  // Enable="0" below the unknown element must not replace the stored 1.
  struct Case {
    const char* what;
    std::string profile;
    int status;
    std::string err;
  } cases[] = {
      {"invalid attribute at the end",
       "<Profile><LinuxTFPolicy Description=\"changed\"><TFContentSourceInfo>"
       "<TFCentralServer Name=\"x\" Protocol=\"GOPHER\"/></TFContentSourceInfo></LinuxTFPolicy></Profile>",
       1, "invalid attribute value 'GOPHER' for 'Protocol'\n"},
      {"malformed", "<Profile><LinuxTFPolicy Description=\"changed\">", 1,
       "malformed XML: Premature end of data in tag LinuxTFPolicy line 1 (line 1)\n"},
      {"only unknown elements", "<Profile><Future Description=\"x\"><LinuxTFPolicy Enable=\"0\"/></Future></Profile>",
       0, ""},
  };
  for (const Case& c : cases) {
    const std::string profile = WriteProfile("bad.xml", c.profile);
    RunResult r = Korpolicy({"registry", profile});
    EXPECT_EQ(r.status, c.status) << c.what;
    // Without an expected error, standard error must be empty; otherwise the message carries the
    // program name and the profile path in front.
    EXPECT_EQ(r.err, c.err.empty() ? "" : "korpolicy: " + profile + ": " + c.err) << c.what;
    EXPECT_EQ(List("*").out, before) << c.what;
  }
}

// Drives the collector directly, in the order it is used: the root macro, a key, then for each
// value BeginValue() and one setter, and Commit() last.
TEST_F(KorpolicyRegistry, CommitWritesStringsBooleansAndNumbersOnly) {
  PolicyTranslator::RegistrySettingsCollector c;
  c.SetRootMacro("$REGHALCROOT$", "Korvalis Bexguard");
  c.OpenKey("$REGHALCROOT$\\T");
  // "+7" is stored as 7 and "-1" wraps to 4294967295, which is 2^32 - 1. 4294967296 does not fit
  // and is missing from the listing, while "x" is stored as 0.
  const std::pair<const char*, const char*> numbers[] = {
      {"Plus", "+7"}, {"Minus", "-1"}, {"Max", "4294967295"}, {"Over", "4294967296"}, {"Text", "x"}};
  for (const auto& [name, text] : numbers) {
    c.BeginValue(name, false, -1);
    c.SetNumber(text);
  }
  // Binary data has no line in the expected listing, and leaving it out does not make Commit()
  // fail.
  c.BeginValue("Bin", false, -1);
  c.SetBinary("0102");
  c.BeginValue("Yes", true, 0);
  c.SetBool(true);
  c.BeginValue("Str", false, -1);
  c.SetString("text");
  // The same name set twice in one key gives one entry, and the later text wins.
  c.BeginValue("Str", false, -1);
  c.SetString("later");
  // No root was set for this macro, so the key and its value are passed over.
  c.OpenKey("$REGROOT$\\AV");
  c.BeginValue("Skipped", false, -1);
  c.SetBool(true);
  // Still 0: values that are skipped or out of range are not errors.
  EXPECT_EQ(c.Commit(), 0);
  RunResult r = List("Korvalis Bexguard");
  EXPECT_EQ(r.out,
            "Korvalis Bexguard\\T\\Plus\t7\tREG_DWORD\n"
            "Korvalis Bexguard\\T\\Minus\t4294967295\tREG_DWORD\n"
            "Korvalis Bexguard\\T\\Max\t4294967295\tREG_DWORD\n"
            "Korvalis Bexguard\\T\\Text\t0\tREG_DWORD\n"
            "Korvalis Bexguard\\T\\Yes\t1\tREG_DWORD\n"
            "Korvalis Bexguard\\T\\Str\tlater\tREG_SZ\n"
            "[Korvalis Bexguard\\T]\n");
}

// The settings text: OUT is replaced whole, mode 0600, and a failure leaves
// neither OUT nor a temporary file behind.
class KorpolicyGrc : public ::testing::Test {
 protected:
  void SetUp() override { testkit::MakeDirs(dir_, 0700); }
  std::string dir_ = "/var/lib/korpolicy-out";
  // Built from dir_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  std::string out_ = dir_ + "/GRC.DAT";
};

TEST_F(KorpolicyGrc, WritesTheSettingsText) {
  // Starts from an existing file with other content and a wider mode, so the checks show that both
  // come from the new file and nothing of the old one is kept.
  testkit::WriteFile(out_, "old\n", 0644);
  std::string profile = std::string(KOR_TRANSLATOR_DATA) + "/exceptions.xml";
  RunResult r = Korpolicy({"grc", "--build", "sb", profile, out_});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected text is the reviewed one the golden test uses, so the program must give byte for
  // byte what the library gives.
  EXPECT_EQ(testkit::ReadFile(out_), testkit::ReadFile(std::string(KOR_TRANSLATOR_DATA) + "/exceptions.sb.grc"));
  struct stat st {};
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with set-uid, set-gid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"GRC.DAT"});
  // A line feed in a string value stays inside its line.
  r = Korpolicy({"grc", WriteProfile("lf.xml", "<Profile><TFPolicy Description=\"&#10;!KEY!=\\Korvalis "
                                               "Bexguard\\AV\\X\"/></Profile>"),
                 out_});
  ASSERT_EQ(r.status, 0) << r.err;
  // The line feed was given as a character reference, because XML turns a plain line break in an
  // attribute into a blank. It must come out as a backslash and an n. A real line feed would put
  // the rest on a line of its own, where "!KEY!=" opens another key.
  EXPECT_EQ(testkit::ReadFile(out_),
            "[KEYS]\n!KEY!=$REGHALCROOT$\\Tidefetch\nDescription=S\\n!KEY!=\\Korvalis Bexguard\\AV\\X\n");
}

TEST_F(KorpolicyGrc, HostileInputIsRefused) {
  // Twenty elements inside Profile make 21 levels. The document is well formed, so only the depth
  // limit can refuse it.
  std::string deep = "<Profile>";
  for (int i = 0; i < 20; ++i) deep += "<D>";
  for (int i = 0; i < 20; ++i) deep += "</D>";
  deep += "</Profile>";
  // The first entity is 10 characters long and each later one repeats the one before it ten times.
  // Fully expanded, b would be 100 characters and k, the eleventh, 10^11. The expected error is
  // about the reference to k itself, so the text is never built up.
  std::string entities = "<?xml version=\"1.0\"?><!DOCTYPE Profile [<!ENTITY a \"aaaaaaaaaa\">";
  for (char e = 'b'; e <= 'k'; ++e) {
    entities += std::string("<!ENTITY ") + e + " \"";
    // The subtraction yields an int, which cannot be appended to a string; the cast makes it the
    // letter before e again.
    for (int i = 0; i < 10; ++i) entities += std::string("&") + static_cast<char>(e - 1) + ";";
    entities += "\">";
  }
  entities += "]><Profile><TFPolicy Description=\"&k;\"/></Profile>";
  const std::string general = "<Profile><AVPolicy><LinuxAVGeneral>";
  // Where a message quotes the bad value, a line feed in it is shown as a backslash and an n, so
  // the message stays on one line. The password case expects a message that leaves the value out,
  // so that it does not reach a terminal or a log.
  struct Case {
    const char* what;
    std::string profile;
    std::string err;
  } cases[] = {
      {"malformed", "<Profile><AVPolicy></Profile>",
       "malformed XML: Opening and ending tag mismatch: AVPolicy"},
      {"empty", "", "malformed XML: empty document\n"},
      {"nested entities", entities, "malformed XML: Entity 'k' not defined (line 1)\n"},
      {"21 levels", deep, "nested too deep.\n"},
      {"key line in a key macro",
       "<Profile><AVPolicy><LinuxAVAdminDefinedScanOptions><AVScheduledScan "
       "ScanID=\"&#10;!KEY!=\\Korvalis Bexguard\\AV\\X\"/></LinuxAVAdminDefinedScanOptions></AVPolicy></Profile>",
       "invalid attribute value '\\n!KEY!=\\Korvalis Bexguard\\AV\\X' for 'ScanID'\n"},
      {"bad password value",
       general + "<ClientPermissions UseScanNetDrivePassword=\"hunter2\"/></LinuxAVGeneral></AVPolicy></Profile>",
       "invalid attribute value for 'UseScanNetDrivePassword'\n"},
  };
  for (const Case& c : cases) {
    const std::string profile = WriteProfile("hostile.xml", c.profile);
    RunResult r = Korpolicy({"grc", profile, out_});
    EXPECT_EQ(r.status, 1) << c.what;
    // Only the start is compared, since the text of the tag mismatch case goes on after what is
    // given here.
    EXPECT_TRUE(r.err.starts_with("korpolicy: " + profile + ": " + c.err)) << c.what << ": " << r.err;
    // Neither OUT nor a temporary file may be left. This holds only while nothing in this test
    // writes to dir_ by other means.
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{}) << c.what;
  }
  // A 100 MiB value: refused before it is read whole.
  std::string big = WriteProfile("big.xml", "<Profile><TFPolicy Description=\"");
  // Extends the file to 104857600 bytes without writing them, so the test needs hardly any disk
  // space. The added part reads as zero bytes and would not parse, so the size message also shows
  // that the limit was checked before the XML.
  ASSERT_EQ(truncate(big.c_str(), 100 << 20), 0);
  RunResult r = Korpolicy({"grc", big, out_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korpolicy: " + big + ": too large for a profile (over 32 MiB)\n");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{});
}

// Needs the right to mount. The small file system holds the temporary file as well as OUT, because
// the two share a directory.
TEST_F(KorpolicyGrc, AFullDiskFails) {
  const std::string small = dir_ + "/small";
  testkit::MakeDirs(small, 0700);
  // A fatal check: without the mount the text would go to the ordinary disk and the run would
  // succeed.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k"), 0) << "mount: " << strerror(errno);
  std::string profile = "<Profile><AVPolicy><LinuxAVEverGuard><ScanOptions><ExcludedFolderList>";
  // The paths alone come to 2000 times 17 characters plus 6890 digits, 40890 in all, well over the
  // 16 KiB of space. That is less than the 64 KiB stream buffer, so the error may appear only at
  // the final Finish().
  for (int i = 0; i < 2000; ++i) profile += "<Path>/srv/data/folder-" + std::to_string(i) + "</Path>";
  profile += "</ExcludedFolderList></ScanOptions></LinuxAVEverGuard></AVPolicy></Profile>";
  RunResult r = Korpolicy({"grc", WriteProfile("many.xml", profile), small + "/GRC.DAT"});
  EXPECT_EQ(r.status, 1);
  // The message names OUT, the file the user asked for, and not the temporary one.
  EXPECT_EQ(r.err, "korpolicy: " + small + "/GRC.DAT: write error on the settings text\n");
  // The partly written temporary file must be gone too, or it would keep the disk full.
  EXPECT_EQ(Entries(small), std::vector<std::string>{});
  // Reached even when a check above fails, since those do not end the test.
  umount(small.c_str());
}

}  // namespace
