// Engine 21 through dectool: members equal `tar -xOf` for every tar
// format GNU tar writes, links included; rebuilt archives after a delete or
// a replacement keep every untouched byte; a rebuild that cannot be written
// leaves nothing (tarengine_test); hostile sizes and names end quickly and write nothing
// outside the output.
#include <gtest/gtest.h>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

const std::string kMktar = kSource + "/engines/tar/tests/mktar.py";

class TarEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell("mkdir -p src/sub; seq 1 30000 > src/numbers; head -c 70000 /dev/urandom > src/noise; "
                    ": > src/empty; echo deep > src/sub/leaf; ln -s numbers src/symlink; ln src/noise src/hard; "
                    "long=src/$(printf 'n%.0s' $(seq 1 120)); echo long name > $long",
                    dir.path())
                  .status,
              0);
  }
  testkit::ScratchDir dir;
};

TEST_F(TarEngine, MembersEqualTarForEveryFormat) {
  for (const std::string format : {"v7", "ustar", "gnu", "pax", "oldgnu"}) {
    // ustar and v7 cannot hold the 121-character name: left out there.
    const std::string files =
        format == "v7" || format == "ustar" ? "numbers noise empty sub symlink hard" : ".";
    ASSERT_EQ(Shell("tar --format=" + format + " -C src -cf " + format + ".tar " + files, dir.path()).status, 0)
        << format;
    const std::string out = dir / ("out-" + format);
    auto r = Dectool({"extract", "-o", out, dir / (format + ".tar")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Every regular file's bytes, as tar gives them, are among the members.
    auto check = Shell("for f in $(tar -tf " + format + ".tar); do "
                       "  [ -f src/$f ] && [ ! -L src/$f ] || continue; "
                       "  want=$(tar -xOf " + format + ".tar $f | md5sum | cut -c1-32); "
                       "  md5sum " + out + "/* | grep -q $want || { echo missing $f; exit 1; }; "
                       "done",
                       dir.path());
    EXPECT_EQ(check.status, 0) << format << check.out << check.err;
  }
}

TEST_F(TarEngine, RebuildKeepsEveryUntouchedByte) {
  ASSERT_EQ(Shell("tar --format=gnu -C src -cf a.tar numbers noise empty sub/leaf; "
                  "printf 'new bytes\\n' > repl; tar --format=gnu -C src -cf one.tar sub/leaf",
                  dir.path())
                .status,
            0);
  // Deleting noise: the archive less its header and data, byte for byte.
  auto r = Dectool({"rebuild", "--delete", "noise", "-o", dir / "deleted.tar", dir / "a.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto check = Shell(
      "tar -tf deleted.tar > list; ! grep -qx noise list; grep -qx numbers list; grep -qx sub/leaf list; "
      "python3 -c \"\n"
      "import tarfile\n"
      "old=open('a.tar','rb').read(); new=open('deleted.tar','rb').read()\n"
      "m=[x for x in tarfile.open('a.tar').getmembers() if x.name=='noise'][0]\n"
      "start=m.offset; end=m.offset_data+(m.size+511)//512*512\n"
      "assert new==old[:start]+old[end:], 'bytes differ'\n\"",
      dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // Replacing the only member: old header with the new size and chksum,
  // the new data padded, the old end blocks.
  r = Dectool({"rebuild", "--replace", "sub/leaf=" + (dir / "repl"), "-o", dir / "replaced.tar", dir / "one.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  check = Shell(
      "[ \"$(tar -xOf replaced.tar sub/leaf)\" = 'new bytes' ]; tar -tvf replaced.tar | grep -q ' 10 '; "
      "cmp -n 124 one.tar replaced.tar; cmp -i 136:136 -n 12 one.tar replaced.tar; "
      "cmp -i 156:156 one.tar replaced.tar -n 356; cmp -i 1024:1024 one.tar replaced.tar",
      dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The test file's bytes, written at run time.
const std::string kTarEicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Every tool at hand takes the archive, and every clean file comes out of
// it as it went in.
void ExpectSoundArchive(const std::string& archive, const std::string& cleanDir, const std::string& dir) {
  auto check = Shell("rm -rf gx bx && mkdir gx bx && tar -tf " + archive + " > /dev/null && tar -xf " + archive +
                         " -C gx && bsdtar -xf " + archive + " -C bx && 7zz t " + archive + " > /dev/null && "
                         "for f in $(cd " + cleanDir + " && ls); do cmp " + cleanDir + "/$f gx/$f && cmp " + cleanDir +
                         "/$f bx/$f; done",
                     dir);
  EXPECT_EQ(check.status, 0) << archive << check.out << check.err;
}

// The infected member has a name past the header's 100 bytes (a GNU long
// name entry, a pax path) and a hard link names it. It is shown by its
// whole name; left out, it takes its long name and its link with it, and
// the clean member after it keeps its own name and bytes.
TEST_F(TarEngine, LongNamesAndHardLinksGoWithTheirMember) {
  const std::string infected = std::string(120, 'e') + ".com";
  testkit::WriteFile(dir / "eicar", kTarEicar);
  ASSERT_EQ(Shell("mkdir d clean && cp eicar d/" + infected + " && ln d/" + infected + " d/hard.com && "
                  "head -c 70000 /dev/urandom > clean/clean.bin && echo small > clean/z.txt && cp clean/* d/",
                  dir.path())
                .status,
            0);
  for (const std::string format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    const std::string archive = format + ".tar";
    ASSERT_EQ(Shell("tar --format=" + format + " -C d -cf " + archive + " " + infected + " hard.com clean.bin z.txt",
                    dir.path())
                  .status,
              0);
    auto r = Dectool({"walk", dir / archive});
    EXPECT_NE(r.out.find("depth=1 name=" + infected + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("PaxHeader"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("LongLink"), std::string::npos) << r.out;
    r = Dectool({"rebuild", "--delete", infected, "-o", dir / ("r-" + archive), dir / archive});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check ok"), std::string::npos) << r.out;
    EXPECT_EQ(Shell("tar -tf r-" + archive, dir.path()).out, "clean.bin\nz.txt\n");
    ExpectSoundArchive("r-" + archive, "clean", dir.path());
  }
}

// A pax size record gives the member's size: it is rewritten with the
// member's new bytes, so every reader finds the new bytes and the member
// after them.
TEST_F(TarEngine, APaxSizeRecordIsRewrittenWithItsMember) {
  ASSERT_EQ(Shell("printf 'the new bytes, longer than the old\\n' > new && mkdir clean && echo after > clean/after && "
                  "python3 -c \"\n"
                  "import io, tarfile\n"
                  "t = tarfile.open('p.tar', 'w', format=tarfile.PAX_FORMAT)\n"
                  "data = b'old bytes\\\\n'\n"
                  "i = tarfile.TarInfo('d/' + 'p' * 150)\n"
                  "i.size = len(data)\n"
                  "i.pax_headers = {'size': str(len(data)), 'comment': 'kept'}\n"
                  "t.addfile(i, io.BytesIO(data))\n"
                  "t.add('clean/after', 'after')\n"
                  "t.close()\n\" && tar --pax-option=delete=comment -tvf p.tar > /dev/null",
                  dir.path())
                .status,
            0);
  const std::string name = "d/" + std::string(150, 'p');
  auto r = Dectool({"rebuild", "--replace", name + "=" + (dir / "new"), "-o", dir / "r.tar", dir / "p.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("check ok"), std::string::npos) << r.out;
  auto check = Shell("tar -xOf r.tar " + name + " | cmp - new && bsdtar -xOf r.tar " + name + " | cmp - new && "
                     "python3 -c \"\n"
                     "import tarfile\n"
                     "m = tarfile.open('r.tar').getmembers()[0]\n"
                     "assert m.pax_headers['size'] == str(m.size) and m.pax_headers['comment'] == 'kept', m.pax_headers\n\"",
                     dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  ExpectSoundArchive("r.tar", "clean", dir.path());
}

// Sparse members (GNU 'S' with its map continued in blocks of its own, pax
// sparse formats 0.0 and 1.0) before a ZIP that holds a deflated test
// file: the walk steps over each sparse member by its data as stored, so
// the ZIP and the member after it are walked; the sparse member is handed
// out as stored. Cleaning the ZIP rebuilds both archives and keeps every
// sparse member byte for byte.
TEST_F(TarEngine, SparseMembersAreSteppedOverAndKept) {
  testkit::WriteFile(dir / "eicar", kTarEicar);
  ASSERT_EQ(Shell("mkdir clean && python3 -c \"\n"
                  "import os, zipfile\n"
                  "with open('clean/sparse.bin', 'wb') as f:\n"
                  "    f.truncate(21 << 20)\n"
                  "    for i in range(20):\n"
                  "        f.seek((i << 20) + 4096)\n"
                  "        f.write(os.urandom(3000))\n"
                  "z = zipfile.ZipFile('inner.zip', 'w', zipfile.ZIP_DEFLATED)\n"
                  "z.writestr('eicar.com', open('eicar', 'rb').read())\n"
                  "z.writestr('clean.txt', b'clean bytes\\\\n' * 50)\n"
                  "z.close()\n\" && echo after > clean/after.txt && cp inner.zip clean/",
                  dir.path())
                .status,
            0);
  for (const std::string options : {"--format=gnu", "--format=pax", "--format=pax --sparse-version=1.0"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(Shell("rm -f s.tar r.tar && tar " + options + " -S -C clean -cf s.tar sparse.bin inner.zip after.txt",
                    dir.path())
                  .status,
              0);
    auto r = Dectool({"walk", dir / "s.tar"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* member : {"depth=1 name=sparse.bin ", "depth=1 name=inner.zip engine=CZipEngine",
                               "depth=2 name=eicar.com ", "depth=2 name=clean.txt ", "depth=1 name=after.txt "}) {
      EXPECT_NE(r.out.find(member), std::string::npos) << member << "\n" << r.out;
    }
    r = Dectool({"extract", "-o", dir / "out", dir / "s.tar"});
    EXPECT_EQ(ReadAll(dir / "out/eicar.com"), kTarEicar);
    EXPECT_EQ(Shell("rm -rf out", dir.path()).status, 0);
    r = Dectool({"rebuild", "--delete", "eicar.com", "-o", dir / "r.tar", dir / "s.tar"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check ok"), std::string::npos) << r.out;
    // The rebuilt ZIP holds the clean member alone; with it, every file
    // the archive had comes out whole.
    auto check = Shell("rm -rf kept && mkdir kept && tar -xOf r.tar inner.zip > kept/inner.zip && "
                       "unzip -tq kept/inner.zip && [ \"$(unzip -Z1 kept/inner.zip)\" = clean.txt ] && "
                       "7zz t kept/inner.zip > /dev/null && cp clean/sparse.bin clean/after.txt kept/",
                       dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    ExpectSoundArchive("r.tar", "kept", dir.path());
  }
}

// Headers and small members are read through a window of the archive
// that slides on as the walk goes: members of sizes around a block's and
// the window's edges, whose starts fall at many offsets into it, come out
// as tar gives them; so do they in a rebuild, whose copies move the
// archive's position between two reads of the window, and the rebuilt
// archive is the old one less the deleted member.
TEST_F(TarEngine, MembersAcrossTheReadWindowEqualTar) {
  ASSERT_EQ(Shell("mkdir w; i=0; for s in 1 511 512 513 4095 4096 4097 30000 61439 61440 65023 65024 65535 65536 "
                  "65537 100000 3 65000 70000 12345 0 131072 7; do i=$((i+1)); head -c $s /dev/urandom > w/m$i; "
                  "done; tar --format=gnu -C w -cf w.tar $(cd w && ls)",
                  dir.path())
                .status,
            0);
  auto r = Dectool({"extract", "-o", dir / "out", dir / "w.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("extracted 23"), std::string::npos) << r.out;
  auto check = Shell("for f in $(ls w); do cmp w/$f out/$f || exit 1; done", dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  r = Dectool({"rebuild", "--delete", "m2", "-o", dir / "deleted.tar", dir / "w.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  check = Shell(
      "python3 -c \"\n"
      "import tarfile\n"
      "old=open('w.tar','rb').read(); new=open('deleted.tar','rb').read()\n"
      "m=[x for x in tarfile.open('w.tar').getmembers() if x.name=='m2'][0]\n"
      "start=m.offset; end=m.offset_data+(m.size+511)//512*512\n"
      "assert new==old[:start]+old[end:], 'bytes differ'\n\"",
      dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // Every member the rebuild walked was read whole: their names and sizes
  // are those of the archive.
  check = Shell("tar -tvf w.tar | awk '$6 != \"m2\" {print $3, $6}' | sort > want; "
                "tar -tvf deleted.tar | awk '{print $3, $6}' | sort > got; cmp want got",
                dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Members read where they lie in the read-ahead, in TARs that are
// themselves members of another (a small one read where it lies too, a
// large one copied): every member, the inner archives' too, has the bytes
// tar gives (those whose data ends on a block, the next header right after
// them, and those across the window's edge among them), and members marked
// changed or deleted inside both inner archives rebuild all three with
// every other member as it was.
TEST_F(TarEngine, NestedMembersInTheReadAheadEqualTar) {
  ASSERT_EQ(Shell("mkdir -p in out2; for i in $(seq 1 20); do head -c 4096 /dev/urandom > in/b$i; done; "
                  "for s in 700 65536 65535 512 30000 40000 1; do head -c $s /dev/urandom > in/s$s; done; "
                  "tar --format=gnu -C in -cf out2/inner.tar $(cd in && ls); "
                  "mkdir small; head -c 4096 /dev/urandom > small/c1; head -c 4096 /dev/urandom > small/c2; "
                  "head -c 1000 /dev/urandom > small/c3; tar --format=gnu -C small -cf out2/small.tar c1 c2 c3; "
                  "head -c 4096 /dev/urandom > out2/a; head -c 61440 /dev/urandom > out2/b; "
                  "tar --format=pax -C out2 -cf outer.tar a inner.tar small.tar b",
                  dir.path())
                .status,
            0);
  auto r = Dectool({"extract", "-o", dir / "x", dir / "outer.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto check = Shell("find x -type f | xargs md5sum | cut -c1-32 | sort > got; "
                     "for f in in/* small/* out2/a out2/b; do md5sum < $f | cut -c1-32; done | sort > want; "
                     "for m in $(comm -13 got want); do echo missing $m; done; comm -13 got want | grep -q . && exit 1; "
                     "exit 0",
                     dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const auto walk = Dectool({"walk", dir / "outer.tar"});
  ASSERT_EQ(walk.status, 0) << walk.out << walk.err;
  EXPECT_NE(walk.out.find("name=s65536"), std::string::npos) << walk.out;
  EXPECT_NE(walk.out.find("memory files left 0, temporary files left 0"), std::string::npos) << walk.out;

  r = Dectool({"rebuild", "--change", "b7", "--delete", "s700", "--change", "c2", "--delete", "c1", "-o",
               dir / "rebuilt.tar", dir / "outer.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  check = Shell("tar -xOf rebuilt.tar a | cmp - out2/a && tar -xOf rebuilt.tar b | cmp - out2/b && "
                "tar -xOf rebuilt.tar inner.tar > inner2.tar && ! tar -tf inner2.tar | grep -qx s700 && "
                "for f in $(cd in && ls | grep -vx s700); do tar -xOf inner2.tar $f | cmp - in/$f || exit 1; done && "
                "tar -xOf rebuilt.tar small.tar > small2.tar && [ \"$(tar -tf small2.tar)\" = \"$(printf 'c2\\nc3')\" ] && "
                "tar -xOf small2.tar c2 | cmp - small/c2 && tar -xOf small2.tar c3 | cmp - small/c3",
                dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Archives GNU tar, bsdtar or Python read, each holding a ZIP with a
// deflated test file: a volume label first, chksums summed as signed
// (first, without magic, and in the middle), a pax size with a blank
// before it, a pax size after 1.1 MiB of comment, a hard link and a
// directory whose size fields say 600 bytes (no reader takes data after
// them). Every walk reaches the test file. A pax size that bsdtar and
// Python read apart, pax records that do not hold together, a symbolic
// link with a size (data to GNU tar alone) and a size field with a stray
// byte (bsdtar takes its digits, GNU tar steps over the header) make the
// archive damaged: the walk fails.
TEST_F(TarEngine, WhatStandardReadersReadIsWalked) {
  testkit::WriteFile(dir / "eicar", kTarEicar);
  ASSERT_EQ(Shell("python3 -c \"\n"
                  "import zipfile\n"
                  "z = zipfile.ZipFile('inner.zip', 'w', zipfile.ZIP_DEFLATED)\n"
                  "z.writestr('eicar.com', open('eicar', 'rb').read())\n"
                  "z.close()\n\" && echo first > a.txt && tar -V LABEL -cf label.tar inner.zip a.txt && "
                  "python3 " + kMktar + " signed middle.tar a.txt inner.zip a.txt && "
                  "SIGNED_FIRST=1 python3 " + kMktar + " signed first.tar inner.zip a.txt && "
                  "python3 " + kMktar + " paxsize blank.tar ' 202' inner.zip && "
                  "python3 " + kMktar + " paxsize long.tar 202 inner.zip 1153434 && "
                  "python3 " + kMktar + " paxsize plus.tar +202 inner.zip && "
                  "python3 " + kMktar + " paxsize under.tar 2_02 inner.zip && "
                  "python3 " + kMktar + " paxsize records.tar '202\n3 x' inner.zip && "
                  "python3 " + kMktar + " sized hardsize.tar 1 inner.zip && "
                  "python3 " + kMktar + " sized dirsize.tar 5 inner.zip && "
                  "python3 " + kMktar + " sized symsize.tar 2 inner.zip && "
                  "python3 " + kMktar + " badsize badsize.tar inner.zip && "
                  "[ \"$(tar -tf hardsize.tar)\" = \"$(printf 'odd\ninner.zip\nafter')\" ] && "
                  "[ \"$(tar -tf label.tar)\" = \"$(printf 'LABEL\ninner.zip\na.txt')\" ] && "
                  "[ \"$(bsdtar -tf blank.tar)\" = \"$(printf 'inner.zip\nafter')\" ] && "
                  "tar -tf long.tar > /dev/null && tar -tf first.tar > /dev/null && tar -tf middle.tar > /dev/null",
                  dir.path())
                .status,
            0);
  for (const char* archive : {"label.tar", "middle.tar", "first.tar", "blank.tar", "long.tar", "hardsize.tar", "dirsize.tar"}) {
    auto r = Dectool({"walk", dir / archive});
    EXPECT_EQ(r.status, 0) << archive << r.out << r.err;
    EXPECT_NE(r.out.find("/" + std::string(archive) + " engine=CTAREngine type=21"), std::string::npos)
        << archive << r.out;
    EXPECT_NE(r.out.find("depth=2 name=eicar.com "), std::string::npos) << archive << r.out;
    EXPECT_EQ(r.out.find("name=LABEL"), std::string::npos) << archive << r.out;
    // Cleaned, every other member is kept byte for byte, and GNU tar and
    // bsdtar take the copy as they take the original, or better (a pax
    // size written anew is plain digits, which GNU tar reads too).
    const std::string rebuilt = std::string("r-") + archive;
    r = Dectool({"rebuild", "--delete", "eicar.com", "-o", dir / rebuilt, dir / archive});
    ASSERT_EQ(r.status, 0) << archive << r.out << r.err;
    EXPECT_NE(r.out.find("check ok"), std::string::npos) << archive << r.out;
    auto check = Shell(
        "for t in 'tar -xf' 'bsdtar -xf'; do rm -rf x && mkdir x; a=0; $t " + std::string(archive) +
        " -C x 2>/dev/null || a=$?; rm -rf x && mkdir x; b=0; $t " + rebuilt + " -C x 2>/dev/null || b=$?; "
        "[ $b = 0 ] || [ $a = $b ] || exit 1; done; "
        "python3 -c \"\n"
        "import sys, tarfile\n"
        "def members(p):\n"
        "    t = tarfile.open(p)\n"
        "    return [(m.name, t.extractfile(m).read() if m.isfile() and m.name != 'inner.zip' else None) for m in t]\n"
        "assert members(sys.argv[1]) == members(sys.argv[2])\n\" " + archive + " " + rebuilt,
        dir.path());
    EXPECT_EQ(check.status, 0) << archive << check.out << check.err;
  }
  for (const char* archive : {"plus.tar", "under.tar", "records.tar", "symsize.tar", "badsize.tar"}) {
    auto r = Dectool({"walk", dir / archive});
    EXPECT_NE(r.out.find("result 0x80004005(DECERR_TAR_WALK) action"), std::string::npos) << archive << r.out;
    // Never rebuilt: what is written is the original.
    r = Dectool({"rebuild", "--delete", "after", "-o", dir / "r.tar", dir / archive});
    EXPECT_NE(r.status, 0) << archive << r.out;
    EXPECT_EQ(Shell("cmp r.tar " + std::string(archive), dir.path()).status, 0) << archive;
  }
}

// Every failure of the walk names its cause after the code's name and
// text. An archive cut inside an extended header's data or between an
// extended header and its member is damaged, as bsdtar and Python read
// it; one cut inside a header block is damaged as bsdtar reads it (Python
// stops there without a word, and GNU tar reads these cuts without one);
// cut where a header would begin, it simply ends. A damaged archive is
// never rebuilt: what a rebuild writes is the original.
TEST_F(TarEngine, EveryFailureNamesItsCause) {
  ASSERT_EQ(Shell("python3 -c \"\n"
                  "import io, tarfile\n"
                  "t = tarfile.open('pax.tar', 'w', format=tarfile.PAX_FORMAT)\n"
                  "for name in ('a.txt', 'b.txt'):\n"
                  "    i = tarfile.TarInfo(name); i.size = 6; i.pax_headers = {'comment': 'x' * 700}\n"
                  "    t.addfile(i, io.BytesIO(b'hello\\\\n'))\n"
                  "t.close()\n"
                  "d = open('pax.tar', 'rb').read()\n"
                  "assert d[512:516] == b'713 '\n"
                  "def put(name, at, text):\n"
                  "    open(name, 'wb').write(d[:at] + text + d[at + len(text):])\n"
                  "put('length.tar', 512, b'71x')\n"
                  "put('long.tar', 512, b'999')\n"
                  "put('equals.tar', 516 + 7, b':')\n"
                  "put('lf.tar', 512 + 712, b'x')\n"
                  "for cut in (1000, 1536, 1600, 2600):\n"
                  "    open('cut%d.tar' % cut, 'wb').write(d[:cut])\n"
                  "open('whole.tar', 'wb').write(d[:2560])\n\"",
                  dir.path())
                .status,
            0);
  struct Case {
    const char* archive;
    const char* cause;
    bool python;  // Python's tarfile reports it too
  };
  const Case cases[] = {
      {"length.tar", "pax record at offset 512: its length is no number ended by a space", true},
      {"long.tar", "pax record at offset 512: its length 999 does not fit the 713 bytes left of the header's data", true},
      {"equals.tar", "pax record at offset 512: no '=' after its key", true},
      {"lf.tar", "pax record at offset 512: not ended by LF", true},
      {"cut1000.tar", "cut short at offset 516: 484 of 709 bytes before the end of the archive", true},
      {"cut1536.tar", "the archive ends at offset 1536, after the extended header at offset 0 and before its member", true},
      {"cut1600.tar", "a header block cut short at offset 1536: 64 of 512 bytes before the end of the archive", true},
      {"cut2600.tar", "a header block cut short at offset 2560: 40 of 512 bytes before the end of the archive", false},
  };
  for (const Case& c : cases) {
    auto r = Dectool({"walk", dir / c.archive});
    EXPECT_EQ(r.status, 1) << c.archive << r.out << r.err;
    EXPECT_NE(r.out.find("result 0x80004005(DECERR_TAR_WALK) action 0"), std::string::npos) << c.archive << r.out;
    EXPECT_NE(r.err.find(std::string(c.archive) + ": 0x80004005(DECERR_TAR_WALK): TAR walk failed: " + c.cause),
              std::string::npos)
        << c.archive << r.err;
    // bsdtar (and Python) find it damaged too.
    auto oracle = Shell("bsdtar -tf " + std::string(c.archive) + " >/dev/null 2>&1 && exit 1; " +
                        (c.python ? "" : "exit 0; ") + "python3 -c \"\n"
                        "import sys, tarfile\n"
                        "try:\n"
                        "    t = tarfile.open(sys.argv[1]); [m for m in t]; [t.extractfile(m).read() for m in t]\n"
                        "except tarfile.TarError:\n"
                        "    sys.exit(0)\n"
                        "sys.exit(1)\n\" " + c.archive,
                        dir.path());
    EXPECT_EQ(oracle.status, 0) << c.archive << oracle.out << oracle.err;
    r = Dectool({"rebuild", "--delete", "b.txt", "-o", dir / "r.tar", dir / c.archive});
    EXPECT_EQ(r.status, 1) << c.archive << r.out << r.err;
    EXPECT_EQ(Shell("cmp r.tar " + std::string(c.archive), dir.path()).status, 0) << c.archive;
  }
  // Cut where a header would start: the members before it, and no error.
  auto r = Dectool({"walk", dir / "whole.tar"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("depth=1 name=a.txt "), std::string::npos) << r.out;
}

// GNU tar's special types: a dumpdir and a volume label are stepped over
// by their size; Solaris and old GNU types, and a file continued from
// another volume (which bsdtar extracts), are members with their data.
// Every type is followed by the member after it.
TEST_F(TarEngine, SpecialTypesAreSteppedOverOrMembers) {
  ASSERT_EQ(Shell("python3 -c \"\n"
                  "import tarfile\n"
                  "for t in 'AEINMDV':\n"
                  "    i = tarfile.TarInfo('special'); i.size = 600; i.type = t.encode()\n"
                  "    j = tarfile.TarInfo('after'); j.size = 3\n"
                  "    open('type' + t + '.tar', 'wb').write(i.tobuf(format=tarfile.GNU_FORMAT) + b'S' * 600 + bytes(424) +\n"
                  "        j.tobuf(format=tarfile.GNU_FORMAT) + b'hi\\\\n' + bytes(509 + 1024))\n\"",
                  dir.path())
                .status,
            0);
  for (const char type : std::string("AEINMDV")) {
    auto r = Dectool({"walk", dir / (std::string("type") + type + ".tar")});
    EXPECT_EQ(r.status, 0) << type << r.out << r.err;
    EXPECT_EQ(r.out.find("depth=1 name=special ") != std::string::npos, type != 'D' && type != 'V') << type << r.out;
    EXPECT_NE(r.out.find("depth=1 name=after "), std::string::npos) << type << r.out;
  }
}

// Rebuilt archives that GNU tar and bsdtar read whole: a member placed by
// a pax size after 1.1 MiB of comment, whose data is a tar holding the
// test file, is rebuilt with its new size (the comment kept), and the
// member after it stays; hard links that name a
// deleted member as "/d/eicar.com" or "d//eicar.com" leave with it; a hard
// link to a renamed member (a short new name and one past the header's
// link field) names the new name.
TEST_F(TarEngine, RebuiltArchivesAreReadWhole) {
  testkit::WriteFile(dir / "eicar", kTarEicar);
  ASSERT_EQ(Shell("python3 " + kMktar + " smuggle smuggle.tar && mkdir clean && echo last > clean/z.txt && "
                  "python3 -c \"\n"
                  "import io, tarfile\n"
                  "e = open('eicar', 'rb').read()\n"
                  "def add(t, name, data=None, link=None):\n"
                  "    i = tarfile.TarInfo(name)\n"
                  "    if link is not None:\n"
                  "        i.type, i.linkname = tarfile.LNKTYPE, link\n"
                  "    else:\n"
                  "        i.size = len(data)\n"
                  "    t.addfile(i, io.BytesIO(data) if data is not None else None)\n"
                  "for n, (name, link) in enumerate([('d/eicar.com', '/d/eicar.com'), ('d//eicar.com', 'd/eicar.com')]):\n"
                  "    t = tarfile.open('link%d.tar' % n, 'w', format=tarfile.GNU_FORMAT)\n"
                  "    add(t, name, e)\n"
                  "    add(t, 'd/hard.com', link=link)\n"
                  "    add(t, 'z.txt', b'last\\\\n')\n"
                  "    t.close()\n"
                  "t = tarfile.open('rename.tar', 'w', format=tarfile.GNU_FORMAT)\n"
                  "add(t, 'd/old.txt', b'old\\\\n')\n"
                  "add(t, 'd/hard.txt', link='./d/old.txt')\n"
                  "add(t, 'z.txt', b'last\\\\n')\n"
                  "t.close()\n\" && printf 'new\\n' > new",
                  dir.path())
                .status,
            0);
  auto r = Dectool({"walk", dir / "smuggle.tar"});
  EXPECT_NE(r.out.find("depth=1 name=blob.bin engine=CTAREngine"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("depth=2 name=eicar.com "), std::string::npos) << r.out;
  r = Dectool({"rebuild", "--delete", "eicar.com", "-o", dir / "r-smuggle.tar", dir / "smuggle.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("check ok"), std::string::npos) << r.out;
  // (bsdtar takes no pax header past 1 MiB, in the original either.)
  auto check = Shell("rm -rf gx && mkdir gx && tar -xf r-smuggle.tar -C gx && cmp gx/z.txt clean/z.txt && "
                     "[ \"$(tar -tf r-smuggle.tar)\" = \"$(printf 'a.txt\nblob.bin\nz.txt')\" ] && "
                     "python3 -c \"import tarfile; t = tarfile.open('r-smuggle.tar'); "
                     "b = t.getmember('blob.bin'); assert t.getnames() == ['a.txt', 'blob.bin', 'z.txt']; "
                     "assert b.size == 512 and len(b.pax_headers['comment']) == 1100 << 10\"",
                     dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  for (const std::string name : {"d/eicar.com", "d//eicar.com"}) {
    const std::string archive = name == "d/eicar.com" ? "link0.tar" : "link1.tar";
    r = Dectool({"rebuild", "--delete", name, "-o", dir / ("r-" + archive), dir / archive});
    ASSERT_EQ(r.status, 0) << archive << r.out << r.err;
    EXPECT_NE(r.out.find("check ok"), std::string::npos) << archive << r.out;
    EXPECT_EQ(Shell("tar -tf r-" + archive, dir.path()).out, "z.txt\n") << archive;
    ExpectSoundArchive("r-" + archive, "clean", dir.path());
  }
  const std::string longName = "d/" + std::string(120, 'n') + ".txt";
  for (const std::string& newName : {std::string("d/new.txt"), longName}) {
    r = Dectool({"rebuild", "--replace", "d/old.txt=" + (dir / "new"), "--rename", "d/old.txt=" + newName, "-o",
                 dir / "r-rename.tar", dir / "rename.tar"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check ok"), std::string::npos) << r.out;
    EXPECT_EQ(Shell("tar -tf r-rename.tar", dir.path()).out, newName + "\nd/hard.txt\nz.txt\n");
    check = Shell("tar -tvf r-rename.tar | grep -q 'd/hard.txt link to " + newName + "$' && "
                       "cp new clean/hard.txt && ln -sf ../new clean/new.txt",
                       dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    check = Shell("rm -rf gx bx && mkdir gx bx && tar -xf r-rename.tar -C gx && bsdtar -xf r-rename.tar -C bx && "
                  "cmp gx/d/hard.txt new && cmp bx/d/hard.txt new && cmp gx/z.txt clean/z.txt && "
                  "python3 -c \"import tarfile; t = tarfile.open('r-rename.tar'); "
                  "assert t.extractfile('d/hard.txt').read() == b'new\\\\n'\"",
                  dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// A copy the standard readers would read worse than the original is
// refused, and the original kept: a pax global header, then the member
// to go, then an end block holding one stray byte. bsdtar and Python
// read the original whole (they stop quietly at the stray block after a
// member); left without the member, the global header would stand before
// the stray block, which both then read as damage.
TEST_F(TarEngine, ACopyTheReadersReadWorseIsRefused) {
  testkit::WriteFile(dir / "eicar", kTarEicar);
  ASSERT_EQ(Shell("python3 -c \"\n"
                  "import io, tarfile\n"
                  "def build(name, members):\n"
                  "    b = io.BytesIO()\n"
                  "    t = tarfile.open(fileobj=b, mode='w', format=tarfile.PAX_FORMAT)\n"
                  "    for m in members:\n"
                  "        if m == 'g':\n"
                  "            h = tarfile.TarInfo('g')._create_pax_generic_header({'comment': 'all'}, tarfile.XGLTYPE, 'utf-8')\n"
                  "            t.fileobj.write(h); t.offset += len(h)\n"
                  "            continue\n"
                  "        i = tarfile.TarInfo(m); d = open('eicar', 'rb').read() if m == 'eicar.com' else b'kept\\\\n'\n"
                  "        i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
                  "    end = t.offset\n"
                  "    t.close()\n"
                  "    d = bytearray(b.getvalue()); d[end] = ord('x')\n"
                  "    open(name, 'wb').write(bytes(d))\n"
                  "build('first.tar', ['g', 'eicar.com'])\n"
                  "build('after.tar', ['a.txt', 'g', 'eicar.com'])\n"
                  "build('kept.tar', ['eicar.com', 'g', 'b.txt'])\n\"",
                  dir.path())
                .status,
            0);
  for (const char* archive : {"first.tar", "after.tar", "kept.tar"}) {
    const std::string a = archive;
    ASSERT_EQ(Shell("bsdtar -tf " + a + " > /dev/null && python3 -c \"import tarfile; "
                    "assert 'eicar.com' in tarfile.open('" + a + "').getnames()\"",
                    dir.path())
                  .status,
              0)
        << archive;
    auto r = Dectool({"rebuild", "--delete", "eicar.com", "-o", dir / ("r-" + a), dir / archive});
    if (a == "kept.tar") {
      // Another member after the global header: the copy reads whole.
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("check ok"), std::string::npos) << r.out;
      EXPECT_EQ(Shell("bsdtar -tf r-kept.tar && python3 -c \"import tarfile; "
                      "assert tarfile.open('r-kept.tar').getnames() == ['b.txt']\"",
                      dir.path())
                    .status,
                0);
      continue;
    }
    EXPECT_EQ(r.status, 1) << archive << r.out << r.err;
    EXPECT_NE(r.err.find("the rebuilt archive was refused: bsdtar and Python would find the rebuilt archive damaged "
                         "where they read the original whole"),
              std::string::npos)
        << archive << r.err;
    EXPECT_EQ(Shell("cmp r-" + a + " " + a, dir.path()).status, 0) << archive;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << archive << r.out;
  }
}

TEST_F(TarEngine, HostileSizesAndNames) {
  ASSERT_EQ(Shell("python3 " + kMktar + " base256 b256.tar; python3 " + kMktar + " negative neg.tar; "
                  "python3 " + kMktar + " base256 tib.tar 1099511627776; python3 " + kMktar +
                  " size oct.tar 77777777777; python3 " + kMktar + " names names.tar",
                  dir.path())
                .status,
            0);
  // A base-256 size is read, and the member after it is found.
  auto r = Dectool({"extract", "-o", dir / "out-b256", dir / "b256.tar"});
  EXPECT_EQ(ReadAll(dir / "out-b256/big256"), "hello");
  EXPECT_EQ(ReadAll(dir / "out-b256/next"), "world\n");
  // A negative one fails the walk.
  r = Dectool({"walk", dir / "neg.tar"});
  EXPECT_NE(r.out.find("result 0x80004005(DECERR_TAR_WALK) action"), std::string::npos) << r.out;
  // So does a rebuild begun before it: the partial archive is dropped, not
  // offered nor left behind.
  r = Dectool({"rebuild", "--delete", "first", "-o", dir / "neg-rebuilt.tar", dir / "neg.tar"});
  EXPECT_NE(r.out.find("result 0x80004005(DECERR_TAR_WALK) action 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << r.out;
  // Sizes far past the file: a walk's budget (here the on-access one)
  // passes the member over as past the size limit; the bomb bound of a
  // scan's walk ends the walk; without either the member fails, quickly.
  // Nothing is left either way.
  for (const char* f : {"tib.tar", "oct.tar"}) {
    r = Dectool({"walk", "--max-bytes", "419430400", "--opt", "1049=0", dir / f});
    EXPECT_NE(r.out.find("child error 0x8004022e"), std::string::npos) << f << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << f << r.out;
    r = Dectool({"walk", "--max-bytes", "0", dir / f});
    EXPECT_NE(r.out.find("result 0x80040235(DECERR_WALK_BOMB)"), std::string::npos) << f << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << f << r.out;
    r = Dectool({"walk", "--max-bytes", "0", "--opt", "1049=0", dir / f});
    EXPECT_NE(r.out.find("child error 0x80040228"), std::string::npos) << f << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << f << r.out;
  }
  // Names that climb or start at the root stay inside the output.
  ASSERT_EQ(Shell("mkdir -p out", dir.path()).status, 0);
  r = Dectool({"extract", "-o", dir / "out/names", dir / "names.tar"});
  EXPECT_EQ(Shell("find out -type f | sort | tr '\\n' ' '", dir.path()).out, "out/names/etc_passwd out/names/x ");
  EXPECT_NE(access((dir / "x").c_str(), F_OK), 0);
}

// A member larger than a memory file goes from the archive to its file on
// disk by a kernel copy; one exactly at the size limit is whole, one byte
// over it is refused, and the member after it is read in place. Under the
// trace (an IO filter: no kernel copy) the same members pass and fail.
TEST_F(TarEngine, LargeMembersAtTheSizeLimitWithAndWithoutAFilter) {
  ASSERT_EQ(Shell("mkdir big; head -c 3000001 /dev/urandom > big/large; echo after > big/small; "
                  "tar --format=gnu -C big -cf big.tar large small",
                  dir.path())
                .status,
            0);
  auto r = Dectool({"extract", "--max-extract", "3000001", "-o", dir / "exact", dir / "big.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Shell("cmp big/large exact/large && cmp big/small exact/small", dir.path()).status, 0);
  r = Dectool({"extract", "--max-extract", "3000000", "-o", dir / "over", dir / "big.tar"});
  EXPECT_NE(r.out.find("child error 0x8004022e"), std::string::npos) << r.out;
  EXPECT_EQ(Shell("[ ! -e over/large ] && cmp big/small over/small", dir.path()).status, 0);
  for (const char* limit : {"3000001", "3000000"}) {
    r = Dectool({"trace", "--max-extract", limit, dir / "big.tar"});
    EXPECT_EQ(r.out.find("error=0x8004022e") != std::string::npos, std::string(limit) == "3000000") << r.out;
    EXPECT_NE(r.out.find("name=small"), std::string::npos) << r.out;
  }
}

// A member past the per-file limit is read where it lies in the archive:
// the walk makes no temporary file, and extract, rebuild (a changed member
// written back, another one deleted) and the trace (an IO filter: the copy
// as before) all give its bytes unchanged.
TEST_F(TarEngine, LargeMemberReadInPlaceGivesTheSameBytesEverywhere) {
  ASSERT_EQ(Shell("mkdir big; head -c 3000000 /dev/urandom > big/large; echo after > big/small; "
                  "tar --format=gnu -C big -cf big.tar large small",
                  dir.path())
                .status,
            0);
  if (HaveProgram("strace")) {
    // (LeakSanitizer cannot run under a tracer.)
    auto r = Shell("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -e trace=openat,open,creat -o calls '" +
                       testkit::ProgramPath("dectool") + "' walk --cfg '" + kCfg + "' big.tar",
                   dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("name=large"), std::string::npos) << r.out;
    EXPECT_EQ(Shell("! grep O_CREAT calls", dir.path()).status, 0) << ReadAll(dir / "calls");
  }
  auto r = Dectool({"extract", "-o", dir / "out", dir / "big.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Shell("cmp big/large out/large && cmp big/small out/small", dir.path()).status, 0);
  r = Dectool({"rebuild", "--change", "large", "-o", dir / "changed.tar", dir / "big.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = Dectool({"rebuild", "--delete", "small", "-o", dir / "deleted.tar", dir / "big.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto check = Shell("tar -xOf changed.tar large | cmp - big/large; tar -xOf changed.tar small | cmp - big/small; "
                     "tar -xOf deleted.tar large | cmp - big/large; ! tar -tf deleted.tar | grep -qx small",
                     dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const auto walk = Dectool({"walk", dir / "big.tar"});
  const auto trace = Dectool({"trace", dir / "big.tar"});
  EXPECT_EQ(walk.status, 0);
  EXPECT_EQ(trace.status, 0);
  EXPECT_NE(walk.out.find("temporary files left 0"), std::string::npos) << walk.out;
  EXPECT_NE(trace.out.find("name=large"), std::string::npos) << trace.out;
}

}  // namespace
