// A channel that answers from a script: per action number a queue of
// outcomes (an answer or a failure), 200 with an empty body once the queue
// is empty; every request is recorded with its payload.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "comm/channel/commchannel.h"
#include "comm/messages/klmessage.h"

namespace enginetest {

// Stands in for the server link in the engine's tests. Send records the request, then picks its
// outcome in a fixed order: the front of the action's queue, the action's standing outcome, a
// plain 200. An outcome is a callable, so it can return an answer, throw, or run test code in the
// middle of a request. One mutex guards the script and the record, so a test may read them while
// the engine sends from another thread. Fetch answers 404 and leaves the sink alone; a subclass
// overrides it to serve downloads.
class FakeChannelT : public cve::CommChannel {
 public:
  struct Request {
    int action;
    std::string payload;
    std::string commandId;
  };
  using Outcome = std::function<cve::KLResponse()>;

  static Outcome Answer(const std::string& body, std::map<std::string, std::string> headers = {}) {
    return [body, headers] {
      return cve::KLResponse(200, std::vector<unsigned char>(body.begin(), body.end()), headers);
    };
  }
  template <typename E>
  static Outcome Fail(E exception) {
    // The exception is held by its own type E, so handlers for that type catch it, and each call
    // throws a fresh copy, which lets Always repeat it.
    return [exception]() -> cve::KLResponse { throw exception; };
  }

  void Script(int action, Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[action].push_back(std::move(outcome));
  }
  // Every later request of the action gets this outcome.
  void Always(int action, Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    always_[action] = std::move(outcome);
  }

  cve::KLResponse Send(const cve::KLMessage& message, int, const AbortCheck&) override {
    Outcome outcome;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({message.GetActionNum(), message.GetPayload(), message.GetCommandID()});
      auto& queue = script_[message.GetActionNum()];
      if (!queue.empty()) {
        outcome = queue.front();
        queue.pop_front();
      } else if (always_.count(message.GetActionNum())) {
        outcome = always_[message.GetActionNum()];
      }
    }
    // Runs after the lock is released: an outcome may block, throw or use this channel again, and
    // the mutex is not recursive.
    if (outcome) return outcome();
    return cve::KLResponse(200, {}, {});
  }
  cve::KLResponse Fetch(const std::string&, boost::shared_ptr<http::DataSink>, const std::vector<std::string>*,
                        uint64_t, const AbortCheck&, unsigned int) override {
    return cve::KLResponse(404, {}, {});
  }
  void Stop() override {}
  cve::CommConfig GetConfig() const override { return {}; }
  uint32_t GetBytesSent() const override { return 0; }
  uint32_t GetBytesReceived() const override { return 0; }
  void CalcAgentHashKeys(std::string& chk, std::string& ck, std::string& uchk, std::string& uck) const override {
    chk = ck = uchk = uck = "";
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<int> Actions() const {
    std::vector<int> out;
    // Requests takes the lock itself and returns a copy; locking here as well would deadlock.
    for (const auto& request : Requests()) out.push_back(request.action);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Forgets the record only. Queued and standing outcomes stay in force.
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, std::deque<Outcome>> script_;
  std::map<int, Outcome> always_;
  std::vector<Request> requests_;
};

}  // namespace enginetest
