/*
 * Checks the sender's small text helpers: the leading slash, which an empty path does not get, the
 * joining of prefix, port and path, and the header list, which is null until something is
 * appended.
 */
#include <gtest/gtest.h>

#include "comm/http/sender.h"

namespace {

TEST(SenderHelpers, UrlPiecesAndHeaderList) {
  EXPECT_EQ(http::EnsureUrlStarting(""), "");
  EXPECT_EQ(http::EnsureUrlStarting("a/b"), "/a/b");
  EXPECT_EQ(http::EnsureUrlStarting("/a"), "/a");
  boost::scoped_array<char> text;
  http::AssignToArray(text, "https://[::1]:", 443, "/x");
  EXPECT_STREQ(text.get(), "https://[::1]:443/x");
  // Reusing the array shows that a second call replaces the earlier text.
  http::AssignToArray(text, "Host: h:", 80, "");
  EXPECT_STREQ(text.get(), "Host: h:80");
  http::CurlSList list;
  EXPECT_EQ(list.Get(), nullptr);
  list.Append("Accept:");
  list.Append(std::string("X: 1"));
  ASSERT_NE(list.Get(), nullptr);
  EXPECT_STREQ(list.Get()->data, "Accept:");
  EXPECT_STREQ(list.Get()->next->data, "X: 1");
  EXPECT_STREQ(http::HttpSender::DEFAULT_USER_AGENT, "Kolink");
}

}  // namespace
