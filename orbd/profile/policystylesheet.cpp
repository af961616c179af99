/*
 * Assembles, as one string, the XSLT text that cuts a profile down to the policy of one location.
 * PolicySelectionList joins the element names, and Build inserts that list wherever the stylesheet
 * has to choose policy elements. LinkTemplate writes the templates that swap a link for its
 * target, while the identity template copies what no other template matches. Both public functions
 * keep their result in a function-local static, so later calls return the same string.
 */
#include "orbd/profile/policystylesheet.h"

#include <utility>

namespace orb {

namespace {

// The joined names serve both as an XPath union and as a string to search, so an entry must be a
// plain element name. The union yields nodes in document order, whatever the order here.
const char* const kPolicyNames[] = {"SerialNumber",        "Version",           "AVPolicy",
                                    "MacAVVirusDefOptions", "GEHPolicy",         "HPPPolicy",
                                    "HPPPolicyLink",       "HPPProcessExceptions", "HPPHashExceptions",
                                    "AVVirusDefOptions",   "KorProtectPolicy",  "LinuxTFPolicy"};

// Link element and the path of what it stands for ($target is the link's
// own text).
const std::pair<const char*, const char*> kLinks[] = {
    {"LocalSecuritySettingLink", "/Profile/GlobalGroups/*/SecuritySetting[@Name=$target]"},
    {"OSProtectionSettingGroupLink", "/Profile/GlobalGroups/*/OSProtectionSettingGroup[@Name=$target]"},
    {"CommunicationSettingLink", "/Profile/GlobalGroups/*/CommunicationSetting[@Name=$target]"},
    {"ExternalCommunicationSettingLink", "/Profile/GlobalGroups/*/ExternalCommunicationSetting[@Name=$target]"},
    {"HPPPolicyLink", "/Profile/GlobalGroups/*/HPPPolicy[@Name=$target]"},
    {"KorvIPSSettingGroupLink", "/Profile/GlobalGroups/*/KorvIPSSettingGroup[@Name=$target]"},
    {"AntiVirusCheckLink", "/Profile/GlobalGroups/*/AntiVirusCheck[@Name=$target]"},
};

// $target is bound first because inside the path's predicate "." would mean the candidate element.
// The for-each makes the found element the context node for identityCopy, whose apply-templates
// also replaces links nested in it. Without a match the link simply disappears.
std::string LinkTemplate(const std::string& match, const std::string& variables, const std::string& path) {
  return "  <xsl:template match=\"" + match + "\">\n" + "    <xsl:variable name=\"target\" select=\".\"/>\n" +
         variables + "    <xsl:for-each select=\"" + path + "\">\n" +
         "      <xsl:call-template name=\"identityCopy\"/>\n" + "    </xsl:for-each>\n" + "  </xsl:template>\n";
}

std::string Build() {
  const std::string& list = PolicySelectionList();
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
      "  <xsl:output method=\"xml\" indent=\"yes\"/>\n"
      "  <xsl:param name=\"" +
      std::string(kLocationParameter) +
      "\" select=\"''\"/>\n"
      "  <xsl:variable name=\"matchList\">|" +
      list + "|</xsl:variable>\n";
  // Zone="A", Type="AVPolicy" and the text "x" select /Profile/GlobalGroups/A/AVPolicy[@Name='x'].
  text += LinkTemplate("Link",
                       "    <xsl:variable name=\"TargetZone\" select=\"@Zone\"/>\n"
                       "    <xsl:variable name=\"TargetType\" select=\"@Type\"/>\n",
                       "/Profile/GlobalGroups/*[name()=$TargetZone]/*[name()=$TargetType][@Name=$target]");
  for (const auto& [match, path] : kLinks) text += LinkTemplate(match, "", path);
  // The bars force whole-name matches: "|AVPolicy|" occurs in matchList, "|Policy|" does not.
  // Templates matching a name outrank the "@*|node()" copy by XSLT default priority (0 against
  // -0.5).
  text +=
      "  <xsl:template match=\"Profile\">\n"
      "    <Profile>\n"
      "      <xsl:apply-templates select=\"@*\"/>\n"
      "      <xsl:for-each select=\"" +
      list +
      "\">\n"
      "        <xsl:apply-templates select=\".\"/>\n"
      "      </xsl:for-each>\n"
      "      <xsl:for-each select=\"Locations/Location[@Name=$" +
      std::string(kLocationParameter) +
      "]\">\n"
      "        <xsl:apply-templates select=\"" +
      list +
      "|Link[contains($matchList, concat('|', @Type, '|'))]\"/>\n"
      "      </xsl:for-each>\n"
      "    </Profile>\n"
      "  </xsl:template>\n"
      "  <xsl:template match=\"@*|node()\" name=\"identityCopy\">\n"
      "    <xsl:copy>\n"
      "      <xsl:apply-templates select=\"@*|node()\"/>\n"
      "    </xsl:copy>\n"
      "  </xsl:template>\n"
      "</xsl:stylesheet>\n";
  return text;
}

}  // namespace

const std::string& PolicySelectionList() {
  static const std::string list = [] {
    std::string joined;
    for (const char* name : kPolicyNames) joined += (joined.empty() ? "" : "|") + std::string(name);
    return joined;
  }();
  return list;
}

const std::string& PolicyStylesheet() {
  static const std::string text = Build();
  return text;
}

}  // namespace orb
