/*
 * Pins down what callers can rely on when link code or the utility library fails. Exceptions
 * thrown here and inside the library are caught through their base classes, and their texts and
 * codes are read back. The number reader is then held to a leading integer or an exception.
 */
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "bexutil/util.h"
#include "comm/store/exceptions.h"
#include "comm/store/lexicalcast.h"

namespace {

TEST(Exceptions, TextsAndFamilies) {
  EXPECT_STREQ(util::TimeoutException(28).what(), "TimeoutException");
  EXPECT_STREQ(http::TooManyRequestsException(429).what(), "TooManyRequestsException");
  EXPECT_STREQ(util::Exception().what(), std::exception().what());
  EXPECT_STREQ(util::ConversionException().what(), std::exception().what());
  EXPECT_STREQ(crypto::SignatureException().what(), "SignatureException");
  try {
    throw util::TimeoutException(28);
  } catch (const util::IOException& e) {
    // Catching by reference keeps the thrown type, so the cast reaches the derived class and its
    // code; with another type the cast itself would throw std::bad_cast.
    EXPECT_EQ(dynamic_cast<const util::NetException&>(e).code, 28);
  }
  try {
    throw http::ServerDownException(403);
  } catch (const util::IOException&) {
    FAIL() << "server refusals are not transfer failures";
  } catch (const http::ServerException& e) {
    EXPECT_EQ(e.status, 403);
  }
  EXPECT_THROW(throw crypto::SignatureException(), util::Exception);
}

TEST(Exceptions, XMLFailureFromTheUtilityLibraryIsCaughtAsUtilException) {
  // Thrown inside libbex-util, caught here in the link's code.
  bool caught = false;
  try {
    util::RaiseXMLFailure(util::XMLFailure::CannotCreateNode);
  } catch (const util::Exception& e) {
    caught = true;
    EXPECT_STREQ(e.what(), "XMLCannotCreateNodeException");
  }
  EXPECT_TRUE(caught);
  EXPECT_THROW(util::HexToBinary("xx"), util::Exception);
}

TEST(LexicalCast, ReadsTheLeadingNumber) {
  EXPECT_EQ(util::LexicalCast<int>(" 42"), 42);
  EXPECT_EQ(util::LexicalCast<int>("42abc"), 42);
  EXPECT_EQ(util::LexicalCast<int>("-7"), -7);
  // No digits at all and a value beyond a 32-bit int (99999999999) end in the same exception,
  // while trailing text after a number, as in 42abc, is accepted.
  for (const char* bad : {"", "abc", "99999999999", " "})
    EXPECT_THROW(util::LexicalCast<int>(bad), util::IllegalArgumentException) << bad;
}

}  // namespace
