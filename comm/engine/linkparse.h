// The pure rules of the heartbeat's documents and headers: the profile's
// content dependencies, the command GUIDs of an index answer, a command
// data file and its checksum, the server hash-key header and the order in
// which a pass tries the servers.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "comm/xml/kolinkinfo.h"

namespace cve {

// Items of a DependsOn text: each "Tidefetch<" ITEM ">", items separated by
// one character; text before a marker and stray ">" are skipped.
std::list<std::string> SplitDependsOn(const std::string& text);

// An "Ovr-CommandGUID" value cut into pieces of 32 characters (the last
// one shorter); nothing for an empty value.
std::vector<std::string> SplitCommandGuids(const std::string& value);

// A command data file: the digest text, CR LF, the command document.
// False when the body has no CR LF.
bool SplitCommandData(const std::string& body, std::string& checksum, std::string& document);

// The lower-case hexadecimal MD5 of the bytes.
std::string Md5Hex(const void* data, size_t length);
std::vector<unsigned char> Md5Of(const void* data, size_t length);

// The server hash-key flag after an "Ovr-HashKey" value: true for the user
// keys, false for the computer keys, else unchanged.
bool HashKeyFlagAfter(const std::string& value, const std::string& chk, const std::string& ck, const std::string& uchk,
                      const std::string& uck, bool current);

// "Ovr-LANSensor": on exactly for 1; util::ConversionException for a value
// that is not a decimal integer.
bool LanSensorOn(const std::string& value);

// The pass's working copy of the server list: the server whose address
// text is lastServer (the first found, blocks in order) moves to the front
// of its own block; blocks keep their order.
std::vector<kolinkInfo::ServerPriorityBlock> OrderServers(const std::vector<kolinkInfo::ServerPriorityBlock>& blocks,
                                                          const std::string& lastServer);

// The digest of an index Checksum text; empty for an empty or malformed text
// (never equal to a real digest).
std::vector<unsigned char> IndexDigest(const std::string& hex);

// A documented channel time-out as the real one (scaled in tests, at least
// 1 s); 0 (the channel's default) stays 0.
int ChannelSeconds(int documented);

}  // namespace cve
