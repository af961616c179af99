// The update policy inside a server profile: the element "LinuxTFPolicy"
// extracted with a built-in stylesheet (the XSLT processor reads only the two
// texts it is given: no file, no network), its digest, and its hand-over to
// the policy translator, which writes it below "Korvalis Bexguard\Tidefetch".
#pragma once

#include <string>

namespace tfman {

// 0 with the extracted text (the "LinuxTFPolicy" elements of a "Profile"
// with an XML declaration); 22 for an empty profile; 1 when the profile does
// not parse, the transformation fails or memory runs out.
int extractTfPolicy(const std::string& profile, std::string* policy);

// Always 0: `hash` is the 32 lower-case hexadecimal digits of the MD5 digest
// of the text's bytes.
int computeTfPolicyHash(const std::string& policy, std::string* hash);

// Every policy counts as new (the stored "Hash" is not consulted).
bool isTfPolicyChanged();

// The extracted text made a whole profile again: "<Profile>" just before
// the first "LinuxTFPolicy" element's "<", "</Profile>" at the end. False
// when the name is missing or starts the text.
bool wrapTfPolicyAsProfile(const std::string& policy, std::string* profile);

// -1 when the text cannot be wrapped; else the translator's registry result
// (0 when the values were written, -1 when the XML did not translate).
int translateTfPolicy(const std::string& policy);

}  // namespace tfman
