/*
 * Defines the action number and name of the request classes and their constructors. A constructor
 * hands its class's own pair to KLMessage, with a payload where the request uploads text, and
 * keeps the remaining arguments in fields that the overridden getters return. The header lists are
 * built anew on each call.
 */
#include "comm/messages/requests.h"

namespace cve {

// Defines the two statics that KOR_REQUEST_STATICS declares. The last semicolon is left to the
// place of use. The header shows no value for ACTION_ID, so other files cannot use it as a case
// label. ACTION_NAME is constructed at program start, so no static initialiser in another file
// should build a message.
#define KOR_ACTION(Class, id, name)     \
  const int Class::ACTION_ID = id;      \
  const std::string Class::ACTION_NAME = name

// The blanks are part of the name, so a comparison must include them. They fill most names to 15
// characters between the brackets, but -Registration has 13, GetLockdownFiles 16 and
// UploadChecksumFile 18; code must not count on a fixed width.
KOR_ACTION(GetOMTInfoMessage, 66, "[GetOMTInfo     ]");
KOR_ACTION(GetClientPackageInfo, 301, "[UpgradeCheck   ]");
KOR_ACTION(GetCommandMessage, 10, "[GetNewCommand  ]");
KOR_ACTION(GetConfigMessage, 4, "[GetConfigXml   ]");
KOR_ACTION(GetContentFileInfoMessage, 52, "[GetContentInfo ]");
// The only negative number in the list, so it cannot collide with the action of a real request.
KOR_ACTION(GetContentItemPseudoMsg, -10000, "[-GetContentItem]");
KOR_ACTION(GetGlobalIndexMessage, 310, "[GetGlobalIndex ]");
KOR_ACTION(GetGupListMessage, 320, "[GetGupList     ]");
KOR_ACTION(GetIDSFileMessage, 5, "[GetIDSFile     ]");
KOR_ACTION(GetIndexMessage, 12, "[GetIndexXml    ]");
KOR_ACTION(GetLockdownFilesMessage, 7, "[GetLockdownFiles]");
KOR_ACTION(GetProfileLSMessage, 9, "[GetProfileLS   ]");
KOR_ACTION(GetProfileMessage, 3, "[GetProfile     ]");
KOR_ACTION(GetKoLinkMessage, 6, "[GetKoLinkXml   ]");
KOR_ACTION(LogMessage, 195, "[UploadLogs     ]");
KOR_ACTION(OpstateMessage, 192, "[UploadOpState  ]");
KOR_ACTION(PushMessage, 128, "[SendPushRequest]");
KOR_ACTION(RegistrationMessage, 2, "[-Registration]");
KOR_ACTION(SetHostIDMessage, 8, "[SetHostID      ]");
KOR_ACTION(ApplicationMessage, 196, "[UploadAppLogs  ]");
KOR_ACTION(BinaryUploadMessage, 323, "[UploadBinary   ]");
KOR_ACTION(ChecksumFileUploadMessage, 322, "[UploadChecksumFile]");
#undef KOR_ACTION

GetOMTInfoMessage::GetOMTInfoMessage() : KLMessage(ACTION_NAME, ACTION_ID) {}

GetClientPackageInfo::GetClientPackageInfo() : KLMessage(ACTION_NAME, ACTION_ID) {}
std::vector<std::string> GetClientPackageInfo::GetHeadersOfInterest() const {
  return {"Ovr-PackageFileName", "Ovr-Signatue", "Ovr-FileLength", "Ovr-PackageFull"};
}

GetCommandMessage::GetCommandMessage(const std::string& fileName, bool expectValidSignature)
    : KLMessage(ACTION_NAME, ACTION_ID), fileName_(fileName), expectValidSignature_(expectValidSignature) {}

// Three arguments of one type: a swapped pair still compiles, so keep the order file name, seq,
// tfSeq. They are stored as given, without URL encoding.
GetContentFileInfoMessage::GetContentFileInfoMessage(const std::string& fileName, const std::string& seq,
                                                     const std::string& tfSeq)
    : KLMessage(ACTION_NAME, ACTION_ID), fileName_(fileName), seq_(seq), tfSeq_(tfSeq) {}
// The class reports that it expects no response body, so its answer has to come through headers
// such as these.
std::vector<std::string> GetContentFileInfoMessage::GetHeadersOfInterest() const {
  return {"Ovr-FileLength", "Ovr-PackageFileLength", "Ovr-TFPath",     "Ovr-TFFull",
          "Ovr-TFDeltaBaseSeqName", "Ovr-PackageType", "Ovr-DeltaMethod"};
}

GetConfigMessage::GetConfigMessage() : KLMessage(ACTION_NAME, ACTION_ID) {}
GetGlobalIndexMessage::GetGlobalIndexMessage() : KLMessage(ACTION_NAME, ACTION_ID) {}
GetGupListMessage::GetGupListMessage() : KLMessage(ACTION_NAME, ACTION_ID) {}
GetIDSFileMessage::GetIDSFileMessage() : KLMessage(ACTION_NAME, ACTION_ID) {}
GetProfileLSMessage::GetProfileLSMessage() : KLMessage(ACTION_NAME, ACTION_ID) {}
GetProfileMessage::GetProfileMessage() : KLMessage(ACTION_NAME, ACTION_ID) {}
GetKoLinkMessage::GetKoLinkMessage() : KLMessage(ACTION_NAME, ACTION_ID) {}

// The interval is stored as given; zero or a negative number is not refused here.
GetIndexMessage::GetIndexMessage(int heartbeatInterval, bool expectValidSignature)
    : KLMessage(ACTION_NAME, ACTION_ID),
      heartbeatInterval_(heartbeatInterval),
      expectValidSignature_(expectValidSignature) {}
std::vector<std::string> GetIndexMessage::GetHeadersOfInterest() const {
  return {"Ovr-HashKey", "Ovr-LANSensor", "Ovr-CommandGUID"};
}

GetLockdownFilesMessage::GetLockdownFilesMessage(const std::string& fileName)
    : KLMessage(ACTION_NAME, ACTION_ID), fileName_(fileName) {}

LogMessage::LogMessage(const std::string& payload) : KLMessage(ACTION_NAME, ACTION_ID, payload) {}
OpstateMessage::OpstateMessage(const std::string& payload) : KLMessage(ACTION_NAME, ACTION_ID, payload) {}
// Uses the constructor without payload, so IsPayloadPresent stays false although the action name
// speaks of sending.
PushMessage::PushMessage() : KLMessage(ACTION_NAME, ACTION_ID) {}
RegistrationMessage::RegistrationMessage(const std::string& payload) : KLMessage(ACTION_NAME, ACTION_ID, payload) {}

SetHostIDMessage::SetHostIDMessage(const std::string& newId, const std::string& newName,
                                   const std::string& newDomain)
    : KLMessage(ACTION_NAME, ACTION_ID), newId_(newId), newName_(newName), newDomain_(newDomain) {}

ApplicationMessage::ApplicationMessage(const std::string& payload) : KLMessage(ACTION_NAME, ACTION_ID, payload) {}
// The command ID comes first and the payload second; both are strings, so the compiler does not
// notice an exchange.
BinaryUploadMessage::BinaryUploadMessage(const std::string& commandId, const std::string& payload)
    : KLMessage(ACTION_NAME, ACTION_ID, payload), commandId_(commandId) {}
ChecksumFileUploadMessage::ChecksumFileUploadMessage(const std::string& commandId, const std::string& payload)
    : KLMessage(ACTION_NAME, ACTION_ID, payload), commandId_(commandId) {}

}  // namespace cve
