/*
 * Cuts the update policy out of a server profile and passes it on to the registry translator.
 * extractTfPolicy runs a fixed stylesheet and yields a bare LinuxTFPolicy text, which is what the
 * digest is taken over. translateTfPolicy first puts the Profile element back around that text,
 * then calls the translator. No state is kept between calls.
 */
#include "tfman/settings/tfpolicy.h"

#include <memory>
#include <new>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "bexutil/xmlhelper.h"
#include "tfman/translator/translator.h"

namespace tfman {

namespace {

// Copies each "LinuxTFPolicy" child of "/Profile" whole; nothing else of
// the profile reaches the output.
constexpr char kTfPolicyStylesheet[] =
    "<?xml version=\"1.0\"?>\n"
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
    "<xsl:output method=\"xml\" indent=\"yes\"/>\n"
    "<xsl:template match=\"/Profile\">\n"
    "<xsl:for-each select=\"LinuxTFPolicy\"><xsl:call-template name=\"identityCopy\"/></xsl:for-each>\n"
    "</xsl:template>\n"
    "<xsl:template name=\"identityCopy\" match=\"@*|node()\">\n"
    "<xsl:copy><xsl:apply-templates select=\"@*|node()\"/></xsl:copy>\n"
    "</xsl:template>\n"
    "</xsl:stylesheet>\n";

constexpr char kTfPolicyName[] = "LinuxTFPolicy";

}  // namespace

int extractTfPolicy(const std::string& profile, std::string* policy) {
  if (!policy) return 22;
  policy->clear();
  if (profile.empty()) return 22;
  size_t size = 0;
  // The call with a null buffer only fetches the size needed; the second call fills a buffer of
  // that size.
  if (!util::XmlHelper::applyxslt(profile.c_str(), kTfPolicyStylesheet, nullptr, &size) || size == 0) return 1;
  // A failed allocation gives null instead of an exception, so it can be returned as 1 like the
  // other failures.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
  if (!buffer) return 1;
  if (!util::XmlHelper::applyxslt(profile.c_str(), kTfPolicyStylesheet, buffer.get(), &size)) return 1;
  buffer[size - 1] = '\0';
  policy->assign(buffer.get());
  return 0;
}

int computeTfPolicyHash(const std::string& policy, std::string* hash) {
  crypto::MD5Digest md5;
  // The digest covers the text exactly as passed, so a change in whitespace alone gives another
  // hash.
  const std::vector<unsigned char> digest = md5.Digest(policy.data(), policy.size());
  if (hash) *hash = util::BinaryToHex(digest);
  return 0;
}

bool isTfPolicyChanged() { return true; }

bool wrapTfPolicyAsProfile(const std::string& policy, std::string* profile) {
  const size_t at = policy.find(kTfPolicyName);
  // A match at 0 must be refused because at - 1 would wrap around.
  if (at == std::string::npos || at == 0 || !profile) return false;
  *profile = policy;
  // The element's "<" stands one character before the name. In "<LinuxTFPolicy/>" the name is at
  // 1, so the insertion is at 0 and gives "<Profile><LinuxTFPolicy/></Profile>". An XML
  // declaration ahead of the element stays first.
  profile->insert(at - 1, "<Profile>");
  profile->append("</Profile>");
  return true;
}

int translateTfPolicy(const std::string& policy) {
  std::string profile;
  if (!wrapTfPolicyAsProfile(policy, &profile)) return -1;
  return PolicyTranslator::tf::TranslatePolicyToRegistry(profile);
}

}  // namespace tfman
