// Registry calls over a scratch registry file: the entries they write, the
// values they read back, enumeration, deletion and refused arguments.
#include "definitions/compat/winreg.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "definitions/compat/profile.h"
#include "definitions/tests/storefixture.h"

namespace {

using namespace defcompat;
using deftest::Read;
using deftest::Write;

// Runs registry calls against a private file and compares both their results and the exact text
// they leave. SetUp points the registry at the scratch file, Create makes keys under the root, and
// Contents returns the raw file. In that file a key is an entry starting with 'k' and a value one
// starting with 'v'; a value's data starts with 'd' for a number or 's' for text. Tests that write
// the file by hand use the same form.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SetRegistryFilePath(file_.c_str()), 0); }
  // The path is cached for the process and would otherwise outlive this test.
  void TearDown() override { ResetRegistryFilePath(); }

  // A failure is recorded but does not stop the test, and the key may then be null. The caller
  // closes the key it gets.
  HKEY Create(const char* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key, disposition), kRegOk);
    return key;
  }
  std::string Contents() const { return Read(file_); }

  deftest::ScratchDir dir_;
  // Must stay declared after dir_, because members are initialized in declaration order and this
  // one uses dir_.
  std::string file_ = dir_ / "korregistry.ini";
};

TEST_F(Registry, CreateWritesEveryAncestorDeepestFirst) {
  DWORD disposition = 0;
  HKEY key = Create("A\\B\\C", &disposition);
  EXPECT_EQ(disposition, kRegCreatedNewKey);
  // The handle can be read as text: it is the key's entry name in the file.
  EXPECT_STREQ(key, "kA\\B\\C");
  EXPECT_EQ(Contents(), "[HKEY_LOCAL_MACHINE]\nkA\\B\\C=\"\"\nkA\\B=\"\"\nkA=\"\"\n");
  EXPECT_EQ(RegCloseKey(key), kRegOk);

  key = Create("a\\b\\c", &disposition);  // names compare without regard to case
  EXPECT_EQ(disposition, kRegOpenedExistingKey);
  RegCloseKey(key);

  HKEY parent = nullptr, child = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A", 0, 0, &parent), kRegOk);
  ASSERT_EQ(RegCreateKeyEx(parent, "\\B\\D", 0, nullptr, 0, 0, nullptr, &child, &disposition), kRegFailed)
      << "a subkey beginning with a separator";
  ASSERT_EQ(RegCreateKeyEx(parent, "B\\D", 0, nullptr, 0, 0, nullptr, &child, &disposition), kRegOk);
  // The name is joined to the parent's path: "kA" and "B\D" give "kA\B\D".
  EXPECT_STREQ(child, "kA\\B\\D");
  RegCloseKey(child);
  RegCloseKey(parent);
}

TEST_F(Registry, NumbersAndTextsRoundTrip) {
  HKEY key = Create("Soft");
  DWORD seven = 7;
  ASSERT_EQ(RegSetValueEx(key, "Count", 0, kRegNumber, reinterpret_cast<const unsigned char*>(&seven), 4), kRegOk);
  const char text[] = "hello world";
  // The size, 12, counts the terminator, which is not written to the file.
  ASSERT_EQ(RegSetValueEx(key, "Name", 0, kRegText, reinterpret_cast<const unsigned char*>(text), sizeof text), kRegOk);
  EXPECT_NE(Contents().find("vSoft\\Count=\"d7\"\n"), std::string::npos) << Contents();
  EXPECT_NE(Contents().find("vSoft\\Name=\"shello world\"\n"), std::string::npos);

  DWORD type = 0, number = 0, size = 4;
  ASSERT_EQ(RegQueryValueEx(key, "Count", nullptr, &type, reinterpret_cast<unsigned char*>(&number), &size), kRegOk);
  EXPECT_EQ(type, kRegNumber);
  EXPECT_EQ(number, 7u);
  // One byte too few for a number: the call reports the 4 bytes needed through the same variable.
  size = 3;
  EXPECT_EQ(RegQueryValueEx(key, "Count", nullptr, &type, reinterpret_cast<unsigned char*>(&number), &size),
            kRegMoreData);
  EXPECT_EQ(size, 4u);

  char out[32];
  // Text follows the same rule, and the size reported back includes the terminator.
  size = 5;
  EXPECT_EQ(RegQueryValueEx(key, "Name", nullptr, &type, reinterpret_cast<unsigned char*>(out), &size), kRegMoreData);
  EXPECT_EQ(size, sizeof text);
  size = sizeof out;
  ASSERT_EQ(RegQueryValueEx(key, "Name", nullptr, &type, reinterpret_cast<unsigned char*>(out), &size), kRegOk);
  EXPECT_EQ(type, kRegText);
  EXPECT_STREQ(out, text);

  // The key's default value, through RegSetValue and RegQueryValue.
  ASSERT_EQ(RegSetValue(HKEY_LOCAL_MACHINE, "Soft\\Sub", kRegText, "dflt", 5), kRegOk);
  LONG textSize = sizeof out;
  // Written from the root as "Soft\Sub" and read through the "Soft" handle as "Sub", so both paths
  // must lead to the same entry.
  ASSERT_EQ(RegQueryValue(key, "Sub", out, &textSize), kRegOk);
  EXPECT_STREQ(out, "dflt");
  EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, &type, nullptr, &size), kRegFailed);
  EXPECT_EQ(RegDeleteValue(key, "Count"), kRegOk);
  // The second deletion fails because the value is already gone.
  EXPECT_EQ(RegDeleteValue(key, "Count"), kRegFailed);
  RegCloseKey(key);
}

TEST_F(Registry, EnumerationTakesDirectChildrenInFileOrder) {
  // Each decoy tests one rule: "Not" lies in another section, "Deep" is a grandchild, "skip" has a
  // type letter other than 'd' or 's', and "inner" belongs to the child "One".
  Write(file_,
        "[Other]\nkNot=\"\"\n"
        "[HKEY_LOCAL_MACHINE]\n"
        "kTop=\"\"\nkTop\\One=\"\"\nkTop\\One\\Deep=\"\"\nkTop\\Two=\"\"\n"
        "vTop\\n=\"d12\"\nvTop\\skip=\"x9\"\nvTop\\t=\"stext\"\nvTop\\One\\inner=\"d1\"\n");
  HKEY top = nullptr;
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Top", &top), kRegOk);
  std::vector<std::string> keys;
  char name[64];
  for (DWORD i = 0; RegEnumKey(top, i, name, sizeof name) == kRegOk; ++i) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"One", "Two"}));
  keys.clear();
  for (DWORD i = 0; RegEnumKey(HKEY_LOCAL_MACHINE, i, name, sizeof name) == kRegOk; ++i) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"Top"}));

  struct Seen {
    std::string name;
    DWORD type;
    std::string data;
  };
  std::vector<Seen> values;
  for (DWORD i = 0;; ++i) {
    // Both sizes are passed by address and can be changed by the call, so each round sets them
    // again.
    DWORD nameSize = sizeof name, type = 0, dataSize = 32;
    unsigned char data[32] = {};
    // The loop ends at the first failure, so "skip" must be passed over without using up an index:
    // index 0 is "n" and index 1 is "t".
    if (RegEnumValue(top, i, name, &nameSize, nullptr, &type, data, &dataSize) != kRegOk) break;
    std::string shown = type == kRegNumber ? std::to_string(*reinterpret_cast<DWORD*>(data))
                                           : std::string(reinterpret_cast<char*>(data));
    values.push_back({name, type, shown});
  }
  ASSERT_EQ(values.size(), 2u) << "the value of another type is skipped";
  EXPECT_EQ(values[0].name, "n");
  EXPECT_EQ(values[0].data, "12");
  EXPECT_EQ(values[1].name, "t");
  EXPECT_EQ(values[1].type, kRegText);
  EXPECT_EQ(values[1].data, "text");

  DWORD subkeys = 0, longest = 0, count = 0, longestName = 0, longestData = 0;
  ASSERT_EQ(RegQueryInfoKey(top, nullptr, nullptr, nullptr, &subkeys, &longest, nullptr, &count, &longestName,
                            &longestData, nullptr, nullptr),
            kRegOk);
  EXPECT_EQ(subkeys, 2u);
  // Name lengths leave out the terminator: "One" and "Two" give 3.
  EXPECT_EQ(longest, 3u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(longestName, 1u);
  // Data lengths include it: "text" takes 5 bytes, more than the 4 of the number.
  EXPECT_EQ(longestData, 5u);
  EXPECT_EQ(RegEnumKey(top, 5, name, sizeof name), kRegNoMoreItems);
  RegCloseKey(top);

  ResetRegistryFilePath();
  // A registry file that does not exist reads as an empty registry, not as an error.
  ASSERT_EQ(SetRegistryFilePath((dir_ / "missing.ini").c_str()), 0);
  EXPECT_EQ(RegEnumKey(HKEY_LOCAL_MACHINE, 0, name, sizeof name), kRegNoMoreItems);
}

TEST_F(Registry, DeleteKeyRefusesParentsAndTakesItsValues) {
  HKEY leaf = Create("P\\Leaf");
  DWORD one = 1;
  for (const char* value : {"x", "y"})
    ASSERT_EQ(RegSetValueEx(leaf, value, 0, kRegNumber, reinterpret_cast<const unsigned char*>(&one), 4), kRegOk);
  RegCloseKey(leaf);
  std::string before = Contents();
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "P"), kRegFailed);
  EXPECT_EQ(Contents(), before) << "a key with a child stays whole";

  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "P\\Leaf"), kRegOk);
  // The values "x" and "y" went with their key, while the parent's entry stays.
  EXPECT_EQ(Contents(), "[HKEY_LOCAL_MACHINE]\nkP=\"\"\n");
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "P\\Leaf"), kRegFailed);
}

TEST_F(Registry, RefusedArguments) {
  HKEY key = Create("K");
  DWORD one = 1;
  const auto* data = reinterpret_cast<const unsigned char*>(&one);
  HKEY out = nullptr;
  struct Case {
    const char* what;
    LONG result;
  };
  // The calls run while this table is built, in the order written; the loop below just checks the
  // results. Names and text with line breaks matter because the file is line-based: "a\n[X]" would
  // otherwise start a new section.
  const Case cases[] = {
      {"value name holding a separator", RegSetValueEx(key, "a\\b", 0, kRegNumber, data, 4)},
      {"number of 3 bytes", RegSetValueEx(key, "n", 0, kRegNumber, data, 3)},
      {"unknown type", RegSetValueEx(key, "n", 0, 7, data, 4)},
      {"text holding a line break", RegSetValueEx(key, "n", 0, kRegText, reinterpret_cast<const unsigned char*>("a\n[X]"), 6)},
      {"key name holding '='", RegCreateKeyEx(key, "a=b", 0, nullptr, 0, 0, nullptr, &out, nullptr)},
      {"key name holding a line break", RegCreateKeyEx(key, "a\nb", 0, nullptr, 0, 0, nullptr, &out, nullptr)},
      {"empty subkey", RegCreateKeyEx(key, "", 0, nullptr, 0, 0, nullptr, &out, nullptr)},
      {"predefined numeric root", RegOpenKeyEx(reinterpret_cast<HKEY>(uintptr_t{0x80000002}), "K", 0, 0, &out)},
      {"null key", RegOpenKeyEx(nullptr, "K", 0, 0, &out)},
      {"options", RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 1, 0, &out)},
      {"missing key", RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Nope", 0, 0, &out)},
      {"delete the root", RegDeleteKey(HKEY_LOCAL_MACHINE, "")},
      {"connect to another machine", RegConnectRegistry("host", HKEY_LOCAL_MACHINE, &out)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, kRegFailed) << c.what;
  // None of the refused calls changed the file.
  EXPECT_EQ(Contents(), "[HKEY_LOCAL_MACHINE]\nkK=\"\"\n");
  EXPECT_EQ(RegCloseKey(key), kRegOk);
  // Closing the predefined root succeeds, although no call opened it.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), kRegOk);
}

// Processes creating keys at the same time each keep every key they made.
TEST_F(Registry, ConcurrentProcessesKeepEveryKey) {
  constexpr int kWriters = 2, kKeys = 200;
  EXPECT_TRUE(deftest::RunInChildren(kWriters, [&](int w) {
    bool ok = true;
    for (int k = 0; k < kKeys; ++k) {
      std::string name = "w" + std::to_string(w) + "k" + std::to_string(k);
      HKEY key = nullptr;
      // A failure is remembered but does not end the loop, so the writers keep competing for the
      // file.
      ok &= RegCreateKey(HKEY_LOCAL_MACHINE, name.c_str(), &key) == kRegOk;
      if (key != nullptr) RegCloseKey(key);
    }
    return ok;
  }));
  DWORD subkeys = 0;
  // Outputs that are not wanted may be null.
  RegQueryInfoKey(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr);
  // The writer number makes all 400 names distinct, so an update lost between the processes shows
  // as a smaller count.
  EXPECT_EQ(subkeys, static_cast<DWORD>(kWriters * kKeys));
}

}  // namespace
