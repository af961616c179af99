// Memory files and streams of the decomposer file system, through dec_*.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "decomposer/io/tests/iofixture.h"

namespace {

using MemFilesTest = IoFixture;

// No memory file answers to `name`: opening it for reading fails with ENOENT.
void ExpectNoMemFile(const char* name) {
  SCOPED_TRACE(name);
  errno = 0;
  EXPECT_EQ(dec_fopen(name, "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(MemFilesTest, CreateWriteAndReadBack) {
  ExpectNoMemFile("mem://x");
  Put("mem://x", "abc");
  EXPECT_EQ(Get("mem://x"), "abc");
  // "w" again empties it; "a" writes at the end whatever the position.
  DecFile w = dec_fopen("mem://x", "w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Get("mem://x"), "");
  dec_fclose(w);
  Put("mem://x", "12345");
  DecFile a = dec_fopen("mem://x", "a+");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(dec_fseek(a, 0, SEEK_SET), 0);
  EXPECT_EQ(dec_fputs("67", a), 0);
  EXPECT_EQ(dec_fputc('8', a), '8');
  EXPECT_EQ(dec_ftell(a), 8);
  dec_fclose(a);
  EXPECT_EQ(Get("mem://x"), "12345678");
  EXPECT_EQ(dec_fopen("mem://x", "q"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// Large writes and reads whose buffers lie every distance from 0 to 64
// bytes from the file's own within a page (some copies go in 64-byte
// blocks there, with a tail), at lengths that are not multiples of a
// block, keep every byte.
TEST_F(MemFilesTest, LargeCopiesAtEveryRelativeOffset) {
  constexpr size_t kLength = 3 * 2048 + 37;
  std::vector<uint8_t> source(4096 + kLength), back(4096 + kLength + 1);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + (i >> 8));
  // Where in `bytes` a buffer starts `distance` bytes before (or, for the
  // read, after) the file's own one, modulo a page.
  auto at = [](const std::vector<uint8_t>& bytes, const uint8_t* own, size_t distance, bool before) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(bytes.data()), file = reinterpret_cast<uintptr_t>(own);
    return size_t((before ? file - distance - base : file + distance - base) & 4095);
  };
  for (size_t distance = 0; distance <= 64; ++distance) {
    SCOPED_TRACE(distance);
    DecFile f = dec_fopen("mem://big", "w+");
    ASSERT_NE(f, nullptr);
    // The file's buffer first, then where it lies.
    ASSERT_EQ(dec_fwrite(source.data(), 1, kLength, f), kLength);
    ASSERT_EQ(dec_fseek(f, 0, SEEK_SET), 0);
    const uint8_t* own = nullptr;
    ASSERT_EQ(dec_fread_in_place(f, kLength, &own), kLength);
    const size_t from = at(source, own, distance, true);
    ASSERT_EQ(dec_fseek(f, 0, SEEK_SET), 0);
    ASSERT_EQ(dec_fwrite(source.data() + from, 1, kLength, f), kLength);
    const size_t to = at(back, own, distance, false);
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(dec_fseek(f, 0, SEEK_SET), 0);
    ASSERT_EQ(dec_fread(back.data() + to, 1, kLength, f), kLength);
    EXPECT_EQ(memcmp(back.data() + to, source.data() + from, kLength), 0);
    EXPECT_EQ(back[to + kLength], 0);
    dec_fclose(f);
  }
}

// The same file's bytes written a few bytes further on (read in place):
// the copy overlaps itself and still moves them as they were.
TEST_F(MemFilesTest, LargeCopyWithinTheFileItself) {
  std::vector<uint8_t> source(5000);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 13 + (i >> 7));
  for (size_t shift : {1, 16, 31, 63}) {
    SCOPED_TRACE(shift);
    DecFile f = dec_fopen("mem://self", "w+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dec_fwrite(source.data(), 1, source.size(), f), source.size());
    ASSERT_EQ(dec_fseek(f, 0, SEEK_SET), 0);
    const uint8_t* own = nullptr;
    ASSERT_EQ(dec_fread_in_place(f, source.size(), &own), source.size());
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(dec_fseek(f, long(shift), SEEK_SET), 0);
    ASSERT_EQ(dec_fwrite(own, 1, 4000, f), 4000u);
    std::vector<uint8_t> back(source.size());
    ASSERT_EQ(dec_fseek(f, 0, SEEK_SET), 0);
    ASSERT_EQ(dec_fread(back.data(), 1, back.size(), f), back.size());
    std::vector<uint8_t> expected = source;
    std::copy(source.begin(), source.begin() + 4000, expected.begin() + long(shift));
    EXPECT_EQ(back, expected);
    dec_fclose(f);
  }
}

TEST_F(MemFilesTest, PlusCountsOnlyDirectlyAfterTheLetter) {
  Put("mem://m", "abc");
  struct Case {
    const char* mode;
    size_t written;
  } cases[] = {{"rb+", 0}, {"r+b", 1}, {"r", 0}, {"wb+", 1}};
  for (const Case& c : cases) {
    DecFile f = dec_fopen("mem://m", c.mode);
    ASSERT_NE(f, nullptr) << c.mode;
    errno = 0;
    EXPECT_EQ(dec_fwrite("z", 1, 1, f), c.written) << c.mode;
    if (!c.written) {
      EXPECT_EQ(errno, EACCES);
    }
    dec_fclose(f);
  }
}

TEST_F(MemFilesTest, SpillAtTheLimitKeepsEveryStreamAtItsPosition) {
  files->SetMemFileLimit(100);
  std::string data = Pattern(120);
  DecFile w = dec_fopen("mem://s", "w+b");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(dec_fwrite(data.data(), 1, 60, w), 60u);
  DecFile r = dec_fopen("mem://s", "rb");
  char first[10];
  ASSERT_EQ(dec_fread(first, 1, 10, r), 10u);
  EXPECT_EQ(base->SpillCount(), 0u);
  ASSERT_EQ(dec_fwrite(data.data() + 60, 1, 60, w), 60u);
  EXPECT_EQ(base->SpillCount(), 1u);
  EXPECT_EQ(dec_ftell(w), 120);
  EXPECT_EQ(Rest(r), data.substr(10));
  struct stat64 st;
  ASSERT_EQ(dec_stat64("mem://s", &st), 0);
  EXPECT_EQ(st.st_size, 120);
  // The temporary file is the owner's alone, in a directory of the owner's.
  std::vector<std::string> temps = TempFiles();
  ASSERT_EQ(temps.size(), 1u);
  struct stat fileStat, dirStat;
  ASSERT_EQ(stat((tempDir + "/" + temps[0]).c_str(), &fileStat), 0);
  EXPECT_EQ(fileStat.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(tempDir.c_str(), &dirStat), 0);
  EXPECT_EQ(dirStat.st_mode & 07777, 0700u);
  dec_fclose(r);
  dec_fclose(w);
  char real[4095];
  ASSERT_TRUE(files->GetRealFileName("mem://s", real, sizeof real));
  EXPECT_EQ(ReadDisk(real), data);
  EXPECT_EQ(dec_remove("mem://s"), 0);
  EXPECT_TRUE(TempFiles().empty());
}

// Large writes on a spilled file bypass the C library's buffer when it is
// empty: bytes it still holds come first, positions after reads and writes
// stay right, and a second stream sees every write.
TEST_F(MemFilesTest, LargeWritesOnASpilledFileKeepOrderAndPositions) {
  files->SetMemFileLimit(4);
  const std::string big = Pattern(200000, 3), other = Pattern(70000, 5);
  DecFile w = dec_fopen("mem://d", "w+b");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(dec_fwrite("ab", 1, 2, w), 2u);
  ASSERT_EQ(dec_fwrite(big.data(), 1, big.size(), w), big.size()) << "spills, some bytes held back";
  ASSERT_EQ(dec_fflush(w), 0);
  ASSERT_EQ(dec_fwrite(big.data(), 2, big.size() / 2, w), big.size() / 2) << "nothing held back";
  EXPECT_EQ(dec_ftell64(w), int64_t(2 + 2 * big.size()));
  DecFile r = dec_fopen("mem://d", "rb");
  ASSERT_NE(r, nullptr);
  char head[2];
  ASSERT_EQ(dec_fread(head, 1, 2, r), 2u);
  ASSERT_EQ(dec_fseek64(w, 1, SEEK_SET), 0);
  char one = 0;
  ASSERT_EQ(dec_fread(&one, 1, 1, w), 1u);
  EXPECT_EQ(one, 'b');
  ASSERT_EQ(dec_fwrite(other.data(), 1, other.size(), w), other.size()) << "after a read";
  EXPECT_EQ(dec_ftell64(w), int64_t(2 + other.size()));
  const std::string want = "ab" + other + big.substr(other.size()) + big;
  EXPECT_EQ(Rest(r), want.substr(2));
  dec_fclose(r);
  dec_fclose(w);
  EXPECT_EQ(base->SpillCount(), 1u);
  EXPECT_EQ(Get("mem://d"), want);
}

TEST_F(MemFilesTest, SpillCases) {
  struct Case {
    const char* what;
    uint32_t budget, limit;
    bool wideDir;
    size_t firstWrite, secondWrite;
    uint32_t spills;
    size_t secondAnswer;
  } cases[] = {
      {"budget 0 spills at the first write", 0, 100, false, 1, 1, 1, 1},
      {"budget exceeded by growth", 600, 100000, false, 100, 400, 1, 400},
      {"within limits stays in memory", 100000, 100000, false, 100, 400, 0, 400},
      {"a wide temp directory cannot spill", 100000, 100, true, 60, 60, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IDecFiles* fresh = nullptr;
    ASSERT_EQ(CFilteredIDecFiles::Create(&fresh), 0);
    fresh->SetTempDir(tempDir.c_str());
    if (c.wideDir) fresh->SetTempDirW(L"/wide");
    fresh->SetMemoryBudget(c.budget);
    fresh->SetMemFileLimit(c.limit);
    std::string data = Pattern(c.firstWrite + c.secondWrite, 3);
    DecFile f = fresh->fopen("mem://c", "w+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fresh->fwrite(data.data(), 1, c.firstWrite, f), c.firstWrite);
    EXPECT_EQ(fresh->fwrite(data.data() + c.firstWrite, 1, c.secondWrite, f), c.secondAnswer);
    CDecFiles* inner = static_cast<CDecFiles*>(fresh->GetBaseFiles());
    EXPECT_EQ(inner->SpillCount(), c.spills);
    fresh->rewind(f);
    std::string back(data.size(), 0);
    size_t expected = c.firstWrite + c.secondAnswer;
    EXPECT_EQ(fresh->fread(back.data(), 1, back.size(), f), expected);
    EXPECT_EQ(back.substr(0, expected), data.substr(0, expected));
    fresh->fclose(f);
    EXPECT_EQ(fresh->remove("mem://c"), 0);
    if (!c.spills) {
      EXPECT_EQ(inner->MemoryInUse(), 0u);
    }
    CFilteredIDecFiles::Delete(fresh);
  }
}

// A removed file's node and buffer are kept for the next file: whatever
// the removed file was (read-only, dated, spilled, attached, large), the
// next one starts empty, writable, in memory and with a zeroed gap, and
// the budget counts only what it holds.
TEST_F(MemFilesTest, NextFileAfterARemoveStartsAsNew) {
  char attached[] = "attached";
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the file to remove, by name
  } cases[] = {
      {"read-only and dated",
       [&] {
         Put("mem://old", std::string(5000, 'x'));
         EXPECT_EQ(dec_chmod("mem://old", 0400), 0);
         struct utimbuf times = {1000, 2000};
         EXPECT_EQ(dec_utime("mem://old", &times), 0);
         return std::string("mem://old");
       }},
      {"spilled",
       [&] {
         char real[kDecPathSize];
         Put("mem://old", std::string(300, 'y'));
         EXPECT_TRUE(files->GetRealFileName("mem://old", real, sizeof real));
         return std::string("mem://old");
       }},
      {"attached",
       [&] {
         char name[32];
         EXPECT_TRUE(files->AttachBufferChecked(name, sizeof name, attached, 8));
         return std::string(name);
       }},
      {"larger than the kept buffer", [&] {
         Put("mem://old", std::string(70000, 'z'));
         return std::string("mem://old");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string old = c.make();
    ASSERT_EQ(dec_remove(old.c_str()), 0);
    EXPECT_EQ(base->MemoryInUse(), 0u);
    const time_t before = time(nullptr);
    DecFile f = dec_fopen("mem://new", "w+b");
    ASSERT_NE(f, nullptr);
    struct stat64 st;
    ASSERT_EQ(dec_fstat64(f, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_GE(st.st_mtime, before);
    EXPECT_EQ(dec_access("mem://new", 2), 0);
    ASSERT_EQ(dec_fseek64(f, 10, SEEK_SET), 0);
    ASSERT_EQ(dec_fwrite("ab", 1, 2, f), 2u);
    EXPECT_EQ(base->MemoryInUse(), 2u + 256u + 2u * 10u);  // as any first write past the start
    ASSERT_EQ(dec_fclose(f), 0);
    EXPECT_EQ(Get("mem://new"), std::string(10, '\0') + "ab");
    EXPECT_TRUE(TempFiles().empty());
    ASSERT_EQ(dec_remove("mem://new"), 0);
    EXPECT_EQ(dec_fopen(old.c_str(), "rb"), nullptr);
  }
  EXPECT_STREQ(attached, "attached");
}

// Two files that come and go together (a member's and one an engine makes
// beside it), their sizes changing from round to round, keep their
// contents whichever kept buffer each one gets, and the budget counts
// what they hold.
TEST_F(MemFilesTest, FilesThatComeAndGoTogetherKeepTheirContents) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string a(size_t(100 + (round * 977) % 6000), char('a' + round));
    const std::string b(size_t(50 + (round * 3511) % 9000), char('A' + round));
    Put("mem://a", a);
    Put("mem://b", b);
    EXPECT_EQ(Get("mem://a"), a);
    EXPECT_EQ(Get("mem://b"), b);
    EXPECT_EQ(base->MemoryInUse(), a.size() + 256u + b.size() + 256u);
    ASSERT_EQ(dec_remove(round % 2 ? "mem://a" : "mem://b"), 0);
    ASSERT_EQ(dec_remove(round % 2 ? "mem://b" : "mem://a"), 0);
    EXPECT_EQ(base->MemoryInUse(), 0u);
  }
}

TEST_F(MemFilesTest, WriteFarPastTheEndCountsTheGapAgainstTheLimit) {
  files->SetMemFileLimit(100);
  Put("mem://gap", "12345");
  DecFile f = dec_fopen("mem://gap", "r+b");
  ASSERT_EQ(dec_fseek(f, 200, SEEK_SET), 0);
  ASSERT_EQ(dec_fwrite("x", 1, 1, f), 1u);
  EXPECT_EQ(base->SpillCount(), 1u);
  dec_rewind(f);
  EXPECT_EQ(Rest(f), "12345" + std::string(195, '\0') + "x");
  dec_fclose(f);
}

TEST_F(MemFilesTest, WrappingWriteSizeIsNeverCutToAFraction) {
  files->SetTempDirW(L"/wide");  // no spill possible: the write must fail whole
  Put("mem://w", "keep");
  DecFile f = dec_fopen("mem://w", "r+b");
  char small[16] = {};
  // 0x10000 × 0x10001 wraps to 0x10000 in 32 bits.
  EXPECT_EQ(dec_fwrite(small, 0x10000, 0x10001, f), 0u);
  dec_fclose(f);
  EXPECT_EQ(Get("mem://w"), "keep");
}

TEST_F(MemFilesTest, SeeksReadsAndTruncation) {
  Put("mem://p", "12345");
  DecFile f = dec_fopen("mem://p", "r+b");
  EXPECT_EQ(dec_fseek(f, 10, SEEK_END), 0);
  EXPECT_EQ(dec_fwrite("x", 1, 1, f), 1u);
  struct stat64 st;
  ASSERT_EQ(dec_fstat64(f, &st), 0);
  EXPECT_EQ(st.st_size, 16);
  EXPECT_EQ(st.st_mode, 33152u);
  EXPECT_EQ(st.st_nlink, 1u);
  dec_fseek(f, 0, SEEK_SET);
  EXPECT_EQ(Rest(f), std::string("12345") + std::string(10, '\0') + "x");
  dec_fseek(f, 5, SEEK_SET);
  EXPECT_EQ(dec_fseek(f, -6, SEEK_CUR), -1);
  EXPECT_EQ(dec_fseek(f, -16, SEEK_END), 0);
  EXPECT_EQ(dec_ftell(f), 0);
  EXPECT_EQ(dec_fseek(f, -17, SEEK_END), -1);
  EXPECT_EQ(dec_fseek(f, 0, 7), -1);
  // Four-byte items: 10 bytes left give 2 whole items and the end mark.
  dec_fseek(f, 6, SEEK_SET);
  char items[12];
  EXPECT_EQ(dec_fread(items, 4, 3, f), 2u);
  EXPECT_EQ(dec_feof(f), 1);
  dec_fclose(f);

  Put("mem://t", "abc");
  f = dec_fopen("mem://t", "r+b");
  ASSERT_EQ(dec_ftruncate(f, 0x8005), 0);
  EXPECT_EQ(dec_ftell(f), 0x8005);
  dec_rewind(f);
  EXPECT_EQ(Rest(f), "abc" + std::string(0x8002, '\0'));
  ASSERT_EQ(dec_ftruncate(f, 2), 0);
  dec_rewind(f);
  EXPECT_EQ(Rest(f), "ab");
  dec_fclose(f);
  f = dec_fopen("mem://t", "rb");
  EXPECT_EQ(dec_ftruncate(f, 1), -1);
  dec_fclose(f);
}

TEST_F(MemFilesTest, UngetcAndFgets) {
  Put("mem://u", "AB\nCD");
  DecFile f = dec_fopen("mem://u", "rb");
  EXPECT_EQ(dec_ungetc('Q', f), -1);
  EXPECT_EQ(dec_fgetc(f), 'A');
  EXPECT_EQ(dec_ungetc('Z', f), 'Z');
  EXPECT_EQ(dec_ftell(f), 0);
  EXPECT_EQ(dec_fgetc(f), 'Z');
  EXPECT_EQ(dec_ftell(f), 1);
  dec_ungetc('Y', f);
  char line[16];
  ASSERT_NE(dec_fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "YB\n");
  ASSERT_NE(dec_fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "CD");
  EXPECT_EQ(dec_fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(dec_feof(f), 1);
  dec_clearerr(f);
  EXPECT_EQ(dec_feof(f), 0);
  dec_fclose(f);
}

// A seek to where a read-only disk file already is keeps the C library's
// buffer; it must still drop a character given back and clear the end mark.
TEST_F(MemFilesTest, SeekToTheCurrentPlaceOfADiskFile) {
  const std::string path = tempDir + "/disk";
  WriteDisk(path, "abcdef");
  DecFile f = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dec_fgetc(f), 'a');
  EXPECT_EQ(dec_fseek(f, 1, SEEK_SET), 0);
  EXPECT_EQ(dec_fgetc(f), 'b');
  EXPECT_EQ(dec_ungetc('Z', f), 'Z');
  EXPECT_EQ(dec_ftell(f), 1);
  EXPECT_EQ(dec_fseek(f, 1, SEEK_SET), 0);
  EXPECT_EQ(dec_fgetc(f), 'b') << "the seek drops what ungetc gave back";
  char rest[8] = {};
  EXPECT_EQ(dec_fread(rest, 1, sizeof rest, f), 4u);
  EXPECT_EQ(dec_feof(f), 1);
  EXPECT_EQ(dec_fseek(f, 6, SEEK_SET), 0);
  EXPECT_EQ(dec_feof(f), 0) << "a seek clears the end mark";
  EXPECT_EQ(dec_fseek(f, 2, SEEK_SET), 0);
  EXPECT_EQ(dec_fgetc(f), 'c');
  dec_fclose(f);
}

TEST_F(MemFilesTest, HeldCharacterSurvivesASpill) {
  files->SetMemFileLimit(8);
  DecFile w = dec_fopen("mem://h", "w+b");
  dec_fwrite("abcd", 1, 4, w);
  DecFile r = dec_fopen("mem://h", "rb");
  EXPECT_EQ(dec_fgetc(r), 'a');
  dec_ungetc('Z', r);
  dec_fwrite("efghij", 1, 6, w);  // spills
  EXPECT_EQ(base->SpillCount(), 1u);
  EXPECT_EQ(Rest(r), "Zbcdefghij");
  dec_fclose(r);
  dec_fclose(w);
}

TEST_F(MemFilesTest, NamesAreCaseSensitiveAfterThePrefix) {
  Put("MEM://x", "1");
  Put("Mem://x", "2");
  Put("mem://x", "3");
  EXPECT_EQ(Get("MEM://x"), "1");
  EXPECT_EQ(Get("Mem://x"), "2");
  EXPECT_EQ(Get("mem://x"), "3");
  EXPECT_EQ(dec_access("mEm://x", 0), -1);
}

TEST_F(MemFilesTest, RemoveOfAnOpenFileFailsAndKeepsIt) {
  Put("mem://r", "data");
  DecFile f = dec_fopen("mem://r", "rb");
  EXPECT_EQ(dec_remove("mem://r"), -1);
  EXPECT_EQ(Rest(f), "data");
  dec_fclose(f);
  EXPECT_EQ(Get("mem://r"), "data");
  EXPECT_EQ(dec_remove("mem://r"), 0);
  ExpectNoMemFile("mem://r");

  // Spilled and open: the temporary file stays too.
  files->SetMemFileLimit(2);
  Put("mem://r2", "spilled");
  f = dec_fopen("mem://r2", "rb");
  EXPECT_EQ(dec_remove("mem://r2"), -1);
  EXPECT_EQ(TempFiles().size(), 1u);
  EXPECT_EQ(Rest(f), "spilled");
  dec_fclose(f);
  EXPECT_EQ(dec_remove("mem://r2"), 0);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MemFilesTest, SpilledFileWhoseTempFileIsGoneFailsToOpen) {
  files->SetMemFileLimit(2);
  Put("mem://g", "spilled");
  std::vector<std::string> temps = TempFiles();
  ASSERT_EQ(temps.size(), 1u);
  ASSERT_EQ(unlink((tempDir + "/" + temps[0]).c_str()), 0);
  ExpectNoMemFile("mem://g");
}

TEST_F(MemFilesTest, RenameKeepsStreams) {
  Put("mem://a", "content");
  DecFile f = dec_fopen("mem://a", "rb");
  EXPECT_EQ(dec_rename("mem://a", "mem://b"), 0);
  EXPECT_EQ(dec_fopen("mem://a", "r"), nullptr);
  // The stream's status is its own file's under the new name, also with
  // another file now under the old one.
  Put("mem://a", "other, longer content");
  struct stat64 st {};
  ASSERT_EQ(dec_fstat64(f, &st), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(Rest(f), "content");
  dec_fclose(f);
  EXPECT_EQ(Get("mem://b"), "content");
  EXPECT_EQ(Get("mem://a"), "other, longer content");
  EXPECT_EQ(dec_rename("mem://b", ""), -1);
  EXPECT_EQ(dec_rename("mem://none", "mem://c"), -1);
}

// The file looked up last is looked at first: it is never the answer once
// it is gone or renamed, and a file made under its name since is found.
TEST_F(MemFilesTest, TheFileFoundLastStandsOnlyForItsOwnName) {
  Put("mem://a", "first");
  Put("mem://b", "second");
  EXPECT_EQ(Get("mem://a"), "first");
  ASSERT_EQ(dec_remove("mem://a"), 0);
  ExpectNoMemFile("mem://a");
  Put("mem://a", "made again");
  EXPECT_EQ(Get("mem://a"), "made again");
  EXPECT_EQ(Get("mem://b"), "second");
  ASSERT_EQ(dec_rename("mem://b", "mem://c"), 0);
  EXPECT_EQ(Get("mem://c"), "second");
  ExpectNoMemFile("mem://b");
  Put("mem://b", "third");
  EXPECT_EQ(Get("mem://b"), "third");
  EXPECT_EQ(Get("mem://c"), "second");
}

// A rename onto a memory file's name replaces that file, as rename(2)
// does; while the file under that name is open, the rename is refused and
// both files keep their names and contents.
TEST_F(MemFilesTest, ARenameReplacesTheFileUnderItsNewName) {
  Put("mem://old", "old content");
  Put("mem://new", "new content");
  ASSERT_EQ(dec_rename("mem://new", "mem://old"), 0);
  EXPECT_EQ(Get("mem://old"), "new content");
  ExpectNoMemFile("mem://new");
  int32_t* cursor = nullptr;
  int n = 0;
  for (MemFileNode* node = base->FirstMemFile(&cursor); node; node = base->NextMemFile(cursor)) ++n;
  base->FreeMemFileCursor(cursor);
  EXPECT_EQ(n, 1);

  Put("mem://held", "held content");
  DecFile open = dec_fopen("mem://held", "rb");
  ASSERT_NE(open, nullptr);
  errno = 0;
  EXPECT_EQ(dec_rename("mem://old", "mem://held"), -1);
  EXPECT_EQ(errno, EBUSY);
  dec_fclose(open);
  EXPECT_EQ(Get("mem://held"), "held content");
  EXPECT_EQ(Get("mem://old"), "new content");
  ASSERT_EQ(dec_rename("mem://old", "mem://old"), 0);
  EXPECT_EQ(Get("mem://old"), "new content");
}

TEST_F(MemFilesTest, TableHolds2048Files) {
  for (int i = 0; i < 2048; ++i) {
    std::string name = "mem://f" + std::to_string(i);
    DecFile f = dec_fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr) << i;
    dec_fclose(f);
  }
  errno = 0;
  EXPECT_EQ(dec_fopen("mem://one-more", "w"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(dec_remove("mem://f77"), 0);
  DecFile f = dec_fopen("mem://one-more", "w");
  EXPECT_NE(f, nullptr);
  dec_fclose(f);
  int32_t* cursor = nullptr;
  int n = 0;
  for (MemFileNode* node = base->FirstMemFile(&cursor); node; node = base->NextMemFile(cursor)) ++n;
  base->FreeMemFileCursor(cursor);
  EXPECT_EQ(n, 2048);
}

TEST_F(MemFilesTest, AccessChmodAndTimes) {
  Put("mem://m", "x");
  struct Case {
    int chmodMode, accessMode, expected;
  } cases[] = {{-1, 1, -1}, {-1, 3, -1}, {-1, 2, 0}, {0400, 2, -1}, {0400, 6, -1},
               {0400, 4, 0}, {0600, 2, 0}, {0, 2, 0}};
  for (const Case& c : cases) {
    if (c.chmodMode >= 0) {
      EXPECT_EQ(dec_chmod("mem://m", c.chmodMode), 0);
    }
    EXPECT_EQ(dec_access("mem://m", c.accessMode), c.expected) << c.chmodMode << " " << c.accessMode;
  }
  EXPECT_EQ(dec_chmod("mem://none", 0600), -1);
  struct utimbuf times = {1000, 2000};
  ASSERT_EQ(dec_utime("mem://m", &times), 0);
  struct stat64 st;
  ASSERT_EQ(dec_stat64("mem://m", &st), 0);
  EXPECT_EQ(st.st_atime, 1000);
  EXPECT_EQ(st.st_mtime, 2000);
  EXPECT_EQ(dec_utime("mem://none", &times), -1);
}

TEST_F(MemFilesTest, AttachedBuffers) {
  char data[] = "attached";
  char name[32];
  EXPECT_FALSE(files->AttachBufferChecked(name, 24, data, 8));
  ASSERT_TRUE(files->AttachBufferChecked(name, 25, data, 8));
  EXPECT_EQ(strlen(name), 14u);
  EXPECT_EQ(strncmp(name, "mem://", 6), 0);
  EXPECT_EQ(strspn(name + 6, "0123456789ABCDEF"), 8u);
  EXPECT_EQ(Get(name), "attached");
  EXPECT_EQ(dec_fopen(name, "w"), nullptr);  // never truncated nor appended
  DecFile f = dec_fopen(name, "r+b");
  dec_fwrite("A", 1, 1, f);
  EXPECT_EQ(data[0], 'A');  // written in place
  dec_fseek(f, 0, SEEK_END);
  EXPECT_EQ(dec_fwrite("++", 1, 2, f), 2u);  // growth spills
  dec_fclose(f);
  EXPECT_STREQ(data, "Attached");
  EXPECT_EQ(Get(name), "Attached++");
  EXPECT_EQ(dec_remove(name), 0);
}

TEST_F(MemFilesTest, TempNameCounterWrapsAndSeparatorIsSingle) {
  base->SetTempNameCounterForTest(0x0FFFFFFF);
  char path[4095];
  ASSERT_TRUE(files->CreateTempFile(path, sizeof path));
  EXPECT_EQ(std::string(path), tempDir + "/0FFFFFFF");
  ASSERT_TRUE(files->CreateTempFile(path, sizeof path));
  EXPECT_EQ(std::string(path), tempDir + "/00000000");
  files->SetTempDir((tempDir + "/").c_str());
  ASSERT_TRUE(files->CreateTempFile(path, sizeof path));
  EXPECT_EQ(std::string(path), tempDir + "/00000001");
  EXPECT_FALSE(files->CreateTempFile(path, uint32_t(tempDir.size() + 9)));
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A directory only named is made, 0700, for the first file on disk; a
// name someone else made before then is refused, nothing written into it.
TEST_F(MemFilesTest, ANamedTempDirIsMadeFirstAndNeverTakenOver) {
  char path[4095];
  const std::string mine = scratch / "mine";
  base->SetTempDirToMake(mine.c_str());
  ASSERT_TRUE(files->CreateTempFile(path, sizeof path));
  EXPECT_EQ(std::string(path).rfind(mine + "/", 0), 0u) << path;
  struct stat st;
  ASSERT_EQ(stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(files->CreateTempFile(path, sizeof path));  // made once, then used

  const std::string taken = scratch / "taken";
  ASSERT_EQ(mkdir(taken.c_str(), 0777), 0);
  base->SetTempDirToMake(taken.c_str());
  errno = 0;
  EXPECT_FALSE(files->CreateTempFile(path, sizeof path));
  EXPECT_EQ(errno, EEXIST);
  files->SetMemFileLimit(1);
  DecFile f = dec_fopen("mem://s", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_NE(dec_fwrite("spill me", 1, 8, f), 8u);  // its spill has nowhere to go
  dec_fclose(f);
  dec_remove("mem://s");
  EXPECT_EQ(rmdir(taken.c_str()), 0) << "something was written into it";

  // A directory set by name that is not there is made by the spill, as
  // before (a host's spill directory removed under it).
  const std::string gone = scratch / "gone";
  files->SetTempDir(gone.c_str());
  Put("mem://g", "spill me");
  ASSERT_EQ(stat(gone.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  dec_remove("mem://g");
}

TEST_F(MemFilesTest, PlantedLinkIsNotFollowed) {
  std::string target = scratch / "victim";
  WriteDisk(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), (tempDir + "/00000000").c_str()), 0);
  char path[4095];
  ASSERT_TRUE(files->CreateTempFile(path, sizeof path));
  EXPECT_EQ(std::string(path), tempDir + "/00000001");
  EXPECT_EQ(ReadDisk(target), "precious");
  // A spill behind a planted link takes another name too.
  ASSERT_EQ(symlink(target.c_str(), (tempDir + "/00000002").c_str()), 0);
  files->SetMemFileLimit(1);
  Put("mem://l", "spill me");
  EXPECT_EQ(ReadDisk(target), "precious");
  EXPECT_EQ(ReadDisk(tempDir + "/00000003"), "spill me");
}

TEST_F(MemFilesTest, SpillDirectoryWritableByOthersIsRefused) {
  ASSERT_EQ(chmod(tempDir.c_str(), 0777), 0);
  files->SetMemFileLimit(4);
  Put("mem://o", "abc");
  DecFile f = dec_fopen("mem://o", "r+b");
  dec_fseek(f, 0, SEEK_END);
  errno = 0;
  EXPECT_EQ(dec_fwrite("defg", 1, 4, f), 0u);
  EXPECT_EQ(errno, EACCES);
  dec_fclose(f);
  EXPECT_EQ(Get("mem://o"), "abc");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MemFilesTest, NoTempDirMeansAPrivateDirectory) {
  files->SetTempDir(nullptr);
  std::string dir = files->GetTempDir();
  EXPECT_NE(dir, "/tmp");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  files->SetMemFileLimit(1);
  Put("mem://p", "xy");
  char real[4095];
  ASSERT_TRUE(files->GetRealFileName("mem://p", real, sizeof real));
  EXPECT_EQ(std::string(real).rfind(dir + "/", 0), 0u);
  EXPECT_EQ(dec_remove("mem://p"), 0);
  files->SetTempDir("");  // the private directory goes when empty
  EXPECT_NE(stat(dir.c_str(), &st), 0);
}

TEST_F(MemFilesTest, RealFilesAndRealNames) {
  std::string path = scratch / "real";
  Put(path, "on disk");
  EXPECT_EQ(Get(path), "on disk");
  DecFile f = dec_fopen(path.c_str(), "rb");
  EXPECT_EQ(dec_setvbuf(f, nullptr, _IOFBF, 0), -1);
  EXPECT_EQ(fcntl(fileno(static_cast<CMemFile1*>(f)->file), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  dec_fclose(f);
  char real[4095];
  ASSERT_TRUE(files->GetRealFileName(path.c_str(), real, sizeof real));
  EXPECT_EQ(real, path);
  Put("mem://n", "in memory");
  ASSERT_TRUE(files->GetRealFileName("mem://n", real, sizeof real));
  EXPECT_EQ(ReadDisk(real), "in memory");
  EXPECT_EQ(Get("mem://n"), "in memory");
  wchar_t wide[4095];
  EXPECT_TRUE(files->GetRealFileNameW("mem://n", wide, 4095));
  EXPECT_FALSE(files->GetRealFileName("mem://missing", real, sizeof real));
}

}  // namespace

// A stream that only writes a spilled file holds up to 256 KiB back,
// however it came to the file: opened on one placed on disk, outgrowing
// memory, or writing over a view. The disk file lags behind; every other
// way to the bytes (a new stream, stat, truncation, the close) sees them
// all, and positions are those of the bytes written.
TEST_F(MemFilesTest, WriteOnlyStreamsOnASpilledFileHoldWritesBack) {
  enum How { kPlacedOnDisk, kOutgrewMemory, kWroteOverAView };
  for (How how : {kPlacedOnDisk, kOutgrewMemory, kWroteOverAView}) {
    SCOPED_TRACE(how);
    files->SetMemFileLimit(4096);
    const std::string piece = Pattern(32768, how), source = Pattern(10000, 9);
    std::string model;
    DecFile w = nullptr;
    if (how == kPlacedOnDisk) {
      Put("mem://w", "");
      char real[kDecPathSize];
      ASSERT_TRUE(files->GetRealFileName("mem://w", real, sizeof real));
      w = dec_fopen("mem://w", "wb");
    } else if (how == kOutgrewMemory) {
      w = dec_fopen("mem://w", "wb");
    } else {
      WriteDisk(scratch / "source", source);
      DecFile in = dec_fopen((scratch / "source").c_str(), "rb");
      w = dec_fopen("mem://w", "wb");
      ASSERT_EQ(dec_view_range(in, 0, source.size(), w), 0);
      dec_fclose(in);
      model = source;
    }
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(dec_fwrite(piece.data(), 1, piece.size(), w), piece.size());
      model += piece;
      EXPECT_EQ(dec_ftell64(w), int64_t(model.size()));
    }
    MemFileNode* node = base->FindMemFile("mem://w");
    ASSERT_TRUE(node && node->Spilled());
    struct stat64 disk;
    ASSERT_EQ(::stat64(node->tempPath, &disk), 0);
    EXPECT_LT(uint64_t(disk.st_size), model.size()) << "held back";
    struct stat64 record;
    ASSERT_EQ(dec_stat64("mem://w", &record), 0);
    EXPECT_EQ(uint64_t(record.st_size), model.size()) << "stat sees it all";

    // A seek puts what is held back first; the overwrite lands in place.
    ASSERT_EQ(dec_fseek64(w, 100, SEEK_SET), 0);
    ASSERT_EQ(dec_fwrite("XYZ", 1, 3, w), 3u);
    model.replace(100, 3, "XYZ");
    ASSERT_EQ(dec_fseek64(w, 0, SEEK_END), 0);
    for (int i = 0; i < 9; ++i) {  // past the buffer: some go out, some stay
      ASSERT_EQ(dec_fwrite(piece.data() + i, 1, piece.size() - i, w), piece.size() - i);
      model += piece.substr(size_t(i));
    }
    EXPECT_EQ(Get("mem://w"), model) << "a new stream reads every byte";
    ASSERT_EQ(dec_fwrite("tail", 1, 4, w), 4u);
    model += "tail";
    ASSERT_EQ(dec_ftruncate(w, uint32_t(model.size() - 2)), 0);
    model.resize(model.size() - 2);
    EXPECT_EQ(dec_ftell64(w), int64_t(model.size() + 2)) << "truncation keeps the position";
    ASSERT_EQ(dec_fclose(w), 0);
    EXPECT_EQ(Get("mem://w"), model);
    EXPECT_EQ(dec_remove("mem://w"), 0);
  }
}

// A failure on the way to the disk is never lost: it comes back from the
// write that pushes the held bytes out, from a flush, a seek or the close,
// and the stream keeps its error mark.
TEST_F(MemFilesTest, HeldBackWritesThatCannotReachTheDiskFail) {
  files->SetMemFileLimit(4096);
  const std::string piece = Pattern(32768, 4);
  enum Surface { kNextWrite, kFlush, kSeek, kClose };
  for (Surface at : {kNextWrite, kFlush, kSeek, kClose}) {
    SCOPED_TRACE(at);
    DecFile w = dec_fopen("mem://e", "wb");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(dec_fwrite(piece.data(), 1, piece.size(), w), piece.size()) << "spilled";
    {
      FileSizeLimit full(100000);
      for (int i = 0; i < 5; ++i)
        ASSERT_EQ(dec_fwrite(piece.data(), 1, piece.size(), w), piece.size()) << "held back";
      EXPECT_EQ(dec_ferror(w), 0);
      switch (at) {
        case kNextWrite: {
          size_t answered = piece.size();
          for (int i = 0; i < 8 && answered == piece.size(); ++i)
            answered = dec_fwrite(piece.data(), 1, piece.size(), w);
          EXPECT_LT(answered, piece.size());
          break;
        }
        case kFlush: EXPECT_NE(dec_fflush(w), 0); break;
        case kSeek: EXPECT_NE(dec_fseek64(w, 0, SEEK_SET), 0); break;
        case kClose: break;
      }
      // Once told, the failure stays as the stream's error mark (the C
      // library's close then has nothing left to write).
      if (at == kClose) {
        EXPECT_NE(dec_fclose(w), 0);
      } else {
        EXPECT_NE(dec_ferror(w), 0);
        dec_fclose(w);
      }
    }
    EXPECT_EQ(dec_remove("mem://e"), 0);
  }
}

namespace {

// A file on disk opened only for reading is read only when it is a regular
// file, and the open never waits: a FIFO with no writer and a device node
// are refused at once; a regular file reached through a descriptor's
// /proc entry reads as the file.
TEST_F(MemFilesTest, OnlyARegularFileIsOpenedForReading) {
  const std::string fifo = scratch / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  errno = 0;
  EXPECT_EQ(dec_fopen(fifo.c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dec_fopen("/dev/zero", "rb"), nullptr);
  const std::string file = scratch / "plain";
  Put(file, "bytes");
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
  DecFile f = dec_fopen(byDescriptor.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Rest(f), "bytes");
  dec_fclose(f);
  close(fd);
}

}  // namespace
