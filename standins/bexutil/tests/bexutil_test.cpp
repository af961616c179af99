/*
 * Checks the cipher, digest, hex and small utility functions through their public interface. The
 * cipher tests rely on a frame layout of a 16-byte vector followed by ciphertext as long as the
 * plain text. The digest test feeds one object in several ways, so it also covers what Reset and
 * Digest do to its running state. Failure cases expect the specific exception type, not just some
 * error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "comm/store/exceptions.h"

namespace {

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(TwoFish, KnownAnswerThroughZeroCounter) {
  // With a zero counter block the first key-stream block is E(0): decrypting
  // the known answer of the all-zero key and block gives 16 zero bytes.
  unsigned char key[16] = {};
  crypto::TwoFish cipher(key, sizeof key);
  // The frame starts with the 16-byte counter block, and the known answer is appended as its
  // ciphertext.
  std::vector<unsigned char> frame(16, 0);
  auto known = util::HexToBinary("9F589F5CF6122C32B6BFEC2F2AE8C35A");
  frame.insert(frame.end(), known.begin(), known.end());
  EXPECT_EQ(cipher.DecryptUnsignedChar(frame.data(), frame.size()), std::vector<unsigned char>(16, 0));
}

TEST(TwoFish, RoundTripsAtEveryKeyLengthAndRefusesLonger) {
  std::vector<unsigned char> plain = Bytes("payload frame of some length, not a block multiple!");
  // Lengths of 1, 15 and 20 lie between the cipher's standard key sizes of 16, 24 and 32 bytes, so
  // padding is exercised as well.
  for (size_t keyLength : {1u, 15u, 16u, 20u, 24u, 32u}) {
    std::vector<unsigned char> key(keyLength, 0x5a);
    crypto::TwoFish cipher(key.data(), key.size());
    auto sealed = cipher.Encrypt2(plain.data(), plain.size());
    ASSERT_EQ(sealed.size(), plain.size() + 16) << keyLength;
    EXPECT_EQ(cipher.DecryptUnsignedChar(sealed.data(), sealed.size()), plain) << keyLength;
    auto again = cipher.Encrypt(plain.data(), plain.size());
    EXPECT_NE(again, sealed) << "a fresh vector per encryption";
  }
  std::vector<unsigned char> tooLong(33, 1);
  EXPECT_THROW(crypto::TwoFish(tooLong.data(), tooLong.size()), util::IllegalArgumentException);
  unsigned char key[16] = {};
  crypto::TwoFish cipher(key, 16);
  // An empty plain text still yields the 16-byte vector, which decrypts to nothing; 15 bytes
  // cannot hold a vector and are refused.
  EXPECT_TRUE(cipher.DecryptUnsignedChar(cipher.Encrypt(nullptr, 0).data(), 16).empty());
  EXPECT_THROW(cipher.DecryptUnsignedChar(key, 15), util::IllegalArgumentException);
}

// Sealing with the 4-byte key and opening with its 16-byte padded form shows that both give the
// same key schedule.
TEST(TwoFish, ShortKeyIsZeroPadded) {
  unsigned char shortKey[4] = {1, 2, 3, 4}, padded[16] = {1, 2, 3, 4};
  crypto::TwoFish a(shortKey, 4), b(padded, 16);
  auto plain = Bytes("same key");
  auto sealed = a.Encrypt(plain.data(), plain.size());
  EXPECT_EQ(b.DecryptUnsignedChar(sealed.data(), sealed.size()), plain);
}

TEST(MD5Digest, Rfc1321Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  crypto::MD5Digest md5;
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(util::BinaryToHex(md5.Digest(text.data(), text.size())), hex) << text;
    md5.Reset();
    // One byte per call crosses each internal block boundary in the 80-byte case; the null update
    // of length zero must change nothing.
    for (char c : text) md5.Update(&c, 1);
    md5.Update(nullptr, 0);
    EXPECT_EQ(util::BinaryToHex(md5.Digest()), hex) << text;
    EXPECT_EQ(util::BinaryToHex(md5.Digest()), hex) << "digest leaves the running state";
    md5.Reset();
  }
}

TEST(Hex, ConvertsBothWaysAndRefusesBadDigits) {
  EXPECT_EQ(util::BinaryToHex(Bytes("\x01\xab\xff")), "01abff");
  EXPECT_EQ(util::HexToBinary("01ABff"), Bytes("\x01\xab\xff"));
  EXPECT_TRUE(util::HexToBinary("").empty());
  // "0" fails for its odd length, while " 1" has an even length and fails because a space is not a
  // digit.
  for (const char* bad : {"0", "zz", "0g", " 1"}) EXPECT_THROW(util::HexToBinary(bad), util::ConversionException) << bad;
}

TEST(Util, IPv6LiteralsAndCurrentUser) {
  EXPECT_TRUE(util::IsIPv6String("::1"));
  EXPECT_TRUE(util::IsIPv6String("fe80::1:2"));
  for (const char* no : {"127.0.0.1", "[::1]", "localhost", ""}) EXPECT_FALSE(util::IsIPv6String(no)) << no;
  std::string domain, user;
  util::HardwareInfo::GetCurrentUser(domain, user);
  EXPECT_FALSE(user.empty());
}

// EXPECT_THROW also accepts derived types, so the second check holds for whatever member of the
// XMLException family is raised.
TEST(Util, XMLFailuresAreCaughtByTheirFamily) {
  EXPECT_THROW(util::RaiseXMLFailure(util::XMLFailure::CannotCreateDoc), util::XMLCannotCreateDocException);
  EXPECT_THROW(util::RaiseXMLFailure(util::XMLFailure::Unexpected), util::XMLException);
}

}  // namespace
