/*
 * Pins down what the request classes tell their callers: action number, bracketed name, property
 * flags and payload presence. A table holds one row per message, with a function that builds it,
 * and the flags are flattened into a string of digits so that a row compares as plain text.
 * Further tests follow the constructor and setter values to their getters and check the lists of
 * response headers a message asks for. The last test covers the response object, its default
 * status and its additional data.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "comm/messages/requests.h"

namespace {

using cve::KLMessage;

// The flag properties in their order, for table comparison.
std::string Flags(const KLMessage& m) {
  // The position of a flag in this list is its position in the string, so adding or moving one
  // shifts the digits of every table row and the column heading above the table.
  std::string out;
  for (bool f : {m.IsReturnTruncated(), m.IsEncrypted(), m.IsCompressed(), m.IsHoldingHashKeys(),
                 m.IsHoldingClientName(), m.IsHoldingComputerDomain(), m.IsHoldingUserID(), m.IsHoldingHostGUID(),
                 m.IsHoldingLateHostGUID(), m.IsHoldingComputerGUID(), m.IsHoldingNewId(), m.IsHoldingHeartbeat(),
                 m.IsModeExplicit(), m.IsHoldingCSN(), m.IsCSNAppended(), m.IsHoldingAgentPackageMoniker(),
                 m.IsHoldingCommandID(), m.IsExpectingNoResponseBody(), m.IsExpectingValidSignature()})
    out.push_back(f ? '1' : '0');
  return out;
}

// Holds a factory instead of a message, so an object is built only when its row is checked, and
// different classes fit one table through the base pointer. The rows are brace-initialized, so the
// member order matters.
struct Row {
  std::function<std::unique_ptr<KLMessage>()> make;
  int id;
  std::string name;
  std::string flags;  // in the order of Flags()
  bool payload;
};

// Runs the checks through the KLMessage interface. EXPECT lets the loop go on after a mismatch,
// and the row name in the output tells which class failed.
TEST(Requests, EveryClassHasItsActionNameAndFlags) {
  //                        trunc enc comp hash cn cdn uid hid late cguid new hbt mode csn app pkg cmd nobody sig
  const std::string base = "0111101000000100000";
  // base is the commonest pattern: encrypted, compressed, hash keys, client name, user ID and CSN.
  // As an example of a deviation, BinaryUploadMessage has "0101101100000100100": compression is
  // off, while host GUID and command ID are on. The checksum upload differs from it only by
  // keeping compression.
  const Row rows[] = {
      {[] { return std::make_unique<cve::GetOMTInfoMessage>(); }, 66, "[GetOMTInfo     ]", "0001101000000100000", false},
      {[] { return std::make_unique<cve::GetClientPackageInfo>(); }, 301, "[UpgradeCheck   ]", "0000001000000101000", false},
      {[] { return std::make_unique<cve::GetCommandMessage>("g.dax", true); }, 10, "[GetNewCommand  ]", "0111011010000100001", false},
      {[] { return std::make_unique<cve::GetConfigMessage>(); }, 4, "[GetConfigXml   ]", base, false},
      {[] { return std::make_unique<cve::GetContentFileInfoMessage>("f", "s", "t"); }, 52, "[GetContentInfo ]", "1110011100000000010", false},
      {[] { return std::make_unique<cve::GetGlobalIndexMessage>(); }, 310, "[GetGlobalIndex ]", base, false},
      {[] { return std::make_unique<cve::GetGupListMessage>(); }, 320, "[GetGupList     ]", base, false},
      {[] { return std::make_unique<cve::GetIDSFileMessage>(); }, 5, "[GetIDSFile     ]", base, false},
      {[] { return std::make_unique<cve::GetIndexMessage>(300, false); }, 12, "[GetIndexXml    ]", "0011101100011100000", false},
      {[] { return std::make_unique<cve::GetLockdownFilesMessage>("l"); }, 7, "[GetLockdownFiles]", "0111011000000100000", false},
      {[] { return std::make_unique<cve::GetProfileLSMessage>(); }, 9, "[GetProfileLS   ]", base, false},
      {[] { return std::make_unique<cve::GetProfileMessage>(); }, 3, "[GetProfile     ]", base, false},
      {[] { return std::make_unique<cve::GetKoLinkMessage>(); }, 6, "[GetKoLinkXml   ]", base, false},
      {[] { return std::make_unique<cve::LogMessage>("p"); }, 195, "[UploadLogs     ]", "0011101000000100000", true},
      {[] { return std::make_unique<cve::OpstateMessage>("p"); }, 192, "[UploadOpState  ]", base, true},
      {[] { return std::make_unique<cve::PushMessage>(); }, 128, "[SendPushRequest]", "0001100000001100000", false},
      {[] { return std::make_unique<cve::RegistrationMessage>("r"); }, 2, "[-Registration]", base, true},
      {[] { return std::make_unique<cve::SetHostIDMessage>("i", "n", "d"); }, 8, "[SetHostID      ]", "0001110101100110000", false},
      {[] { return std::make_unique<cve::ApplicationMessage>("p"); }, 196, "[UploadAppLogs  ]", base, true},
      {[] { return std::make_unique<cve::BinaryUploadMessage>("c", "p"); }, 323, "[UploadBinary   ]", "0101101100000100100", true},
      {[] { return std::make_unique<cve::ChecksumFileUploadMessage>("c", "p"); }, 322, "[UploadChecksumFile]", "0111101100000100100", true},
  };
  for (const Row& row : rows) {
    auto message = row.make();
    EXPECT_EQ(message->GetActionNum(), row.id) << row.name;
    EXPECT_EQ(message->GetActionName(), row.name);
    EXPECT_EQ(Flags(*message), row.flags) << row.name;
    EXPECT_EQ(message->IsPayloadPresent(), row.payload) << row.name;
  }
  // Names are usually padded with spaces to 15 characters, 17 with the brackets. GetLockdownFiles
  // has 16 letters and so takes 18, and "-Registration" is not padded and takes 15, so code must
  // not assume a fixed width.
  EXPECT_EQ(cve::GetOMTInfoMessage::ACTION_NAME.size(), 17u);
  EXPECT_EQ(cve::GetLockdownFilesMessage::ACTION_NAME.size(), 18u);
  EXPECT_EQ(cve::RegistrationMessage::ACTION_NAME.size(), 15u);
  // The pseudo message is checked through its constants only; its negative number keeps it apart
  // from the positive action numbers in the table.
  EXPECT_EQ(cve::GetContentItemPseudoMsg::ACTION_ID, -10000);
  EXPECT_EQ(cve::GetContentItemPseudoMsg::ACTION_NAME, "[-GetContentItem]");
}

TEST(Requests, ValuesAndHeadersOfInterest) {
  // Passing an empty payload is not the same as passing none: IsPayloadPresent tells them apart,
  // while GetPayload gives an empty text when there is none.
  KLMessage none("[X]", 1), empty("[X]", 1, "");
  EXPECT_FALSE(none.IsPayloadPresent());
  EXPECT_EQ(none.GetPayload(), "");
  EXPECT_TRUE(empty.IsPayloadPresent());
  EXPECT_TRUE(none.GetHeadersOfInterest().empty());

  cve::GetContentFileInfoMessage content("", "", "");
  EXPECT_EQ(content.GetFilename(), "");
  EXPECT_EQ(content.GetSeq(), "");
  cve::GetContentFileInfoMessage named("file.bin", "17", "4");
  EXPECT_EQ(named.GetFilename(), "file.bin");
  EXPECT_EQ(named.GetSeq(), "17");
  EXPECT_EQ(named.GetTfSeq(), "4");
  // Comparing vectors checks the order of the header names as well as their presence.
  EXPECT_EQ(named.GetHeadersOfInterest(),
            (std::vector<std::string>{"Ovr-FileLength", "Ovr-PackageFileLength", "Ovr-TFPath", "Ovr-TFFull",
                                      "Ovr-TFDeltaBaseSeqName", "Ovr-PackageType", "Ovr-DeltaMethod"}));

  // The target checksum is empty until its setter is called, because the constructor takes no
  // arguments.
  cve::GetClientPackageInfo package;
  EXPECT_EQ(package.GetAgentPackageTargetChecksum(), "");
  package.SetAgentPackageTargetChecksum("c1");
  package.SetAgentPackageTargetMoniker("m1");
  EXPECT_EQ(package.GetAgentPackageTargetChecksum(), "c1");
  EXPECT_EQ(package.GetAgentPackageTargetMoniker(), "m1");
  EXPECT_EQ(package.GetHeadersOfInterest().size(), 4u);

  // The second argument decides whether a valid signature is expected: true here, while the table
  // row passes false and has 0 as its last digit.
  cve::GetIndexMessage index(120, true);
  EXPECT_EQ(index.GetHeartbeatInterval(), 120);
  EXPECT_TRUE(index.IsExpectingValidSignature());
  EXPECT_EQ(index.GetHeadersOfInterest(), (std::vector<std::string>{"Ovr-HashKey", "Ovr-LANSensor", "Ovr-CommandGUID"}));
  // GetCommandMessage follows the same rule; its table row passes true and ends in 1.
  EXPECT_FALSE(cve::GetCommandMessage("x", false).IsExpectingValidSignature());

  cve::SetHostIDMessage host("id", "name", "dom");
  EXPECT_EQ(host.GetNewId() + host.GetNewName() + host.GetNewDomain(), "idnamedom");
  EXPECT_EQ(cve::BinaryUploadMessage("cmd", "p").GetCommandID(), "cmd");
  // A message that holds no command ID answers with an empty text.
  EXPECT_EQ(cve::ApplicationMessage("p").GetCommandID(), "");
}

TEST(KLResponse, StatusAndCopiedData) {
  cve::KLResponse plain({1, 2}, {{"Ovr-A", "1"}});
  // A response built without a status reports -1, which cannot be mistaken for an HTTP status.
  EXPECT_EQ(plain.status, -1);
  // auto makes data a separate map, so the key added to it must not appear in the response.
  auto data = plain.GetAdditionalData();
  data["Ovr-B"] = "2";
  EXPECT_EQ(plain.GetAdditionalData().size(), 1u);
  // count looks a key up without inserting it, as operator[] would.
  EXPECT_EQ(plain.GetAdditionalData().count("Ovr-Missing"), 0u);
  cve::KLResponse withStatus(200, {}, {});
  EXPECT_EQ(withStatus.status, 200);
}

}  // namespace
