// Containers acted on member by member, end to end, with the real-time and
// manual actions Clean then Quarantine: a ZIP, a TAR, a gzipped TAR, an LHA
// archive, a compound document with an embedded package (option 1038), a
// TNEF stream and an RTF document, each holding the test file and a clean
// member, lose the infected member and keep the clean one byte for byte,
// whether opened on access (the open denied) or walked by a manual scan. The
// quarantine store keeps the container's backup and the member's bytes, both
// restorable; the day's log has the member's line (container>>member, the
// action, the item) and the container's summary (the threat, nothing left
// to do: outcome 4, the container's backup, marked as a summary). A
// RAR and a 7z archive, which cannot be rebuilt, are quarantined whole once
// their walk has ended, and a 7z archive inside a ZIP leaves the ZIP whole
// (backed up whole first); a plain file cleaned by deletion leaves its backup;
// a ZIP with a second name is rewritten in place, so both names see the
// rebuilt archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "daemon/logs/logline.h"
#include "daemon/threats/threatmsg.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace memberactions_e2e {
namespace {

const std::string kDir = "/opt/protected";
const std::string kWork = "/var/tmp/memberwork";
const std::string kKept = "/var/tmp/originals";
const std::string kClean = "nothing to see\n";

std::string Script(const std::string& path) { return "python3 " + std::string(KOR_SOURCE_ROOT) + path + " "; }

std::string Out(const std::string& line) {
  return testkit::Run({"sh", "-c", line}, "", std::chrono::seconds(60)).out;
}

// One container of the seven: how its members are listed and its clean
// member read, and where the log finds its infected member.
struct Container {
  std::string file;
  std::string member;  // the infected member's place in the container
  std::string list;    // prints the member names, one a line ("" for documents)
  std::string clean;   // prints the clean member's bytes
  bool bare = false;   // the infected member is the test string alone, without a line end
};

std::vector<Container> Seven() {
  return {
      {"m.zip", "eicar.com", "unzip -Z1 {}", "unzip -p {} readme.txt"},
      {"m.tar", "eicar.com", "tar tf {}", "tar xOf {} readme.txt"},
      {"m.tar.gz", "m.tar>>eicar.com", "tar tzf {}", "tar xzOf {} readme.txt"},
      {"m.lzh", "eicar.com", "lhasa lq {} | awk '{print $NF}'", "lhasa -pq {} readme.txt"},
      {"m.doc", "eicar.com", "", "", true},
      {"m.tnef", "eicar.com", "tnef -t {} | cut -f1",
       "rm -rf /var/tmp/tn && mkdir /var/tmp/tn && tnef -f {} -C /var/tmp/tn && cat /var/tmp/tn/readme.txt"},
      {"m.rtf", "eicar.com", "", ""},
  };
}

// The command with "{}" standing for the file.
std::string With(const std::string& command, const std::string& file) {
  std::string line = command;
  for (size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, file);
  return line;
}

// The seven containers in `dir`, and a copy of each in kKept.
void MakeSeven(const std::string& dir) {
  MakeDirs(kWork, 0700);
  MakeDirs(kKept, 0700);
  WriteFile(kWork + "/eicar.com", kEicar + "\n");
  WriteFile(kWork + "/readme.txt", kClean);
  const std::string w = "cd " + kWork + " && ";
  decomptest::ShellOk(w + "zip -q " + dir + "/m.zip readme.txt eicar.com");
  decomptest::ShellOk(w + "tar cf " + dir + "/m.tar readme.txt eicar.com");
  decomptest::ShellOk(w + "tar czf " + dir + "/m.tar.gz readme.txt eicar.com");
  decomptest::ShellOk(w + "jlha a2o5 " + dir + "/m.lzh readme.txt eicar.com >/dev/null");
  decomptest::ShellOk(Script("/decomposer/engines/ole2/tests/mkole.py") + "objpool-eicar " + dir + "/m.doc && rm " +
                      dir + "/m.doc.manifest");
  decomptest::ShellOk(w + Script("/decomposer/engines/tnef/tests/mktnef.py") + dir +
                      "/m.tnef --attach file=readme.txt,title=readme.txt --attach file=eicar.com,title=eicar.com");
  decomptest::ShellOk(w + Script("/decomposer/engines/rtf/tests/mkrtf.py") + "packages " + dir +
                      "/m.rtf readme.txt=readme.txt eicar.com=eicar.com");
  for (const Container& c : Seven()) decomptest::ShellOk("cp " + dir + "/" + c.file + " " + kKept + "/");
}

// The compound document's streams but the infected object's.
const char* const kDocStreams[] = {"WordDocument", "1Table", "ObjectPool/_1000000001/Workbook",
                                   "ObjectPool/_1000000002/Package", "ObjectPool/_1000000003/Slide"};

// The option that opens the objects embedded in compound documents.
void EnableEmbeddedObjects() {
  decomptest::ShellOk("echo EnableOLEInsideOLEExtraction=1 >> /etc/korvalis/bex/dec3.cfg");
}

struct Item {
  std::string number;  // hexadecimal, as quartool names it
  std::string kind;    // "backup" or "quarantined"
};

// The store's items by the name they keep.
std::map<std::string, Item> Items() {
  std::map<std::string, Item> items;
  std::istringstream list(Out(ProgramPath("quartool") + " list"));
  for (std::string line; std::getline(list, line);) {
    std::istringstream fields(line);
    Item item;
    std::string name;
    fields >> item.number >> item.kind;
    std::getline(fields >> std::ws, name);
    items[name] = item;
  }
  return items;
}

// The bytes an item gives back.
std::string Restored(const Item& item) {
  const std::string target = kWork + "/restored";
  testkit::Run({"rm", "-f", target});
  RunResult r = testkit::Run({ProgramPath("quartool"), "restore", item.number, target});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return FileExists(target) ? ReadFile(target) : "";
}

DWORD Decimal(const std::string& hex) { return static_cast<DWORD>(std::strtoul(hex.c_str(), nullptr, 16)); }

// The day's log line whose path field (7) is `path`, "" when none.
std::string LineFor(const std::string& path) {
  for (const std::string& line : DailyLogLines(path)) {
    char field[4096];
    if (path == GetLogField(line.c_str(), 7, field, sizeof field)) return line;
  }
  return "";
}

std::string Field(const std::string& line, int n) {
  char field[4096];
  return GetLogField(line.c_str(), n, field, sizeof field);
}

// The end state of one container after its infected member went: one member
// fewer and the clean one unchanged, the container's backup and the
// member's bytes in the store, and the member's and the container's lines.
void ExpectRebuilt(const Container& c) {
  SCOPED_TRACE(c.file);
  const std::string path = kDir + "/" + c.file, kept = kKept + "/" + c.file;
  ASSERT_TRUE(WaitUntil([&] { return !LineFor(path).empty(); })) << DailyLog();
  ASSERT_TRUE(FileExists(path));
  if (!c.list.empty()) {
    EXPECT_EQ(Out(With(c.list, path)), "readme.txt\n");
    EXPECT_EQ(Out(With(c.clean, path)), kClean);
  } else if (c.file == "m.doc") {
    const std::string listing = Out("gsf list " + path);
    EXPECT_THAT(listing, HasSubstr("_1000000003"));
    EXPECT_EQ(listing.find("_1000000004"), std::string::npos) << listing;
    for (const char* stream : kDocStreams)
      EXPECT_EQ(Out("gsf cat " + path + " " + stream), Out("gsf cat " + kept + " " + stream)) << stream;
  } else {
    // The RTF document is the original less the infected object's data.
    const std::string before = ReadFile(kept), after = ReadFile(path);
    size_t head = 0, tail = 0;
    while (head < after.size() && before[head] == after[head]) ++head;
    while (tail < after.size() - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) ++tail;
    EXPECT_EQ(head + tail, after.size());
    EXPECT_THAT(before.substr(head, before.size() - after.size()), HasSubstr(Hex(kEicar.substr(0, 20))));
    EXPECT_THAT(after, HasSubstr(Hex(kClean)));
  }
  std::map<std::string, Item> items = Items();
  ASSERT_TRUE(items.count(path)) << Out(ProgramPath("quartool") + " list");
  EXPECT_EQ(items[path].kind, "backup");
  EXPECT_EQ(Restored(items[path]), ReadFile(kept));
  const std::string memberPath = path + ">>" + c.member;
  ASSERT_TRUE(items.count(memberPath)) << Out(ProgramPath("quartool") + " list");
  EXPECT_EQ(Restored(items[memberPath]), c.bare ? kEicar : kEicar + "\n");

  // The member's line: cleaned by deletion, its item; the container's
  // summary: the member's threat, nothing left to do (its members' lines
  // carry the actions), its backup, marked as a summary in column 57.
  const std::string member = LineFor(memberPath);
  ASSERT_FALSE(member.empty()) << DailyLog();
  EXPECT_EQ(Field(member, 6), "EICAR-Test-File");
  EXPECT_EQ(GetLogFieldInt(member.c_str(), 10), 19u) << member;
  EXPECT_EQ(GetLogFieldInt(member.c_str(), 18), Decimal(items[memberPath].number)) << member;
  const std::string summary = LineFor(path);
  EXPECT_EQ(Field(summary, 6), "EICAR-Test-File") << summary;
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 10), 4u) << summary;
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 18), Decimal(items[path].number)) << summary;
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 57), 1u) << summary;
  EXPECT_EQ(Field(summary, 17), kContainerRebuiltText) << summary;
  EXPECT_EQ(GetLogFieldInt(member.c_str(), 57), 0u) << member;
  EXPECT_EQ(DailyLogLines(path + ",").size() + DailyLogLines(path + ">>").size(), 2u) << DailyLog();
}

// A marker that the definitions repair in place (its bytes zeroed).
const std::string kMarker = "KORVALIS-REPAIRABLE-MARKER";

// The test file's set, with a signature repaired in place beside it.
void InstallSetWithRepairable() {
  MakeDirs(kWork, 0700);
  WriteFile(kWork + "/repair.list", "9001 Test.Repairable 1 file,repair " + Hex(kMarker) + "\n");
  RunResult made = testkit::Run({ProgramPath("mkdefs"), "--eicar", "--list", kWork + "/repair.list", "--date",
                                 "20240130", "--revision", "1", kDefs + "/20240130.001"});
  ASSERT_EQ(made.status, 0) << made.err;
  WriteFile(kDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240130.001\n", 0660);
}

// A manual scan of kDir with the actions Clean then Quarantine, run to its
// end by wardend; the device watches another directory, so the scan alone
// looks at kDir.
void ScanManually() {
  SetUpManualScan(kDir, {{"FirstAction", 5}, {"SecondAction", 1}});
  MakeDirs("/opt/elsewhere", 0755);
  Process device({ProgramPath("koregd"), "-F", "--", "--watch", "/opt/elsewhere"});
  ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device.Output();
  Process wardend({ProgramPath("wardend"), "-F", "english"}, {"KOR_TIME_SCALE=20"});
  ASSERT_TRUE(WaitUntil([] { return WardendServes(testkit::Run({ProgramPath("koregctl"), "state"}).out); },
                        std::chrono::seconds(60)))
      << wardend.Output();
  RunResult start = testkit::Run({ProgramPath("korcfg"), "add", "-k", "Korvalis Bexguard\\AV\\ProductControl", "-v",
                                  "StartManualScanNow", "-d", "1", "-t", "reg_dword"});
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan Complete:") != std::string::npos; },
                        std::chrono::seconds(120)))
      << DailyLog();
}

class MemberActions : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    InstallSetWithRepairable();
    if (HasFatalFailure()) return;
    EnableEmbeddedObjects();
    MakeDirs(kDir, 0755);
  }
  Process config_;
};

TEST_F(MemberActions, OnAccessRebuildsContainersWithoutTheirInfectedMember) {
  MakeSeven(kDir);
  if (HasFatalFailure()) return;
  // A ZIP with a second name, beside the others.
  decomptest::ShellOk("cd " + kWork + " && zip -q " + kDir + "/linked.zip readme.txt eicar.com && ln " + kDir +
                      "/linked.zip " + kDir + "/second.zip");
  // A member that is repaired in place.
  WriteFile(kWork + "/fix.txt", "before " + kMarker + " after\n");
  decomptest::ShellOk("cd " + kWork + " && zip -q " + kDir + "/fix.zip readme.txt fix.txt && cp " + kDir + "/fix.zip " +
                      kKept + "/");
  // Archives that cannot be rebuilt, and a plain test file.
  decomptest::ShellOk(ProgramPath("rarwrite") + " --format 50 " + kDir + "/m.rar readme.txt=" + kWork +
                      "/readme.txt eicar.com=" + kWork + "/eicar.com");
  decomptest::ShellOk("cd " + kWork + " && 7zz a -bd " + kDir + "/m.7z readme.txt eicar.com >/dev/null");
  WriteFile(kDir + "/eicar.com", kEicar + "\n");
  for (const char* name : {"m.rar", "m.7z", "eicar.com"}) decomptest::ShellOk("cp " + kDir + "/" + name + " " + kKept + "/");
  SetRealTime("FirstAction", 5);
  SetRealTime("SecondAction", 1);
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;

  std::vector<std::string> names;
  for (const Container& c : Seven()) names.push_back(c.file);
  decomptest::ExpectDenied(kDir, names, scanning);
  for (const Container& c : Seven()) ExpectRebuilt(c);
  // The rebuilt containers open, and are found clean.
  decomptest::ExpectOpens(kDir, names);

  // The repaired member stays, its marker zeroed; its backup and the
  // container's restore what they were.
  decomptest::ExpectDenied(kDir, {"fix.zip"}, scanning);
  {
    const std::string path = kDir + "/fix.zip";
    ASSERT_TRUE(WaitUntil([&] { return !LineFor(path).empty(); })) << DailyLog();
    // The rebuild writes the repaired member first.
    EXPECT_EQ(Out("unzip -Z1 " + path + " | sort"), "fix.txt\nreadme.txt\n");
    EXPECT_EQ(Out("unzip -p " + path + " fix.txt"), "before " + std::string(kMarker.size(), '\0') + " after\n");
    EXPECT_EQ(Out("unzip -p " + path + " readme.txt"), kClean);
    std::map<std::string, Item> items = Items();
    ASSERT_TRUE(items.count(path) && items.count(path + ">>fix.txt")) << Out(ProgramPath("quartool") + " list");
    EXPECT_EQ(Restored(items[path]), ReadFile(kKept + "/fix.zip"));
    EXPECT_EQ(Restored(items[path + ">>fix.txt"]), "before " + kMarker + " after\n");
    const std::string member = LineFor(path + ">>fix.txt");
    EXPECT_EQ(GetLogFieldInt(member.c_str(), 10), 5u) << member;
    EXPECT_EQ(GetLogFieldInt(member.c_str(), 18), Decimal(items[path + ">>fix.txt"].number)) << member;
    EXPECT_EQ(GetLogFieldInt(LineFor(path).c_str(), 10), 4u) << LineFor(path);
  }

  // Both names of the linked ZIP see the rebuilt archive: one file.
  decomptest::ExpectDenied(kDir, {"linked.zip"}, scanning);
  ASSERT_TRUE(WaitUntil([] { return !LineFor(kDir + "/linked.zip").empty(); })) << DailyLog();
  struct stat one {}, two {};
  ASSERT_EQ(stat((kDir + "/linked.zip").c_str(), &one), 0);
  ASSERT_EQ(stat((kDir + "/second.zip").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  EXPECT_EQ(one.st_nlink, 2u);
  EXPECT_EQ(Out("unzip -Z1 " + kDir + "/second.zip"), "readme.txt\n");

  // RAR and 7z: the member's quarantine falls to the container, which is
  // quarantined whole once its walk has ended; no member item.
  decomptest::ExpectDenied(kDir, {"m.rar", "m.7z"}, scanning);
  for (const char* name : {"m.rar", "m.7z"}) {
    SCOPED_TRACE(name);
    const std::string path = kDir + "/" + name;
    ASSERT_TRUE(WaitUntil([&] { return !LineFor(path).empty(); })) << DailyLog();
    EXPECT_FALSE(FileExists(path));
    std::map<std::string, Item> items = Items();
    ASSERT_TRUE(items.count(path));
    EXPECT_EQ(items[path].kind, "quarantined");
    EXPECT_EQ(Restored(items[path]), ReadFile(kKept + "/" + name));
    EXPECT_FALSE(items.count(path + ">>eicar.com"));
    const std::string member = LineFor(path + ">>eicar.com");
    EXPECT_EQ(GetLogFieldInt(member.c_str(), 10), 1u) << member;
    const std::string summary = LineFor(path);
    EXPECT_EQ(Field(summary, 6), "EICAR-Test-File") << summary;
    EXPECT_EQ(GetLogFieldInt(summary.c_str(), 10), 1u) << summary;
    EXPECT_EQ(GetLogFieldInt(summary.c_str(), 18), Decimal(items[path].number)) << summary;
  }

  // A plain test file cleaned by deletion leaves its backup.
  decomptest::ExpectDenied(kDir, {"eicar.com"}, scanning);
  ASSERT_TRUE(WaitUntil([] { return !LineFor(kDir + "/eicar.com").empty(); })) << DailyLog();
  EXPECT_FALSE(FileExists(kDir + "/eicar.com"));
  std::map<std::string, Item> items = Items();
  ASSERT_TRUE(items.count(kDir + "/eicar.com"));
  EXPECT_EQ(items[kDir + "/eicar.com"].kind, "backup");
  EXPECT_EQ(Restored(items[kDir + "/eicar.com"]), kEicar + "\n");
  const std::string plain = LineFor(kDir + "/eicar.com");
  EXPECT_EQ(GetLogFieldInt(plain.c_str(), 10), 19u) << plain;
  EXPECT_EQ(GetLogFieldInt(plain.c_str(), 18), Decimal(items[kDir + "/eicar.com"].number)) << plain;
}

// The same seven containers walked by a manual scan: the same end state,
// and every member counted, none omitted.
TEST_F(MemberActions, ManualScanRebuildsContainersAfterWalkingThem) {
  MakeSeven(kDir);
  if (HasFatalFailure()) return;
  ScanManually();
  if (HasFatalFailure()) return;
  for (const Container& c : Seven()) ExpectRebuilt(c);
  // Seven threats (the members; a container's summary is no threat of its
  // own); scanned, every member the decomposer finds in the seven as they
  // were (dectool walks them with the same options file: each line below
  // the container's own is a member, at any depth); nothing omitted.
  unsigned members = 0;
  for (const Container& c : Seven()) {
    std::istringstream walk(Out(ProgramPath("dectool") + " walk --cfg /etc/korvalis/bex/dec3.cfg " + kKept + "/" + c.file));
    for (std::string line; std::getline(walk, line);)
      if (line.rfind("depth=", 0) == 0 && line.rfind("depth=0 ", 0) != 0) ++members;
  }
  EXPECT_GT(members, 14u);  // at least the two members of each
  EXPECT_THAT(DailyLog(), HasSubstr("Scan Complete:  Threats: 7   Scanned: " + std::to_string(members) +
                                    "   Files/Folders/Drives Omitted: 0"));
  EXPECT_EQ(DailyLog().find("Could not scan"), std::string::npos) << DailyLog();
}

// A member that is itself a container that cannot be rebuilt (a 7z
// archive, a CAB cabinet, a bzip2 stream) and holds the test file: the
// container around it is rebuilt without it, the clean member kept byte for
// byte, and the member is in the store whole, its restore the member as it
// was; the outer container is not quarantined.
TEST_F(MemberActions, AMemberThatCannotBeRebuiltLeavesItsContainerWhole) {
  MakeDirs(kWork, 0700);
  MakeDirs(kKept, 0700);
  WriteFile(kWork + "/eicar.com", kEicar + "\n");
  WriteFile(kWork + "/readme.txt", kClean);
  WriteFile(kWork + "/notes.txt", "notes beside the test file\n");
  struct Shape {
    std::string file, inner, list, clean;
  };
  const std::vector<Shape> shapes = {
      {"s.zip", "docs.7z", "unzip -Z1 {}", "unzip -p {} readme.txt"},
      {"c.zip", "docs.cab", "unzip -Z1 {}", "unzip -p {} readme.txt"},
      {"b.tar", "eicar.com.bz2", "tar tf {}", "tar xOf {} readme.txt"},
  };
  decomptest::ShellOk("cd " + kWork + " && 7zz a -bd docs.7z notes.txt eicar.com >/dev/null && "
                      "gcab -c docs.cab notes.txt eicar.com && bzip2 -k eicar.com && "
                      "zip -q " + kDir + "/s.zip readme.txt docs.7z && zip -q " + kDir + "/c.zip readme.txt docs.cab && "
                      "tar cf " + kDir + "/b.tar readme.txt eicar.com.bz2 && "
                      "cp docs.7z docs.cab eicar.com.bz2 " + kKept + "/ && cp " + kDir + "/* " + kKept + "/");
  ScanManually();
  if (HasFatalFailure()) return;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.file);
    const std::string path = kDir + "/" + shape.file, inner = path + ">>" + shape.inner;
    ASSERT_TRUE(WaitUntil([&] { return !LineFor(path).empty(); })) << DailyLog();
    ASSERT_TRUE(FileExists(path)) << DailyLog();
    EXPECT_EQ(Out(With(shape.list, path)), "readme.txt\n");
    EXPECT_EQ(Out(With(shape.clean, path)), kClean);
    std::map<std::string, Item> items = Items();
    ASSERT_TRUE(items.count(inner)) << Out(ProgramPath("quartool") + " list");
    EXPECT_EQ(Restored(items[inner]), ReadFile(kKept + "/" + shape.inner));
    ASSERT_TRUE(items.count(path)) << Out(ProgramPath("quartool") + " list");
    EXPECT_EQ(items[path].kind, "backup");
    EXPECT_EQ(Restored(items[path]), ReadFile(kKept + "/" + shape.file));
    // The enclosing member's line: the member's threat, cleaned by
    // deletion, its item; the container's summary: rebuilt.
    const std::string member = LineFor(inner);
    ASSERT_FALSE(member.empty()) << DailyLog();
    EXPECT_EQ(Field(member, 6), "EICAR-Test-File");
    EXPECT_EQ(GetLogFieldInt(member.c_str(), 10), 19u) << member;
    EXPECT_EQ(GetLogFieldInt(member.c_str(), 18), Decimal(items[inner].number)) << member;
    EXPECT_EQ(Field(LineFor(path), 17), kContainerRebuiltText) << LineFor(path);
  }
}

// A walk that runs out of its budget after a member was found: the engine
// gives its rebuild up, so the member's removal falls to the container,
// which is quarantined whole (restorable as it was); the member's backup
// stays, and the members past the budget count as omitted.
TEST_F(MemberActions, AWalkPastItsBudgetAfterADetectionQuarantinesTheContainer) {
  MakeDirs(kWork, 0700);
  MakeDirs(kKept, 0700);
  WriteFile(kWork + "/eicar.com", kEicar + "\n");
  WriteFile(kWork + "/readme.txt", kClean);
  std::string fillers;
  for (int i = 0; i < 20; ++i) {
    WriteFile(kWork + "/f" + std::to_string(i) + ".txt", "filler " + std::to_string(i) + "\n");
    fillers += " f" + std::to_string(i) + ".txt";
  }
  decomptest::ShellOk("cd " + kWork + " && zip -q " + kDir + "/m.zip eicar.com readme.txt" + fillers + " && cp " +
                      kDir + "/m.zip " + kKept + "/");
  decomptest::ShellOk("echo OnDemandWalkBudgetMembers=4 >> /etc/korvalis/bex/dec3.cfg");
  ScanManually();
  if (HasFatalFailure()) return;
  const std::string path = kDir + "/m.zip";
  EXPECT_FALSE(FileExists(path));
  std::map<std::string, Item> items = Items();
  ASSERT_TRUE(items.count(path) && items.count(path + ">>eicar.com")) << Out(ProgramPath("quartool") + " list");
  EXPECT_EQ(items[path].kind, "quarantined");
  EXPECT_EQ(Restored(items[path]), ReadFile(kKept + "/m.zip"));
  EXPECT_EQ(Restored(items[path + ">>eicar.com"]), kEicar + "\n");
  const std::string summary = LineFor(path);
  EXPECT_EQ(Field(summary, 6), "EICAR-Test-File") << summary;
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 10), 1u) << summary;
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 18), Decimal(items[path].number)) << summary;
  EXPECT_FALSE(LineFor(path + ">>eicar.com").empty()) << DailyLog();
  EXPECT_THAT(DailyLog(), HasSubstr("Container scan of " + path + " stopped early: budget of members reached."));
  // One threat, the member's (the summary is none of its own); the walk's
  // remainder counted as omitted.
  EXPECT_THAT(DailyLog(), HasSubstr("Scan Complete:  Threats: 1   Scanned: "));
  EXPECT_THAT(DailyLog(), Not(HasSubstr("Files/Folders/Drives Omitted: 0")));
}

}  // namespace
}  // namespace memberactions_e2e
