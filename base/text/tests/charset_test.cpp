/*
 * The UTF-8 codec is tested directly, and the locale conversions are tested under C, C.UTF-8 and a
 * Latin-1 locale. The first two show what is refused or copied and that UTF-8 text survives the
 * trip through wide characters. Latin-1 is where the bytes really change, so its fixture builds
 * that locale with localedef and its test is skipped when this does not work. Expected values
 * include the final zero byte that the conversions count in their size.
 */
#include "base/text/charset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "testkit/scopedlocale.h"

using kor::charset_detail::DecodeUtf8;
using kor::charset_detail::EncodeUtf8;

namespace {

using testkit::ScopedLocale;

// The process locale for the span of a test (glibc's newlocale leaks its
// search path when LOCPATH is set; setlocale does not).
class ScopedGlobalLocale {
 public:
  explicit ScopedGlobalLocale(const char* name) {
    const char* current = setlocale(LC_ALL, nullptr);
    // Copied before the switch, because a later setlocale call may overwrite the string it
    // returned.
    previous_ = current ? current : "C";
    // A failed setlocale leaves the locale as it was, so the destructor's restore is harmless in
    // that case too.
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedGlobalLocale() { setlocale(LC_ALL, previous_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

// Built from the vector's size and not up to a zero byte, so a missing or doubled terminator shows
// up in the comparison.
std::string Text(const std::vector<char>& v) { return std::string(v.data(), v.size()); }

// Converted text always carries one zero byte, counted in the size.
std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

TEST(Utf8Codec, RefusesWhatIsNotWellFormed) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::vector<wchar_t> code;
  };
  // Cases cover different refusals in the decoder. "truncated" fails the length check, whereas
  // "cut by the zero byte" has all three bytes and fails because 0 is no continuation byte.
  const std::vector<Case> cases = {
      {"ascii", "Ab", true, {L'A', L'b'}},
      {"two bytes", "\xC3\xA9", true, {0xE9}},
      {"three bytes", "\xE2\x82\xAC", true, {0x20AC}},
      {"four bytes", "\xF0\x9F\x98\x80", true, {0x1F600}},
      {"highest", "\xF4\x8F\xBF\xBF", true, {0x10FFFF}},
      {"stops at zero", std::string("a\0b", 3), true, {L'a'}},
      {"surrogate", "\xED\xA0\x80", false, {}},
      {"overlong slash", "\xC0\xAF", false, {}},
      {"overlong three", "\xE0\x80\xAF", false, {}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, {}},
      {"truncated", "\xE2\x82", false, {}},
      {"stray continuation", "\x80", false, {}},
      {"bad lead", "\xF8\x88\x80\x80\x80", false, {}},
      {"cut by the zero byte", std::string("\xE2\x82\0", 3), false, {}},
  };
  for (const Case& c : cases) {
    std::vector<wchar_t> out;
    EXPECT_EQ(DecodeUtf8(c.bytes.data(), c.bytes.size(), out), c.ok) << c.name;
    // The output is compared only on success, as a refused text may leave earlier characters in
    // it.
    if (c.ok) {
      EXPECT_EQ(out, c.code) << c.name;
    }
  }
  std::vector<char> bytes;
  // One value for each encoded length, from one byte to four.
  const wchar_t good[] = {0x41, 0xE9, 0x20AC, 0x1F600};
  ASSERT_TRUE(EncodeUtf8(good, 4, bytes));
  EXPECT_EQ(Text(bytes), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  const wchar_t surrogate[] = {0xD800};
  EXPECT_FALSE(EncodeUtf8(surrogate, 1, bytes));
  const wchar_t tooHigh[] = {0x110000};
  EXPECT_FALSE(EncodeUtf8(tooHigh, 1, bytes));
}

// The same input is given to both forms: the strict one must refuse it and the other must return
// its bytes unchanged.
TEST(Charset, CLocaleLeavesWhatItCannotConvert) {
  ScopedLocale c("C");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(IsUtf8Locale());
  std::vector<char> out;
  EXPECT_TRUE(ConvertLocaleToUtf8("Caf\xE9", -1, out, false));
  EXPECT_EQ(Text(out), Z("Caf\xE9"));
  EXPECT_FALSE(ConvertLocaleToUtf8("Caf\xE9", -1, out, true));
  // The explicit length stops before the final "e", and plain ASCII converts even in the strict
  // form.
  EXPECT_TRUE(ConvertLocaleToUtf8("Cafe", 3, out, true));
  EXPECT_EQ(Text(out), Z("Caf"));
  // A surrogate received in UTF-8 is handed on unchanged.
  EXPECT_TRUE(ConvertUtf8ToLocale("\xED\xA0\x80", -1, out, false));
  EXPECT_EQ(Text(out), Z("\xED\xA0\x80"));
  // Valid UTF-8 the C locale cannot represent.
  EXPECT_FALSE(ConvertUtf8ToLocale("Caf\xC3\xA9", -1, out, true));
  EXPECT_TRUE(ConvertUtf8ToLocale("Caf\xC3\xA9", -1, out, false));
  EXPECT_EQ(Text(out), Z("Caf\xC3\xA9"));
  EXPECT_TRUE(ConvertUtf8ToLocale("", -1, out, true));
  EXPECT_EQ(Text(out), Z(""));
}

TEST(Charset, Utf8LocalePassesTextThrough) {
  ScopedLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  EXPECT_TRUE(IsUtf8Locale());
  std::vector<char> out;
  // Both encodings are UTF-8 here, so equal bytes show that decoding and encoding undo each other.
  // The strict form rules out a raw copy as the reason.
  EXPECT_TRUE(ConvertLocaleToUtf8("Caf\xC3\xA9 \xE2\x82\xAC", -1, out, true));
  EXPECT_EQ(Text(out), Z("Caf\xC3\xA9 \xE2\x82\xAC"));
  EXPECT_TRUE(ConvertUtf8ToLocale("Caf\xC3\xA9", -1, out, true));
  EXPECT_EQ(Text(out), Z("Caf\xC3\xA9"));
}

// A Latin-1 locale compiled for this test into a private directory.
class Latin1Charset : public ::testing::Test {
 protected:
  // Runs once before the tests of this fixture. Any failure on the way leaves available_ false,
  // which SetUp turns into a skip.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/kor_locale_XXXXXX";
    if (!mkdtemp(dir)) return;
    directory_ = dir;
    std::string target = directory_ + "/latin1";
    pid_t child = fork();
    if (child == 0) {
      // localedef's messages are discarded so that they do not mix with the test output.
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      // The -c option makes localedef write its output even after warnings. The slash in the
      // target path makes it a directory to write to, not a name for the system's locale archive.
      execlp("localedef", "localedef", "-c", "-i", "POSIX", "-f", "ISO-8859-1", target.c_str(),
             static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit keeps the child from running the parent's exit
      // handlers or flushing its copied buffers.
      _exit(127);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    struct stat st;
    // The compiled file decides whether the locale is usable; the child's exit status is collected
    // but not examined.
    if (stat((target + "/LC_CTYPE").c_str(), &st) == 0) {
      // glibc looks for locales in this directory from now on, which is how setlocale finds the
      // plain name "latin1".
      setenv("LOCPATH", directory_.c_str(), 1);
      available_ = true;
    }
  }
  static void TearDownTestSuite() {
    unsetenv("LOCPATH");
    // With an error code, remove_all reports a failed cleanup without throwing.
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << "localedef could not build a Latin-1 locale";
  }
  static inline std::string directory_;
  static inline bool available_ = false;
};

TEST_F(Latin1Charset, ConvertsBothWays) {
  ScopedGlobalLocale latin1("latin1");
  ASSERT_TRUE(latin1.ok());
  EXPECT_FALSE(IsUtf8Locale());
  std::vector<char> out;
  // Byte E9 becomes the wide character 0xE9, which EncodeUtf8 splits into C3 (0xC0 | 3) and A9
  // (0x80 | 0x29).
  EXPECT_TRUE(ConvertLocaleToUtf8("Caf\xE9", -1, out, true));
  EXPECT_EQ(Text(out), Z("Caf\xC3\xA9"));
  EXPECT_TRUE(ConvertUtf8ToLocale("Caf\xC3\xA9", -1, out, true));
  EXPECT_EQ(Text(out), Z("Caf\xE9"));
  // The euro sign has no Latin-1 form.
  EXPECT_FALSE(ConvertUtf8ToLocale("\xE2\x82\xAC", -1, out, true));
  // The fallback returns the UTF-8 input as it is, so the result is not Latin-1 text.
  EXPECT_TRUE(ConvertUtf8ToLocale("\xE2\x82\xAC", -1, out, false));
  EXPECT_EQ(Text(out), Z("\xE2\x82\xAC"));
}

}  // namespace
