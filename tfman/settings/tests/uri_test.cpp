// The URI parser over its table of address kinds.
#include <gtest/gtest.h>

#include "tfman/settings/uri.h"

namespace {

// The port is signed because the table expects "-1" to come through as -1.
struct UriCaseT {
  const char* input;
  const char* protocol;
  const char* host;
  int32_t port;
  const char* path;
  const char* query;
};

// An absent port takes the scheme's default (21, 80 or 443, whatever the letter case), and an
// unknown scheme gives 0. A port that is present but unreadable also gives 0, not the default:
// 4294967296 is 2^32 and does not fit 32 bits. Without brackets, "fe80::1" is cut at its first
// colon and the rest is taken as a bad port. Brackets stay in the host, and the query keeps its
// "?".
const UriCaseT kUriCasesT[] = {
    {"ftp://h:8443/tf/x?y=1", "ftp", "h", 8443, "/tf/x", "?y=1"},
    {"ftp://h", "ftp", "h", 21, "", ""},
    {"FTP://h/p", "FTP", "h", 21, "/p", ""},
    {"ftp://[fe80::1]:8080/x", "ftp", "[fe80::1]", 8080, "/x", ""},
    {"ftp://[fe80::1]/x", "ftp", "[fe80::1]", 21, "/x", ""},
    {"ftp://fe80::1/x", "ftp", "fe80", 0, "/x", ""},
    {"h:8080/p", "", "h", 8080, "/p", ""},
    {"ftp://", "", "ftp", 0, "//", ""},
    {"ftp://h:abc/", "ftp", "h", 0, "/", ""},
    {"ftp://h:-1/", "ftp", "h", -1, "/", ""},
    {"gopher://h", "gopher", "h", 0, "", ""},
    {"http://h:8443/tf/x?y=1", "http", "h", 8443, "/tf/x", "?y=1"},
    {"HTTP://h/p", "HTTP", "h", 80, "/p", ""},
    {"https://[::1]/x", "https", "[::1]", 443, "/x", ""},
    {"https://h", "https", "h", 443, "", ""},
    {"http://h:+8080", "http", "h", 8080, "", ""},
    {"http://h:4294967296/", "http", "h", 0, "/", ""},
    {"http://h: 80/", "http", "h", 0, "/", ""},
    {"http://h:/", "http", "h", 0, "/", ""},
    {"http://127.0.0.1:8080?q", "http", "127.0.0.1", 8080, "", "?q"},
    // A "/" inside the query of an address without a path: no path.
    {"http://h?x=/y", "http", "h?x=", 80, "", "?x=/y"},
    {"\\\\server\\share", "", "\\\\server\\share", 0, "", ""},
    {"", "", "", 0, "", ""},
};

TEST(TfUri, TableOfAddressKinds) {
  for (const UriCaseT& c : kUriCasesT) {
    // Names the failing input, since the checks below are the same for each row.
    SCOPED_TRACE(c.input);
    bex::URI uri{std::string(c.input)};
    EXPECT_EQ(uri.GetProtocol(), c.protocol);
    EXPECT_EQ(uri.GetHost(), c.host);
    EXPECT_EQ(uri.GetPort(), c.port);
    EXPECT_EQ(uri.GetPath(), c.path);
    EXPECT_EQ(uri.GetQuery(), c.query);
  }
  // A default-constructed URI must read like one parsed from the empty string.
  bex::URI empty;
  EXPECT_EQ(empty.GetPort(), 0);
  EXPECT_EQ(empty.GetHost(), "");
}

}  // namespace
