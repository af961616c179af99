/*
 * Turns a byte stream into messages for registered services, and queued messages back into bytes.
 * The reader alternates between two states, header and payload: wanted_ counts down the bytes
 * still missing, and at zero the state changes or the message is dispatched. The writer sends the
 * front of the queue as a header and then a payload, resuming at outputOffset_ after a partial
 * write. Both directions find the service by its id in services_, whose pointers must stay valid
 * while they are registered.
 */
#include "base/service/msglayer.h"

#include <cstring>
#include <new>

namespace {

uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::unique_ptr<Message> Message::FromHeader(const uint8_t* bytes, int32_t* length, int32_t limit) {
  const int32_t available = *length;
  *length = 0;
  if (!bytes || available < kHeaderSize) return nullptr;
  const uint32_t announced = ReadBe32(bytes + 16);
  // Both limits are tested unsigned, so an announced 0xFFFFFFFF is refused here and not cast to
  // -1.
  if (announced > static_cast<uint32_t>(kMaxPayload) || announced > static_cast<uint32_t>(limit)) return nullptr;
  std::unique_ptr<Message> message(new (std::nothrow) Message);
  if (!message) return nullptr;
  message->reserved1 = ReadBe16(bytes);
  message->version = ReadBe16(bytes + 2);
  message->serviceId = static_cast<int32_t>(ReadBe32(bytes + 4));
  message->reserved2 = ReadBe32(bytes + 8);
  message->requestId = ReadBe32(bytes + 12);
  // An announced length of 0 succeeds without a buffer; payload() is then null. Otherwise the
  // buffer's contents are indeterminate until the reader has filled it.
  if (!message->AllocatePayload(static_cast<int32_t>(announced))) return nullptr;
  *length = kHeaderSize;
  return message;
}

bool Message::AllocatePayload(int32_t length) {
  if (length < 0 || length > kMaxPayload) return false;
  if (length == 0) {
    payload_.reset();
    capacity_ = 0;
    payloadLength = 0;
    return true;
  }
  // The new buffer is obtained before the old one is let go, so a failure leaves payload, length
  // and capacity as they were.
  std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
  if (!fresh) return false;
  payload_ = std::move(fresh);
  capacity_ = length;
  payloadLength = length;
  return true;
}

bool Message::SetPayload(const void* source, int32_t length) {
  if (length < 0 || length > kMaxPayload) return false;
  // With a capacity of 100, a length of 40 is copied into the same buffer and the capacity stays
  // 100. Length 0 goes through AllocatePayload, which frees the buffer.
  if (length > capacity_ || length == 0) {
    if (!AllocatePayload(length)) return false;
  } else {
    payloadLength = length;
  }
  if (length > 0) memcpy(payload_.get(), source, static_cast<size_t>(length));
  return true;
}

void Message::WriteHeader(uint8_t out[kHeaderSize]) const {
  out[0] = uint8_t(reserved1 >> 8);
  out[1] = uint8_t(reserved1);
  out[2] = uint8_t(version >> 8);
  out[3] = uint8_t(version);
  WriteBe32(out + 4, static_cast<uint32_t>(serviceId));
  WriteBe32(out + 8, reserved2);
  WriteBe32(out + 12, requestId);
  WriteBe32(out + 16, static_cast<uint32_t>(payloadLength));
}

MessageProcessor::MessageProcessor(MessageTransport* transport)
    : destination_(header_), transport_(transport) {}

MessageProcessor::~MessageProcessor() = default;

MessageService* MessageProcessor::ServiceAt(int32_t id) const {
  // Ids of incoming messages come straight from the wire: 0xFFFFFFFF arrives here as -1 and, like
  // an id past the table or an unfilled slot, gives null.
  if (id < 0 || static_cast<size_t>(id) >= services_.size()) return nullptr;
  return services_[static_cast<size_t>(id)];
}

int32_t MessageProcessor::RegisterService(MessageService* service) {
  if (!service) return -1;
  const int32_t id = service->GetServiceId();
  if (id < 0) return -1;
  // Registering id 3 in an empty table makes four entries, with 0 to 2 null.
  if (static_cast<size_t>(id) >= services_.size()) services_.resize(static_cast<size_t>(id) + 1, nullptr);
  services_[static_cast<size_t>(id)] = service;
  return id;
}

int32_t MessageProcessor::SendMessage(int32_t serviceIndex, uint32_t reserved, uint32_t requestId, int32_t length,
                                      const void* bytes) {
  MessageService* service = ServiceAt(serviceIndex);
  if (!service || length < 0 || (length > 0 && !bytes)) return -1;
  std::unique_ptr<Message> message(new (std::nothrow) Message);
  if (!message || !message->SetPayload(bytes, length)) return -1;
  message->reserved1 = 0;
  message->version = static_cast<uint16_t>(service->GetVersion());
  message->serviceId = service->GetServiceId();
  message->reserved2 = reserved;
  message->requestId = requestId;
  // Must be read before the push, which makes output pending. One wake-up per idle spell is
  // enough, since FlushOutput keeps returning true while messages remain.
  const bool wasIdle = !HasPendingOutput();
  queue_.push_back(std::move(message));
  queuedBytes_ += size_t(Message::kHeaderSize) + size_t(length);
  if (wasIdle && transport_) transport_->WakeUp();
  return 0;
}

bool MessageProcessor::OnDataReceived(const uint8_t* bytes, int32_t count) {
  if (refused_) return false;
  while (count > 0) {
    // Thirty bytes holding a header that announces 5 take three passes: 20 for the header, 5 for
    // the payload (dispatched), and 5 of the next header, leaving wanted_ at 15.
    const int32_t take = count < wanted_ ? count : wanted_;
    if (destination_ && take > 0) memcpy(destination_ + stored_, bytes, static_cast<size_t>(take));
    stored_ += take;
    wanted_ -= take;
    bytes += take;
    count -= take;
    if (wanted_ > 0) return true;
    if (readingHeader_) {
      // The previous message is freed first, so its payload and the new one are not held together.
      incoming_.reset();
      int32_t length = Message::kHeaderSize;
      incoming_ = Message::FromHeader(header_, &length, payloadLimit_);
      if (!incoming_) {
        // Without a message to hold the payload, the start of the next header is lost; input stays
        // refused until ResetReader.
        refused_ = true;
        return false;
      }
      readingHeader_ = false;
      wanted_ = incoming_->payloadLength;
      stored_ = 0;
      destination_ = incoming_->payload();
      // An empty payload falls through and is dispatched at once, without waiting for more bytes.
      if (wanted_ > 0) continue;
    }
    // Payload complete: dispatch, then expect the next header. The message
    // stays current until then; a handler may reset this processor.
    Message* message = incoming_.get();
    // The reader state is set before the handler runs; setting it afterwards would overwrite a
    // reset made by the handler.
    readingHeader_ = true;
    wanted_ = Message::kHeaderSize;
    stored_ = 0;
    destination_ = header_;
    // A message for an unregistered id is dropped, but its payload has been consumed, so the next
    // header is still found.
    if (MessageService* service = ServiceAt(message->serviceId)) service->OnMessage(*message);
  }
  return true;
}

bool MessageProcessor::FlushOutput() {
  // A null output_ means no message is under way; the front of the queue then starts with its
  // header.
  if (!output_) {
    if (queue_.empty()) return false;
    queue_.front()->WriteHeader(outHeader_);
    output_ = outHeader_;
    outputLength_ = Message::kHeaderSize;
    outputOffset_ = 0;
    sendingHeader_ = true;
  }
  int32_t error = 0;
  const int32_t count = transport_->Write(output_ + outputOffset_, outputLength_ - outputOffset_, &error);
  if (count > 0) {
    outputOffset_ += count;
    if (outputOffset_ < outputLength_) return true;
    Message& head = *queue_.front();
    if (sendingHeader_) {
      sendingHeader_ = false;
      if (head.payloadLength != 0) {
        output_ = head.payload();
        outputLength_ = head.payloadLength;
        outputOffset_ = 0;
        return true;
      }
    }
    // The message leaves the queue and the writer state is cleared before the notification, so a
    // handler that calls SendMessage sees a consistent queue, and its new message counts in the
    // return value.
    std::unique_ptr<Message> done = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= size_t(Message::kHeaderSize) + size_t(done->payloadLength);
    output_ = nullptr;
    outputLength_ = 0;
    outputOffset_ = 0;
    NotifyMessageSent(*done);
    return !queue_.empty();
  }
  if (count == 0) return true;
  NotifyConnectionClosed(error);
  // After any other error the offset and queue are unchanged, so the next call retries the same
  // bytes.
  return error != MessageTransport::kConnectionLost;
}

// incoming_ is left alone, so a handler that calls this can go on using the message it was given.
void MessageProcessor::ResetReader() {
  readingHeader_ = true;
  refused_ = false;
  wanted_ = Message::kHeaderSize;
  stored_ = 0;
  destination_ = header_;
}

void MessageProcessor::Reset() {
  ResetReader();
  // With output_ null, the next FlushOutput rewrites the header of the front message, even if part
  // of it had been sent. queuedBytes_ stays right because it drops only when a message is
  // complete.
  output_ = nullptr;
  outputLength_ = 0;
  outputOffset_ = 0;
  sendingHeader_ = false;
}

void MessageProcessor::NotifyMessageSent(const Message& message) {
  if (MessageService* service = ServiceAt(message.serviceId)) service->OnMessageSent(message);
}

void MessageProcessor::NotifySendError(const Message& message, int32_t error) {
  if (MessageService* service = ServiceAt(message.serviceId)) service->OnSendError(message, error);
}

void MessageProcessor::NotifyConnectionClosed(int32_t error) {
  if (error != MessageTransport::kConnectionLost) return;
  // Indexing, with the size read anew each time, keeps the loop valid if a handler registers a
  // service and the table grows.
  for (size_t i = 0; i < services_.size(); ++i)
    if (services_[i]) services_[i]->OnDisconnect();
}
