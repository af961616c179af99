/*
 * Fills messages and answers with copies of what the caller passes; nothing is checked or
 * converted on the way in.
 */
#include "comm/messages/klmessage.h"

namespace cve {

KLMessage::KLMessage(const std::string& actionName, int actionNum) : actionNum_(actionNum), actionName_(actionName) {}

// A payload given here counts as present even when it is empty, so IsPayloadPresent can tell an
// empty payload from none.
KLMessage::KLMessage(const std::string& actionName, int actionNum, const std::string& payload)
    : payload_(payload), payloadPresent_(true), actionNum_(actionNum), actionName_(actionName) {}

KLMessage::~KLMessage() = default;

KLResponse::KLResponse(int statusCode, const std::vector<unsigned char>& body,
                       const std::map<std::string, std::string>& data)
    : status(statusCode), body_(body), additionalData_(data) {}

KLResponse::KLResponse(const std::vector<unsigned char>& body, const std::map<std::string, std::string>& data)
    : status(-1), body_(body), additionalData_(data) {}

KLResponse::~KLResponse() = default;

}  // namespace cve
