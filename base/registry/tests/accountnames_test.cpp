/*
 * Checks how account names are written into and read from a Sid in text form, where \x01 precedes
 * the domain and \x02 the extra part. Accounts not in text form are resolved through two functions
 * installed with SetAccountLookup, which the last test replaces with fixed answers.
 */
#include "base/registry/accountnames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/platform/sysinfo.h"

namespace {

Sid TextRecord(const std::string& text) {
  Sid s{};
  s.marker = kSidTextForm;
  memcpy(s.text, text.c_str(), text.size() + 1);
  return s;
}

struct Names {
  char user[kSidNameBufferSize];
  char domain[kSidNameBufferSize];
  char extra[kSidExtraBufferSize];
};

Names Read(const Sid* s) {
  Names n;
  memset(&n, 'x', sizeof(n));  // every buffer is emptied first
  GetUserIdentityNames(s, n.user, n.domain, n.extra);
  return n;
}

TEST(AccountNames, TextFormSplitsUserDomainAndExtra) {
  // The literals are split after \x01 because a hex escape takes in every hex digit that follows,
  // and the "c" of "corp" is one.
  struct Case {
    std::string text, user, domain, extra;
  } cases[] = {
      {"alice\x01" "corp\x02" "more", "alice", "corp", "more"},
      {"bob", "bob", "", ""},
      {"carol\x02tail", "carol", "", "tail"},
  };
  for (const Case& c : cases) {
    Sid s = TextRecord(c.text);
    Names n = Read(&s);
    EXPECT_EQ(n.user, c.user);
    EXPECT_EQ(n.domain, c.domain);
    EXPECT_EQ(n.extra, c.extra);
  }
}

TEST(AccountNames, StoredNamesAreCutTo47Characters) {
  Sid s{};
  EXPECT_EQ(SetUserIdentityNames(nullptr, "u", "d"), DWORD(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(SetUserIdentityNames(&s, std::string(60, 'u').c_str(), "dom"), 0u);
  EXPECT_EQ(s.marker, kSidTextForm);
  EXPECT_EQ(std::string(s.text), std::string(47, 'u') + "\x01" + "dom");
  // Already text: left alone.
  EXPECT_EQ(UserIdentityToText(&s), 0u);
  EXPECT_EQ(std::string(s.text), std::string(47, 'u') + "\x01" + "dom");
}

int OwnIdentity(Sid* s) {
  s->marker = 0;
  return 1;
}
// Returns 0 for success, while OwnIdentity returns 1. The lengths count the zero byte: 5 for
// "root", 9 for ".example". That domain differs from the expected host name, which shows that the
// looked-up one is not used.
int Lookup(const char*, Sid*, char* name, DWORD* nameLength, char* domain, DWORD* domainLength) {
  strcpy(name, "root");
  strcpy(domain, ".example");
  *nameLength = 5;
  *domainLength = 9;
  return 0;
}

TEST(AccountNames, AnAccountIsLookedUpAndTheDomainIsThisComputer) {
  char host[256];
  DWORD size = sizeof(host);
  ASSERT_TRUE(GetComputerName(host, &size));
  // Without the daemon's functions the own identity is unknown.
  SetAccountLookup({nullptr, nullptr});
  Names none = Read(nullptr);
  EXPECT_STREQ(none.user, "");
  EXPECT_STREQ(none.domain, "");

  SetAccountLookup({OwnIdentity, Lookup});
  Names own = Read(nullptr);
  EXPECT_STREQ(own.user, "root");
  EXPECT_EQ(std::string(own.domain), std::string(host).substr(0, 47));
  Sid account{};
  account.marker = 1000;
  ASSERT_EQ(UserIdentityToText(&account), 0u);
  EXPECT_EQ(account.marker, kSidTextForm);
  EXPECT_EQ(std::string(account.text), "root\x01" + std::string(host).substr(0, 47));
  // The installed functions outlive the test, so they are removed for whatever runs next in this
  // process.
  SetAccountLookup({nullptr, nullptr});
}

}  // namespace
