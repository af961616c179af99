// The translation engine on whole documents, in the settings text: the
// Parts' edge cases as one table per behaviour, run against each build.
#include <gtest/gtest.h>

#include <string>

#include "tfman/translator/tests/grcshape.h"
#include "tfman/translator/tests/translate.h"
#include "tfman/translator/streamcollector.h"
#include "tfman/translator/xmltogrc.h"

namespace {

// The general element of the build ("AVGeneral" or "LinuxAVGeneral").
const std::string kGeneral = kSbBuild ? "LinuxAVGeneral" : "AVGeneral";

// Wraps attributes and child elements in the real-time scan element. With empty attributes only a
// blank remains before the closing bracket, which is still well-formed, so cases can pass just a
// body.
std::string EverGuard(const std::string& attributes, const std::string& body = "") {
  return Profile("<AVPolicy><LinuxAVEverGuard " + attributes + ">" + body + "</LinuxAVEverGuard></AVPolicy>");
}

struct Case {
  const char* what;
  std::string document;
  bool ok;
  std::string text;  // expected settings text after "[KEYS]"
};

// The text is compared for failed translations too, which pins down how far the output got and
// where the error line stands among the values. Only successful output goes on to the line check,
// where CheckLine is expected to return an empty string for each line.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    GrcResult r = Grc(c.document);
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.reason;
    EXPECT_EQ(r.text, c.text) << c.what;
    // A failed translation's text is discarded by every caller; what is
    // kept must read back as written.
    if (!r.ok) continue;
    size_t start = 0;
    while (start < r.text.size()) {
      size_t end = r.text.find('\n', start);
      std::string line = r.text.substr(start, end - start);
      EXPECT_EQ(grcshape::CheckLine(line), "") << c.what << ": " << line;
      start = end + 1;
    }
  }
}

// The key line that many of the EverGuard cases start with. It includes its line feed, so value
// lines can be appended directly; a test that needs a sub-key has to cut that last character off
// first.
const std::string kRts = "!KEY!=$REGROOT$\\Storages\\FileSystem\\RealTimeScan\n";

// Elements that are not recognised produce no output but still count towards the nesting depth.
// Profile plus 19 Deep elements makes 20 levels and passes; one more Deep makes 21 and fails.
TEST(Engine, NestingAndUnknownElements) {
  std::string deep20 = "<Profile>";
  for (int i = 0; i < 19; ++i) deep20 += "<Deep>";
  for (int i = 0; i < 19; ++i) deep20 += "</Deep>";
  deep20 += "</Profile>";
  std::string deep21 = "<Profile>";
  for (int i = 0; i < 20; ++i) deep21 += "<Deep>";
  for (int i = 0; i < 20; ++i) deep21 += "</Deep>";
  deep21 += "</Profile>";
  // Skipping is silent and is not a failure. Known elements below an unknown one are dropped with
  // it, a known element under the wrong parent is ignored, and names are case sensitive, so
  // "profile" yields nothing at all.
  RunCases({
      {"20 levels", deep20, true, ""},
      {"21 levels", deep21, false, "# ERROR - nested too deep.\n"},
      {"unknown subtree", Profile("<Bogus><AVPolicy><" + kGeneral + " enable=\"1\"/></AVPolicy></Bogus>"), true, ""},
      {"misplaced", Profile("<AVServerName>x</AVServerName><AVPolicy><Profile internal=\"1\"/></AVPolicy>"), true,
       ""},
      {"wrong case", "<profile><AVPolicy/></profile>", true, ""},
      {"unknown attribute", Profile("<AVPolicy enable=\"1\"/>"), true, ""},
  });
}

// In the expected lines '@' stands for apply mode ADMIN and '!' for a lock. A companion attribute
// changes the marker of the value it belongs to: the lock adds '!', and USER takes away the '@'
// that EnableEverGuard has otherwise.
TEST(Engine, LocksAndApplyModes) {
  // With a bad companion the value line still comes first, without the marker in question, and the
  // error follows it. "TRUE" thus leaves "@OnOff=D1" without '!', and "SYSTEM" leaves "OnOff=D0"
  // without '@'. The two ExcludedExtensionsList cases differ only in attribute order and must give
  // the same text, since an XML author may write attributes in any order.
  RunCases({
      {"companion lock", EverGuard("EnableEverGuard=\"1\" LockEnableEverGuard=\"1\""), true, kRts + "@!OnOff=D1\n"},
      {"companion TRUE does not lock", EverGuard("EnableEverGuard=\"1\" LockEnableEverGuard=\"TRUE\""), false,
       kRts + "@OnOff=D1\n# ERROR - invalid attribute value 'TRUE' for 'LockEnableEverGuard'\n"},
      {"companion USER", EverGuard("EnableEverGuard=\"0\" ApplyModeEnableEverGuard=\"USER\""), true,
       kRts + "OnOff=D0\n"},
      {"bad apply mode", EverGuard("EnableEverGuard=\"0\" ApplyModeEnableEverGuard=\"SYSTEM\""), false,
       kRts + "OnOff=D0\n# ERROR - invalid attribute value 'SYSTEM' for 'ApplyModeEnableEverGuard'\n"},
      // "locked" with TRUE on an element that does not classify it locks.
      {"element locked TRUE",
       Profile("<AVPolicy><LinuxAVAdminDefinedScanOptions><AVScheduledScan ScanID=\"S1\"><Description locked=\"TRUE\">"
               "nightly</Description></AVScheduledScan></LinuxAVAdminDefinedScanOptions></AVPolicy>"),
       true, "!KEY!=$REGROOT$\\LocalScans\\S1\n!Description=Snightly\n"},
      // Element lock and apply mode are both honoured, in either order.
      {"a path keeps its own mode under a locked USER list",
       EverGuard("", "<ScanOptions><ExcludedFolderList locked=\"1\" ApplyMode=\"USER\"><Path>/a</Path>"
                     "</ExcludedFolderList></ScanOptions>"),
       true, "!KEY!=$REGROOT$\\Storages\\FileSystem\\RealTimeScan\\NoScanDir\n@/a=D0\n"},
      {"ApplyMode then locked",
       EverGuard("", "<ScanOptions><ExcludedExtensionsList ApplyMode=\"USER\" locked=\"1\"><Item>a</Item>"
                     "</ExcludedExtensionsList></ScanOptions>"),
       true, kRts + "!ExcludedExtensions=Sa\n"},
      {"locked then ApplyMode",
       EverGuard("", "<ScanOptions><ExcludedExtensionsList locked=\"1\" ApplyMode=\"USER\"><Item>a</Item>"
                     "</ExcludedExtensionsList></ScanOptions>"),
       true, kRts + "!ExcludedExtensions=Sa\n"},
  });
}

// An invalid value is still written in its place, but the translation counts as failed, so callers
// must look at the result and not only at the text. Unlike the companion errors, the message here
// precedes the key line, because the value is checked before its key is opened.
TEST(Engine, TypedValues) {
  const std::string forwarding = "<AVPolicy><AVQuarantine><Forwarding ";
  const std::string end = "/></AVQuarantine></AVPolicy>";
  const std::string q = "!KEY!=$REGROOT$\\Quarantine\n";
  // A leading plus is accepted and kept, so "+12" becomes "D+12"; a minus sign, a trailing letter
  // or an eleventh digit is refused. "yes" is refused as a boolean and yet written as D1.
  // HideSystemTrayIcon is stored under a name of opposite meaning, so true becomes D0. An
  // enumeration text that does not match exactly is written as a string, with S in place of D.
  // GESC_ALL gives 4294967295, which is all 32 bits set.
  RunCases({
      {"number +12", Profile(forwarding + "Port=\"+12\"" + end), true, q + "@ForwardingPort=D+12\n"},
      {"number 12a", Profile(forwarding + "Port=\"12a\"" + end), false,
       "# ERROR - invalid attribute value '12a' for 'Port'\n" + q + "@ForwardingPort=D12a\n"},
      {"number -1", Profile(forwarding + "Port=\"-1\"" + end), false,
       "# ERROR - invalid attribute value '-1' for 'Port'\n" + q + "@ForwardingPort=D-1\n"},
      {"number of 11 digits", Profile(forwarding + "Port=\"12345678901\"" + end), false,
       "# ERROR - invalid attribute value '12345678901' for 'Port'\n" + q + "@ForwardingPort=D12345678901\n"},
      {"bool yes", EverGuard("enable=\"yes\""), false,
       "# ERROR - invalid attribute value 'yes' for 'enable'\n" + kRts + "enable=D1\n"},
      {"bool false", EverGuard("enable=\"false\""), true, kRts + "enable=D0\n"},
      {"inverted", Profile("<UserInterface HideSystemTrayIcon=\"true\"/>"), true,
       "!KEY!=$REGROOT$\\AdministratorOnly\\General\n@ShowQVIcon=D0\n"},
      {"enumeration", EverGuard("", "<EGActions><MacroVirusAction FirstAction=\"QUARANTINE_THREAT\"/></EGActions>"),
       true, kRts + "@FirstMacroAction=D1\n"},
      {"enumeration in lower case",
       EverGuard("", "<EGActions><MacroVirusAction FirstAction=\"quarantine_threat\"/></EGActions>"), false,
       "# ERROR - invalid attribute value 'quarantine_threat' for 'FirstAction'\n" + kRts +
           "@FirstMacroAction=Squarantine_threat\n"},
      {"all categories",
       Profile("<GEHPolicy><LinuxGEHGeneral><GlobalExceptionPVID Value=\"7\" ScanCategories=\"GESC_ALL\"/>"
               "</LinuxGEHGeneral></GEHPolicy>"),
       true, "!KEY!=$REGROOT$\\Exclusions\\AdminRiskExceptions\\7\nScanCategories=D4294967295\n"},
      {"ignored version", Profile("<AVPolicy><" + kGeneral + " Version=\"x\"/></AVPolicy>"), true, ""},
      {"line feed in a string", Profile("<TFPolicy Description=\"a&#10;b&#13;c\"/>"), true,
       "!KEY!=$REGHALCROOT$\\Tidefetch\nDescription=Sa\\nbc\n"},
  });
}

// Numbering starts at 0 and the count is written once the last item is done, so three items give
// the suffixes 0 to 2 and a count of 3.
TEST(Engine, NumberedValuesKeysAndCounts) {
  // For numbered keys the count belongs to the parent, so the parent's key line has to be written
  // again after the children; otherwise the count would land under TfSource1. An element that
  // yields no value does not use up a number: the second filter has no Name, and the count stays
  // at 1.
  RunCases({
      {"numbered values",
       Profile("<GEHPolicy><LinuxGEHGeneral><GlobalExceptionAuthorization Value=\"a\"/>"
               "<GlobalExceptionAuthorization Value=\"b\"/><GlobalExceptionAuthorization Value=\"c\"/>"
               "</LinuxGEHGeneral></GEHPolicy>"),
       true,
       "!KEY!=$REGROOT$\\Storages\\KorProtect\\RealTimeScan\n@Authorization0=Sa\n@Authorization1=Sb\n"
       "@Authorization2=Sc\n@AuthorizationCount=D3\n"},
      {"numbered keys",
       Profile("<TFPolicy><TFContentSourceInfo><TFCentralServer Name=\"a\" Protocol=\"HTTPS\"/>"
               "<TFCentralServer Name=\"b\"/></TFContentSourceInfo></TFPolicy>"),
       true,
       "!KEY!=$REGHALCROOT$\\Tidefetch\\TfSource0\nName=Sa\nProtocol=D1\n!KEY!=$REGHALCROOT$\\Tidefetch\\TfSource1\n"
       "Name=Sb\n!KEY!=$REGHALCROOT$\\Tidefetch\n@TfSourceCount=D2\n"},
      {"global exception filter",
       Profile("<GEHPolicy><LinuxGEHGeneral><GlobalExceptionFilter Name=\"f\"/><GlobalExceptionFilter/>"
               "</LinuxGEHGeneral></GEHPolicy>"),
       true,
       "!KEY!=$REGROOT$\\Storages\\KorProtect\\RealTimeScan\n@Filter0=B0054"
       "0100011d00433a5c57494e444f57535c73797374656d33325c63737273732e65786501000101000110000a0000000b000000170000"
       "001800000000000100000400b75677450d004d792046696c7465724e616d65\n@FilterCount=D1\n"},
  });
}

// A path is stored as the name of a value, with the Recursive flag as its number: D1 when set and
// D0 otherwise. List items are joined into a single string value instead.
TEST(Engine, PathsAndLists) {
  const std::string items = "<AVPolicy><LinuxAVCommandScanOptions><AVCommandScan ScanType=\"QUICK\"><Items>";
  const std::string itemsEnd = "</Items></AVCommandScan></LinuxAVCommandScanOptions></AVPolicy>";
  // The two lines that the QUICK scan element writes by itself, before any of its folders or
  // files. Each path case has to start with them.
  const std::string quick = "!KEY!=$REGROOT$\\LocalScans\\Default QuickScan Options\n@SelectedScanType=D1\n";
  // A path of nothing but a blank becomes the empty name, while " w" keeps its leading blank and
  // needs quotes. The path with '=' is reported by the collector and skipped, yet the translation
  // succeeds and the next path is written. An empty list writes neither a value nor a key line.
  // For the message text the XML parser turns the carriage return and line feed into one line
  // feed, which the collector writes as two characters.
  RunCases({
      {"named path", Profile(items + "<Folders><Path>/srv/www</Path><Path> </Path></Folders>" + itemsEnd), true,
       quick + "!KEY!=$REGROOT$\\LocalScans\\Default QuickScan Options\\Directories\n@/srv/www=D0\n@=D0\n"},
      {"recursive path", Profile(items + "<Files><Path Recursive=\"1\">/etc/x</Path></Files>" + itemsEnd), true,
       quick + "!KEY!=$REGROOT$\\LocalScans\\Default QuickScan Options\\Files\n@/etc/x=D1\n"},
      {"path that reads as a marker or comment",
       Profile(items + "<Files><Path>#x</Path><Path>!y</Path><Path>//z</Path><Path> w</Path></Files>" + itemsEnd),
       true,
       quick + "!KEY!=$REGROOT$\\LocalScans\\Default QuickScan Options\\Files\n@\"#x\"=D0\n@\"!y\"=D0\n"
               "@\"//z\"=D0\n@\" w\"=D0\n"},
      {"path holding '='", Profile(items + "<Files><Path>a=b</Path><Path>c</Path></Files>" + itemsEnd), true,
       quick + "!KEY!=$REGROOT$\\LocalScans\\Default QuickScan Options\\Files\n"
               "# ERROR - value name 'a=b' holds '=': value skipped\n@c=D0\n"},
      {"list", EverGuard("", "<FileTypes><SelectedExtensionsList><Item>a</Item><Item>b</Item><Item>c</Item>"
                             "</SelectedExtensionsList></FileTypes>"),
       true, kRts + "@Exts=Sa,b,c\n"},
      {"list with separator",
       EverGuard("", "<FileTypes><SelectedExtensionsList Separator=\";\"><Item>a</Item><Item>b</Item>"
                     "</SelectedExtensionsList></FileTypes>"),
       true, kRts + "@Exts=Sa;b\n"},
      {"empty list", EverGuard("", "<FileTypes><SelectedExtensionsList/></FileTypes>"), true, ""},
      {"text with line feed", Profile("<AVVirusDefOptions><PatternWarningMessage>a\r\nb</PatternWarningMessage>"
                                      "</AVVirusDefOptions>"),
       true, "!KEY!=$REGROOT$\\AdministratorOnly\\General\nPatternWarningMessage=Sa\\nb\n"},
  });
}

// Attribute text can become part of a key path, either as it stands, hashed, or replaced through a
// map. These cases show each way, and then the texts that are refused because they would alter the
// path or the line.
TEST(Engine, KeyMacrosAndMaps) {
  const std::string geh = "<GEHPolicy><LinuxGEHGeneral>";
  const std::string gehEnd = "</LinuxGEHGeneral></GEHPolicy>";
  // The hash of a single character can be checked by hand: "x" is 120, and 120 xor 1234321 is
  // 1234409. ProtectionTechnology picks the branch, ScanningEngines for GEPT_RISK and
  // TamperProtection for GEPT_TP; without it the placeholder $TechKey$ stays in the key. COH has
  // no map entry, so its own text enters the path, whereas QUICK becomes "Default QuickScan
  // Options". After a refused macro no key line is written and the element's other values, such as
  // enable, are dropped too.
  RunCases({
      {"hashed value", Profile(geh + "<GlobalExceptionDirectory Value=\"abc\" ProtectionTechnology=\"GEPT_RISK\"/>" +
                               gehEnd),
       true,
       "!KEY!=$REGROOT$\\Exclusions\\ScanningEngines\\Directory\\Admin\\1289715\nDirectoryName=Sabc\n"
       "ProtectionTechnology=D1\n"},
      {"technology map", Profile(geh + "<GlobalExceptionFileName Value=\"x\" ProtectionTechnology=\"GEPT_TP\"/>" +
                                 gehEnd),
       true,
       "!KEY!=$REGROOT$\\Exclusions\\TamperProtection\\FileName\\Admin\\1234409\nFileName=Sx\n"
       "ProtectionTechnology=D3\n"},
      {"no technology", Profile(geh + "<GlobalExceptionFileHash Value=\"ab12\" FileSize=\"3\"/>" + gehEnd), true,
       "!KEY!=$TechKey$\\FileHash\\Admin\\ab12\nFileSize=D3\n"},
      {"scan type outside the map",
       Profile("<AVPolicy><LinuxAVCommandScanOptions><AVCommandScan ScanType=\"COH\"/></LinuxAVCommandScanOptions>"
               "</AVPolicy>"),
       true, "!KEY!=$REGROOT$\\LocalScans\\COH\n@SelectedScanType=D4\n"},
      {"key macro with a line feed",
       Profile("<AVPolicy><LinuxAVAdminDefinedScanOptions><AVScheduledScan enable=\"1\" "
               "ScanID=\"&#10;!KEY!=\\Korvalis Bexguard\\AV\\X\"/></LinuxAVAdminDefinedScanOptions></AVPolicy>"),
       false, "# ERROR - invalid attribute value '\\n!KEY!=\\Korvalis Bexguard\\AV\\X' for 'ScanID'\n"},
      {"key macro with a backslash",
       Profile("<AVPolicy><LinuxAVAdminDefinedScanOptions><AVScheduledScan enable=\"1\" ScanID=\"a\\..\\b\"/>"
               "</LinuxAVAdminDefinedScanOptions></AVPolicy>"),
       false, "# ERROR - invalid attribute value 'a\\..\\b' for 'ScanID'\n"},
      {"key macro naming a root",
       Profile(geh + "<GlobalExceptionPVID Value=\"$REGHALCROOT$\" Name=\"n\"/>" + gehEnd), false,
       "# ERROR - invalid attribute value '$REGHALCROOT$' for 'Value'\n"},
      {"sub-key macro", EverGuard("", "<EGActions><ThreatActionExceptionList><ThreatActionException PVID=\"5\" "
                                      "ThreatName=\"t\"/></ThreatActionExceptionList></EGActions>"),
       true, kRts + "@PVID=D5\n!KEY!=$REGROOT$\\Storages\\FileSystem\\RealTimeScan\\Expanded\\5\n@ThreatName=St\n"},
  });
}

// The same documents give different text in the two builds, so the expectations branch on
// kSbBuild. An element that a build does not know gives empty text, not an error.
TEST(Engine, BuildDifferences) {
  GrcResult general = Grc(Profile("<AVPolicy><LinuxAVGeneral enable=\"1\"/></AVPolicy>"));
  EXPECT_EQ(general.text, kSbBuild ? "!KEY!=$REGROOT$\nenable=D1\n" : "");
  GrcResult risks = Grc(EverGuard("", "<EGActions><SecurityRisksAction FirstAction=\"DELETE_THREAT\" "
                                      "SecondAction=\"LEAVE_ALONE\"/></EGActions>"));
  EXPECT_TRUE(risks.ok);
  // The size minus one removes the line feed of kRts so that the sub-key can be appended to the
  // path. Both builds agree on the numbers, D3 and D4; only the key and the value names differ.
  EXPECT_EQ(risks.text, kSbBuild ? kRts.substr(0, kRts.size() - 1) + "\\Expanded\n@FirstAction=D3\n@SecondAction=D4\n"
                                 : kRts + "@FirstGreywareAction=D3\n@SecondGreywareAction=D4\n");
  GrcResult tf = Grc(Profile("<LinuxTFPolicy Enable=\"1\"/>"));
  EXPECT_EQ(tf.text, kSbBuild ? "" : "!KEY!=$REGHALCROOT$\\Tidefetch\nEnable=D1\n");
}

TEST(Engine, HostileInput) {
  // A password's text never reaches the output.
  GrcResult password = Grc(Profile("<AVPolicy><" + kGeneral + "><ClientPermissions "
                                   "UseScanNetDrivePassword=\"hunter2\"/></" + kGeneral + "></AVPolicy>"));
  EXPECT_FALSE(password.ok);
  EXPECT_EQ(password.text.find("hunter2"), std::string::npos) << password.text;
  // For other attributes the message quotes the refused text. Here it names the attribute alone,
  // since the message itself is part of the output.
  EXPECT_EQ(password.reason, "invalid attribute value for 'UseScanNetDrivePassword'");
  // Character data of a known element is limited; of an unknown one, not kept.
  std::string big(PolicyTranslator::XMLtoGRC::kMaxElementText, 'x');
  // The added "x" makes the text exactly one character longer than the limit. The unknown element
  // further down carries twice the limit and still passes.
  GrcResult text = Grc(Profile("<AVVirusDefOptions><PatternWarningMessage>" + big + "x</PatternWarningMessage>"
                               "</AVVirusDefOptions>"));
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.reason, "value too large");
  EXPECT_TRUE(Grc(Profile("<Unknown>" + big + big + "</Unknown>")).ok);
  // A value line the daemon could not read whole is not written.
  std::string long8k(9000, 'y');
  // With 9000 characters the line exceeds the collector's 8192. The key line before it is already
  // out and remains; the error takes the place of the value line.
  GrcResult line = Grc(Profile("<TFPolicy Description=\"" + long8k + "\"/>"));
  EXPECT_FALSE(line.ok);
  EXPECT_EQ(line.reason, "value too large");
  EXPECT_EQ(line.text, "!KEY!=$REGHALCROOT$\\Tidefetch\n# ERROR - value too large\n");
  // Blanks fill the document up to the limit, the opening tag overwrites the first 9 of them, and
  // the closing tag adds 10 bytes beyond it. The document is otherwise well-formed, so only its
  // size can make it fail, and the error is then the only line after the header.
  std::string huge(PolicyTranslator::kMaxDocumentSize, ' ');
  huge.replace(0, 9, "<Profile>");
  huge += "</Profile>";
  GrcResult document = Grc(huge);
  EXPECT_FALSE(document.ok);
  EXPECT_EQ(document.text, "# ERROR - value too large\n");
  // An empty document, an element left open and a mismatched end tag all fail in the parser. Only
  // the prefix of the reason is compared, because the rest is the XML library's own wording.
  for (const std::string& bad : {std::string(), std::string("<Profile>"), std::string("<a></b>")}) {
    GrcResult r = Grc(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.reason.starts_with("malformed XML: ")) << r.reason;
  }
}

}  // namespace

namespace {

// With unknown-element reports on (neither plug-in sets it), the engine says
// what it skipped and goes on.
TEST(Engine, ReportsWhatItSkipsWhenAsked) {
  std::ostringstream out;
  PolicyTranslator::StreamSettingsCollector collector(out);
  PolicyTranslator::CorePathUtils paths;
  // The engine is driven by hand here, without a parser. It is declared after the collector and
  // the path helper, so it is destroyed before the two objects it was given pointers to.
  std::unique_ptr<PolicyTranslator::XMLtoGRC> engine = PolicyTranslator::XMLtoGRC::Create(&collector, &paths);
  EXPECT_FALSE(engine->ReportsUnknownElements());
  engine->SetReportUnknownElements(true);
  // Attributes are passed as alternating names and values ended by a null pointer, the form the
  // SAX callback delivers. Elements without attributes pass a null pointer instead of an array.
  const char* scanAttributes[] = {"ScanType", "QUICK", nullptr};
  // False means "go on"; true would tell the parser front end to stop sending events. Each call is
  // therefore expected to return false, even where an error line is written.
  EXPECT_FALSE(engine->StartElement("Profile", nullptr));
  EXPECT_FALSE(engine->StartElement("Bogus", nullptr));
  EXPECT_FALSE(engine->EndElement());
  EXPECT_FALSE(engine->StartElement("AVPolicy", nullptr));
  // The stray text is not reported when it arrives. Its error line comes after the lines of the
  // scan element nested in AVPolicy, so it has to be held while the children are processed.
  EXPECT_FALSE(engine->Characters("stray", 5));
  EXPECT_FALSE(engine->StartElement("LinuxAVCommandScanOptions", nullptr));
  EXPECT_FALSE(engine->StartElement("AVCommandScan", scanAttributes));
  EXPECT_FALSE(engine->EndElement());
  EXPECT_FALSE(engine->EndElement());
  EXPECT_FALSE(engine->EndElement());
  EXPECT_FALSE(engine->EndElement());
  EXPECT_EQ(out.str(),
            "[KEYS]\n# ERROR - hit unknown element <Bogus> in parent <Profile>\n"
            "!KEY!=$REGROOT$\\LocalScans\\Default QuickScan Options\n@SelectedScanType=D1\n"
            "# ERROR - unexpected non-whitespace  [stray]\n");
}

}  // namespace
