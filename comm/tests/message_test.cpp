#include <gtest/gtest.h>

#include "comm/http/message.h"
#include "comm/store/exceptions.h"

namespace {

struct StartCase {
  const char* line;
  const char* version;
  int status;
  const char* reason;
};

TEST(ResponseMessage, StartLineDigest) {
  const StartCase cases[] = {
      {"HTTP/1.1 200 OK", "HTTP/1.1", 200, "OK"},
      {"HTTP/1.1 503 Service Unavailable", "HTTP/1.1", 503, "Service Unavailable"},
      {"HTTP/1.1 204 ", "HTTP/1.1", 204, ""},
      {"HTTP/1.1 200", "HTTP/1.1", 0, ""},
      {"HTTP/1.1 abc def", "HTTP/1.1", 0, "def"},
      {"", "", 0, ""},
  };
  for (const auto& c : cases) {
    http::ResponseMessage response(c.line, {"A: b"}, {1, 2});
    EXPECT_EQ(response.GetVersion(), c.version) << c.line;
    EXPECT_EQ(response.GetStatusCode(), c.status) << c.line;
    EXPECT_EQ(response.GetReasonPhrase(), c.reason) << c.line;
    EXPECT_EQ(response.GetHeaderLines().size(), 1u);
    EXPECT_EQ(response.GetBody().size(), 2u);
  }
}

TEST(RequestMessage, StartLineDigest) {
  http::RequestMessage full("GET /a?b HTTP/1.1", {});
  EXPECT_EQ(full.GetMethod(), "GET");
  EXPECT_EQ(full.GetUri(), "/a?b");
  EXPECT_EQ(full.GetVersion(), "HTTP/1.1");
  http::RequestMessage two("GET /a", {});
  EXPECT_EQ(two.GetMethod(), "GET");
  EXPECT_EQ(two.GetUri(), "");
  EXPECT_EQ(two.GetVersion(), "");
  http::RequestMessage one("GET", {});
  EXPECT_EQ(one.GetMethod(), "");
  http::RequestMessage copy(full);
  copy = two;
  EXPECT_EQ(copy.GetMethod(), "GET");
  EXPECT_EQ(copy.GetStartLine(), "GET /a");
}

TEST(Message, HeaderLookup) {
  http::Message message("x", "", {"Ovr-Len:   12", "ovr-case: no", "Empty:", "Two:  ", "Dup: first", "Dup: second",
                                  "Ovr-LenLong: 3"});
  EXPECT_EQ(message.GetHeader("Ovr-Len"), "12");
  EXPECT_THROW(message.GetHeader("Ovr-Case"), util::NameNotFoundException);
  EXPECT_EQ(message.GetHeader("Empty"), "");
  EXPECT_EQ(message.GetHeader("Two"), " ");
  EXPECT_EQ(message.GetHeader("Dup"), "first");
  EXPECT_EQ(message.GetHeader("Ovr-LenLong"), "3");
  EXPECT_THROW(message.GetHeader("Ovr"), util::NameNotFoundException);
}

TEST(ResponseMessage, CopyAndSelfAssignment) {
  http::ResponseMessage response("HTTP/1.1 404 Not Found", {"A: 1"}, {9});
  http::ResponseMessage& self = response;
  response = self;
  EXPECT_EQ(response.GetStatusCode(), 404);
  EXPECT_EQ(response.GetReasonPhrase(), "Not Found");
  EXPECT_EQ(response.GetBody(), std::vector<unsigned char>{9});
  http::ResponseMessage other("HTTP/1.1 200 OK", {}, {});
  other = response;
  EXPECT_EQ(other.GetHeader("A"), "1");
  EXPECT_EQ(other.GetStatusCode(), 404);
}

TEST(HttpStatusCode, Ranges) {
  using S = http::HttpStatusCode;
  EXPECT_FALSE(S::IsValid(99));
  EXPECT_TRUE(S::IsValid(100));
  EXPECT_TRUE(S::IsValid(599));
  EXPECT_FALSE(S::IsValid(600));
  EXPECT_TRUE(S::IsSuccess(299));
  EXPECT_FALSE(S::IsSuccess(300));
  EXPECT_TRUE(S::IsRedirection(302));
  EXPECT_TRUE(S::IsClientError(404));
  EXPECT_TRUE(S::IsServerError(503));
  EXPECT_TRUE(S::IsInformational(100));
  for (auto* predicate : {&S::IsValid, &S::IsInformational, &S::IsSuccess, &S::IsRedirection, &S::IsClientError,
                          &S::IsServerError})
    EXPECT_FALSE(predicate(-1));
}

}  // namespace
