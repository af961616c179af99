// The update policy's extraction from a profile, its digest and the
// wrapping that makes it a profile again for the translator.
#include <gtest/gtest.h>

#include "tfman/settings/tfpolicy.h"

namespace {

// One profile with the wanted element between two others, so the test can tell copying
// LinuxTFPolicy from copying the whole text.
const char kProfileT[] =
    "<Profile><AVPolicy><LinuxAVEverGuard EnableEverGuard=\"1\"/></AVPolicy>"
    "<LinuxTFPolicy Enable=\"1\"><TFContentSourceInfo TidefetchServerType=\"INTERNAL\">"
    "<TFCentralServer Name=\"a\" URL=\"http://127.0.0.1/\"/></TFContentSourceInfo></LinuxTFPolicy>"
    "<UserInterface/></Profile>";

TEST(TfPolicy, ExtractKeepsOnlyTheUpdatePolicy) {
  std::string policy;
  ASSERT_EQ(tfman::extractTfPolicy(kProfileT, &policy), 0);
  // rfind with position 0 can match only at the start, so this is a prefix test: the extracted
  // text must open with the XML declaration.
  EXPECT_EQ(policy.rfind("<?xml", 0), 0u) << policy;
  EXPECT_NE(policy.find("<LinuxTFPolicy Enable=\"1\">"), std::string::npos) << policy;
  EXPECT_NE(policy.find("<TFCentralServer Name=\"a\" URL=\"http://127.0.0.1/\"/>"), std::string::npos);
  EXPECT_EQ(policy.find("AVPolicy"), std::string::npos);
  EXPECT_EQ(policy.find("UserInterface"), std::string::npos);

  std::string wrapped;
  ASSERT_TRUE(tfman::wrapTfPolicyAsProfile(policy, &wrapped));
  const size_t open = wrapped.find("<Profile><LinuxTFPolicy");
  EXPECT_NE(open, std::string::npos) << wrapped;
  EXPECT_EQ(wrapped.rfind("<?xml", 0), 0u);
  // "</Profile>" is 10 characters long, so the comparison covers the very end of the text and even
  // a trailing newline would fail it.
  EXPECT_EQ(wrapped.substr(wrapped.size() - 10), "</Profile>");
}

TEST(TfPolicy, ProfilesWithoutAnUpdatePolicyAndBadInput) {
  // The old content proves that the output is cleared before the empty profile is refused with 22.
  std::string policy = "stale";
  EXPECT_EQ(tfman::extractTfPolicy("", &policy), 22);
  EXPECT_EQ(policy, "");
  EXPECT_EQ(tfman::extractTfPolicy("<Profile><AVPolicy/>", &policy), 1);
  // No file is read: a DOCTYPE with an outside entity is refused whole.
  EXPECT_EQ(tfman::extractTfPolicy("<!DOCTYPE Profile [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                                   "<Profile><LinuxTFPolicy Name=\"&x;\"/></Profile>",
                                   &policy),
            1);

  // A missing update policy is no extraction error: the stylesheet matches Profile and copies
  // nothing. It is the wrapping inside translateTfPolicy that then finds no element name and gives
  // -1.
  ASSERT_EQ(tfman::extractTfPolicy("<Profile><AVPolicy/></Profile>", &policy), 0);
  EXPECT_EQ(policy.find("LinuxTFPolicy"), std::string::npos);
  EXPECT_EQ(tfman::translateTfPolicy(policy), -1);
  std::string wrapped;
  // With the name at offset 0 there is no room for the "<" that must precede it, so the wrapping
  // refuses the text.
  EXPECT_FALSE(tfman::wrapTfPolicyAsProfile("LinuxTFPolicy Enable=\"1\"/>", &wrapped));
  EXPECT_EQ(tfman::translateTfPolicy("LinuxTFPolicy/>"), -1);
  EXPECT_TRUE(tfman::isTfPolicyChanged());
}

TEST(TfPolicy, DigestIsLowerCaseHexMd5) {
  std::string hash;
  // The expected digests are the well-known MD5 results for "abc" and for no bytes at all.
  EXPECT_EQ(tfman::computeTfPolicyHash("abc", &hash), 0);
  EXPECT_EQ(hash, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(tfman::computeTfPolicyHash("", &hash), 0);
  EXPECT_EQ(hash, "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
