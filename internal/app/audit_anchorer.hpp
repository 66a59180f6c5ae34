#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/processor/audit_processor.hpp"

namespace korvane::app {

// Writes the audit trail's anchor every interval and once more when stopped. Every server process runs
// one; the anchor's own lock lets one of them write at a time, so their turns need no coordination.
class AuditAnchorer {
 public:
  AuditAnchorer(std::shared_ptr<const processor::AuditProcessor> audit, std::chrono::seconds interval);
  ~AuditAnchorer();
  // Ends the waiting, writes the last anchor and joins.
  void Stop();

 private:
  void Run();
  void WriteOne(std::chrono::seconds bound);

  std::shared_ptr<const processor::AuditProcessor> audit_;
  std::chrono::seconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvane::app
