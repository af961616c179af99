// The rebuild check over the product's engines: what the core notes of a
// walk's member answers, a sound rebuild accepted, and rebuilt copies that
// lose, change, rename or keep a member, or are no container at all,
// refused with a reason that names the member; containers inside
// containers compared level by level; a check out of its budget refused;
// the counts of member names met, by which members are told apart, and
// the names an engine keeps in them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decomposer/core/rebuild/rebuildcheck.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

class RebuildCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.cfg = DecSourceOptionsFile();
    options.configureFiles = false;
    std::string error;
    ASSERT_TRUE(host.Start(shared, options, &error)) << error;
    // a, b and c with bytes of their own; n.tar holds them, nested.tgz
    // holds n.tar.
    Shell("mkdir m && printf 'alpha\\n' > m/a && head -c 5000 /dev/urandom > m/b && seq 1 2000 > m/c && "
          "tar --format=gnu -C m -cf n.tar a b c && gzip -c n.tar > nested.tgz");
  }
  void TearDown() override {
    CDecIOAccessManager::GetInstance()->PushIO(shared.io());
    for (const std::string& f : made) dec_remove(f.c_str());
    CDecIOAccessManager::GetInstance()->PopIO(shared.io());
  }
  void Shell(const std::string& script) {
    auto r = testkit::Run({"bash", "-c", "cd '" + dir.path() + "' && " + script});
    ASSERT_EQ(r.status, 0) << script << r.out << r.err;
  }
  // Walks `file` with the member answers of `script`; the rebuilt copy.
  std::string Rebuild(const std::string& file, const std::map<std::string, std::vector<ScriptStep>>& script) {
    SinkSettings settings;
    settings.script = script;
    ScriptedSink sink(settings);
    uint16_t action = 0;
    char name[kDecNameSize] = {};
    EXPECT_EQ(host.ProcessFile(file.c_str(), &sink, &action, name), 0);
    EXPECT_EQ(action, kDecActionReplaced);
    made.push_back(name);
    return name;
  }
  DecRebuildVerdict Check(const std::string& original, const std::string& rebuilt) {
    return host.CheckRebuild(original.c_str(), rebuilt.c_str());
  }

  testkit::ScratchDir dir;
  HostIO shared;
  Host host;
  std::vector<std::string> made;
};

TEST_F(RebuildCheck, TheCoreNotesEachAnswerByItsPlace) {
  const std::string replacement = dir / "new";
  Shell("printf 'new bytes\\n' > new && sha256sum new | cut -c1-64 > new.sum");
  Rebuild(dir / "n.tar", {{"b", {ScriptStep{3, ""}}}, {"c", {ScriptStep{2, replacement}}}});
  const CDecActionRecord& record = host.LastRecord();
  ASSERT_FALSE(record.Failed()) << record.Failure();
  ASSERT_EQ(record.Actions().size(), 2u);
  const DecMemberAction& removed = record.Actions()[0];
  EXPECT_EQ(removed.path, (DecMemberPath{{"b", 0}}));
  EXPECT_EQ(removed.fate, DecMemberFate::kRemoved);
  const DecMemberAction& replaced = record.Actions()[1];
  EXPECT_EQ(replaced.path, (DecMemberPath{{"c", 0}}));
  EXPECT_EQ(replaced.fate, DecMemberFate::kReplaced);
  EXPECT_EQ(replaced.size, 10u);
  EXPECT_EQ(DecDigestText(replaced.digest) + "\n", testkit::ReadFile(dir / "new.sum"));
}

// The engine's own rebuild passes; copies made wrong by hand do not, and
// the reason names what went wrong with which member.
TEST_F(RebuildCheck, RefusesEveryCopyThatDoesNotHoldWhatWasAskedFor) {
  const std::string original = dir / "n.tar";
  const std::string rebuilt = Rebuild(original, {{"b", {ScriptStep{3, ""}}}});
  DecRebuildVerdict verdict = Check(original, rebuilt);
  EXPECT_TRUE(verdict.ok) << verdict.reason;
  EXPECT_EQ(verdict.reason, "");

  struct Row {
    const char* make;  // a shell script in the scratch directory writing "copy"
    const char* reason;
  } rows[] = {
      {"tar --format=gnu -C m -cf copy a b c", "removed member 'b' is still in the rebuilt copy"},
      {"tar --format=gnu -C m -cf copy a", "clean member 'c' is missing from the rebuilt copy"},
      {"echo changed >> m/c && tar --format=gnu -C m -cf copy a c", "clean member 'c' differs in the rebuilt copy"},
      // A clean member that took the removed one's name.
      {"mkdir r && cp m/a r/a && cp m/c r/b && tar --format=gnu -C r -cf copy a b",
       "clean member 'c' is missing from the rebuilt copy"},
      {"tar --format=gnu -C m -cf copy a c && cp m/a x && tar --format=gnu -rf copy x",
       "the rebuilt copy holds a member 'x' the original did not have"},
      {"seq 1 100 > copy", "the rebuilt copy of the container does not open as a container"},
      {"tar --format=gnu -C m -cf t a c && gzip -c t > copy",
       "the rebuilt copy of the container is another kind of container"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.make);
    Shell(std::string("rm -rf copy r x m && mkdir m && printf 'alpha\\n' > m/a && tar -xf n.tar -C m b && "
                      "seq 1 2000 > m/c && ") + row.make);
    verdict = Check(original, dir / "copy");
    EXPECT_FALSE(verdict.ok);
    EXPECT_EQ(verdict.reason.substr(0, strlen(row.reason)), row.reason);
  }
}

// Every member removed: what the engine leaves (two end blocks, which no
// engine takes for an archive) holds nothing that could be lost.
TEST_F(RebuildCheck, AContainerLeftWithNoMemberPasses) {
  Shell("tar --format=gnu -C m -cf one.tar a");
  const std::string original = dir / "one.tar";
  const std::string rebuilt = Rebuild(original, {{"a", {ScriptStep{3, ""}}}});
  const DecRebuildVerdict verdict = Check(original, rebuilt);
  EXPECT_TRUE(verdict.ok) << verdict.reason;
}

TEST_F(RebuildCheck, AReplacedMemberMustHoldItsNewBytes) {
  const std::string original = dir / "n.tar";
  Shell("printf 'new bytes\\n' > new && printf 'other bytes\\n' > other");
  const std::string rebuilt = Rebuild(original, {{"a", {ScriptStep{2, dir / "new"}}}});
  DecRebuildVerdict verdict = Check(original, rebuilt);
  EXPECT_TRUE(verdict.ok) << verdict.reason;
  Shell("mkdir r && cp other r/a && tar -xf n.tar -C r b c && tar --format=gnu -C r -cf copy a b c");
  verdict = Check(original, dir / "copy");
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.reason, "the new 'a' differs in the rebuilt copy");
}

// A member of a container inside the file: the inner container is
// compared too, against the bytes its own rebuild gave. Here the record
// says the inner archive became a copy that lost a clean member, and the
// outer file holds exactly that copy: the outer level passes, the inner
// one does not.
TEST_F(RebuildCheck, ContainersInsideAreComparedLevelByLevel) {
  const std::string original = dir / "nested.tgz";
  const std::string rebuilt = Rebuild(original, {{"b", {ScriptStep{3, ""}}}});
  DecRebuildVerdict verdict = Check(original, rebuilt);
  EXPECT_TRUE(verdict.ok) << verdict.reason;
  const std::vector<DecMemberAction> actions = host.LastRecord().Actions();
  ASSERT_EQ(actions.size(), 2u);
  ASSERT_EQ(actions[0].path.size(), 2u);
  EXPECT_EQ(actions[0].path[1].name, "b");
  ASSERT_EQ(actions[1].path.size(), 1u);
  const std::string inner = actions[1].path[0].name;

  Shell("mkdir r && tar -xf n.tar -C r a && tar --format=gnu -C r -cf n.tar a && gzip -c n.tar > copy.tgz");
  CDecActionRecord forged;
  forged.Add(actions[0]);
  DecMemberAction outer = actions[1];
  CDecIOAccessManager::GetInstance()->PushIO(shared.io());
  ASSERT_TRUE(DecDigestFile((dir / "n.tar").c_str(), &outer.digest, &outer.size));
  CDecIOAccessManager::GetInstance()->PopIO(shared.io());
  forged.Add(outer);
  verdict = DecCheckRebuild(host.decomposer(), shared.io(), original.c_str(), (dir / "copy.tgz").c_str(), forged,
                            host.Limits());
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.reason, "clean member 'c' of " + ("'" + inner + "'") + " is missing from the rebuilt copy");

  // A change below that never reached the member holding it.
  CDecActionRecord lost;
  lost.Add(actions[0]);
  verdict = DecCheckRebuild(host.decomposer(), shared.io(), original.c_str(), rebuilt.c_str(), lost, host.Limits());
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.reason, "the change to a member of '" + inner + "' did not reach '" + inner + "' itself");
}

// A container its engine writes anew (a mail message: parts encoded again,
// names from its headers) is asked only that the bytes of the members
// acted on are gone.
TEST_F(RebuildCheck, ARewrittenContainerMustHoldNoneOfTheBytesActedOn) {
  Shell("python3 -c \"\n"
        "from email.message import EmailMessage\n"
        "m = EmailMessage(); m['Subject'] = 'parts'; m.set_content('body text')\n"
        "m.add_attachment(b'first part bytes' * 20, maintype='application', subtype='octet-stream', filename='one.bin')\n"
        "m.add_attachment(b'second part bytes' * 20, maintype='application', subtype='octet-stream', filename='two.bin')\n"
        "open('m.eml', 'wb').write(bytes(m))\n\"");
  const std::string original = dir / "m.eml";
  const std::string rebuilt = Rebuild(original, {{"one.bin", {ScriptStep{3, ""}}}});
  DecRebuildVerdict verdict = Check(original, rebuilt);
  EXPECT_TRUE(verdict.ok) << verdict.reason;
  // The message as it was still holds the part.
  verdict = Check(original, original);
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.reason, "the old bytes of member 'one.bin' are still in the rebuilt copy (as 'one.bin')");
}

// The test file as e, and shared.zip: the test file and two members of
// m/, its directory naming the test file's local header twice (mkzip.py's
// "shared"); the shell text ends with "&& ".
std::string SharedHeaderZip() {
  std::string source = DecSourceOptionsFile();
  source.resize(source.rfind('/'));
  return "printf 'X5O!P%%@AP[4\\PZX54(P^)7CC)7}$' > e && printf 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >> e && "
         "python3 " + source + "/engines/zip/tests/mkzip.py directory shared.zip shared eicar.com=e a=m/a b=m/b && ";
}

// A ZIP's central records, read again apart from the engine: a clean
// record must be in the copy with its bytes, and members acted on are known
// by their local header, so two names over one header (the engine reads the
// bytes under the first name only, the walk matches the second by its name
// alone) refuse a copy that keeps them under the other name.
TEST_F(RebuildCheck, AZipIsHeldToItsOwnDirectoryReadAgain) {
  Shell(SharedHeaderZip() +
        "python3 -c \"import zipfile\n"
        "def make(out, names):\n"
        "  with zipfile.ZipFile(out, 'w', compression=zipfile.ZIP_DEFLATED) as z:\n"
        "    for n, f in names: z.writestr(n, open(f, 'rb').read())\n"
        "make('plain.zip', [('eicar.com', 'e'), ('a', 'm/a'), ('b', 'm/b')])\n"
        "make('kept.zip', [('a', 'm/a'), ('b', 'm/b'), ('eicar.com.dup', 'e')])\n"
        "make('lost.zip', [('a', 'm/a'), ('eicar.com.dup', 'e')])\n\"");
  const std::string plain = dir / "plain.zip";
  const std::string rebuilt = Rebuild(plain, {{"eicar.com", {ScriptStep{3, ""}}}});
  DecRebuildVerdict verdict = Check(plain, rebuilt);
  EXPECT_TRUE(verdict.ok) << verdict.reason;
  verdict = Check(dir / "shared.zip", dir / "kept.zip");
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.reason, "member 'eicar.com.dup' shares its local header with a member acted on");
  // Held to the records alone (the walk sees the same loss first).
  verdict = Check(plain, dir / "lost.zip");
  EXPECT_FALSE(verdict.ok);
}

// The same reading holds every ZIP inside that was rebuilt: a sound
// rebuild of a ZIP within a ZIP passes, and an inner copy that keeps the
// bytes acted on under a second name over their local header is refused,
// though the walks alone see nothing amiss.
TEST_F(RebuildCheck, AnInnerZipIsHeldToItsOwnDirectoryToo) {
  Shell(SharedHeaderZip() +
        "python3 -c \"import zipfile\n"
        "def make(out, names, method=zipfile.ZIP_DEFLATED):\n"
        "  with zipfile.ZipFile(out, 'w', compression=method) as z:\n"
        "    for n, f in names: z.writestr(n, open(f, 'rb').read())\n"
        "make('plain.zip', [('eicar.com', 'e'), ('a', 'm/a'), ('b', 'm/b')])\n"
        "make('kept.zip', [('a', 'm/a'), ('b', 'm/b'), ('eicar.com.dup', 'e')])\n"
        "for outer, inner in (('outer.zip', 'plain.zip'), ('outershared.zip', 'shared.zip'), "
        "('outerkept.zip', 'kept.zip')):\n"
        "  make(outer, [('inner.zip', inner), ('c', 'm/c')], zipfile.ZIP_STORED)\n\"");
  const std::string outer = dir / "outer.zip";
  const std::string rebuilt = Rebuild(outer, {{"eicar.com", {ScriptStep{3, ""}}}});
  DecRebuildVerdict verdict = Check(outer, rebuilt);
  EXPECT_TRUE(verdict.ok) << verdict.reason;

  CDecActionRecord forged;
  DecMemberAction removed;
  removed.path = {{"inner.zip", 0}, {"eicar.com", 0}};
  forged.Add(removed);
  DecMemberAction replaced;
  replaced.path = {{"inner.zip", 0}};
  replaced.fate = DecMemberFate::kReplaced;
  CDecIOAccessManager::GetInstance()->PushIO(shared.io());
  ASSERT_TRUE(DecDigestFile((dir / "kept.zip").c_str(), &replaced.digest, &replaced.size));
  CDecIOAccessManager::GetInstance()->PopIO(shared.io());
  forged.Add(replaced);
  verdict = DecCheckRebuild(host.decomposer(), shared.io(), (dir / "outershared.zip").c_str(),
                            (dir / "outerkept.zip").c_str(), forged, host.Limits());
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.reason, "member 'eicar.com.dup' of 'inner.zip' shares its local header with a member acted on");
}

// The ZIP directory keeps its names in the record's table of the
// container: members of one name are still told apart by their place, in
// the top-level ZIP and in one inside it, after names the walk skips (a
// directory's, a name the directory gives twice over).
TEST_F(RebuildCheck, ZipMembersOfOneNameAreToldApartByTheirPlace) {
  Shell("python3 -W ignore -c \"import zipfile\n"
        "def make(out, names):\n"
        "  with zipfile.ZipFile(out, 'w') as z:\n"
        "    for n, data in names: z.writestr(n, data)\n"
        "make('inner.zip', [('a', b'one'), ('d/', b''), ('a', b'two'), ('b', b'three'), ('a', b'four')])\n"
        "make('outer.zip', [('a', b'five'), ('inner.zip', open('inner.zip', 'rb').read()), ('a', b'six')])\n\"");
  const std::string outer = dir / "outer.zip";
  // A member no engine claims is answered twice (begun, not handled), one
  // deleted once: the top level's first 'a' is kept, inner.zip's first and
  // third are deleted, its second and the top level's second kept.
  const ScriptStep keep, remove{3, ""};
  const std::string rebuilt = Rebuild(outer, {{"a", {keep, keep, remove, keep, keep, remove}}});
  const CDecActionRecord& record = host.LastRecord();
  ASSERT_FALSE(record.Failed()) << record.Failure();
  std::vector<DecMemberPath> paths;
  for (const DecMemberAction& a : record.Actions()) paths.push_back(a.path);
  EXPECT_EQ(paths, (std::vector<DecMemberPath>{{{"inner.zip", 0}, {"a", 0}},
                                               {{"inner.zip", 0}, {"a", 2}},
                                               {{"inner.zip", 0}}}));
  const DecRebuildVerdict verdict = Check(outer, rebuilt);
  EXPECT_TRUE(verdict.ok) << verdict.reason;
}

TEST_F(RebuildCheck, ACheckOutOfItsBudgetRefuses) {
  const std::string original = dir / "n.tar";
  const std::string rebuilt = Rebuild(original, {{"b", {ScriptStep{3, ""}}}});
  DecBudgetLimits limits;
  limits.members = 1;
  const DecRebuildVerdict verdict =
      DecCheckRebuild(host.decomposer(), shared.io(), original.c_str(), rebuilt.c_str(), host.LastRecord(), limits);
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.reason, "the check of the original ran out of its budget of members");
}

}  // namespace

TEST(DecNameCountsTest, CountsEachNameApartAcrossGrowth) {
  // Names that are prefixes of each other, the empty name, and then enough
  // names to make the table grow several times and fill several blocks,
  // each met twice.
  DecNameCounts counts;
  const std::vector<std::pair<std::string, uint32_t>> steps = {{"a", 0}, {"ab", 0}, {"a", 1}, {"", 0},
                                                               {"ab", 1}, {"a", 2}, {"", 1}, {"b", 0}};
  for (const auto& [name, expected] : steps) EXPECT_EQ(counts.Next(name), expected) << "'" << name << "'";
  // Short names fill many blocks; names longer than a block's quarter (and
  // than a block) lie apart, among them.
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 5000; ++i) {
      ASSERT_EQ(counts.Next("m/" + std::to_string(i)), pass) << i;
      if (i % 1000 == 7) {
        ASSERT_EQ(counts.Next(std::string(20000 + i * 20, 'x')), pass) << i;
      }
    }
  }
  EXPECT_EQ(counts.Next("a"), 3u);
  EXPECT_EQ(counts.Next(std::string(20140, 'x')), 2u);
}

TEST(DecNameCountsTest, NamesKeptForAnEngineAreHeldOnceAndNotCounted) {
  DecNameCounts counts;
  counts.Reserve(3);
  const char* a = counts.Keep("a/b");
  EXPECT_STREQ(a, "a/b");
  // The same name: the same bytes; up to a NUL, as a C string reads it.
  EXPECT_EQ(counts.Keep("a/b"), a);
  EXPECT_STREQ(counts.Keep(std::string_view("c\0d", 3)), "c");
  EXPECT_EQ(counts.Size(), 2u);
  // Kept is not met: the first member of the name counts from 0.
  EXPECT_EQ(counts.Next("a/b"), 0u);
  EXPECT_EQ(counts.Next("a/b"), 1u);
  EXPECT_EQ(counts.Keep("a/b"), a);
  EXPECT_EQ(counts.Next("a/b"), 2u);
  EXPECT_EQ(counts.Next("c"), 0u);
  // Kept names stay where they are while the table grows past its room.
  std::vector<const char*> kept;
  for (int i = 0; i < 3000; ++i) kept.push_back(counts.Keep("m/" + std::to_string(i)));
  for (int i = 0; i < 3000; ++i) {
    ASSERT_STREQ(kept[size_t(i)], ("m/" + std::to_string(i)).c_str());
    ASSERT_EQ(counts.Next("m/" + std::to_string(i)), 0u);
  }
  EXPECT_EQ(counts.Next("a/b"), 3u);
  EXPECT_EQ(counts.Size(), 3002u);
  // A name with a NUL in it is a name of its own.
  EXPECT_EQ(counts.Next(std::string_view("c\0d", 3)), 0u);
  EXPECT_EQ(counts.Next(std::string_view("c\0d", 3)), 1u);
  EXPECT_EQ(counts.Next(std::string_view("c\0e", 3)), 0u);
  EXPECT_EQ(counts.Next("c"), 1u);
}
