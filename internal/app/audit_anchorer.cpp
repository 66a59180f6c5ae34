#include "internal/app/audit_anchorer.hpp"

#include "internal/logger/logger.hpp"

namespace korvane::app {

AuditAnchorer::AuditAnchorer(std::shared_ptr<const processor::AuditProcessor> audit, std::chrono::seconds interval)
    : audit_(std::move(audit)), interval_(interval), thread_([this] { Run(); }) {}

AuditAnchorer::~AuditAnchorer() { Stop(); }

void AuditAnchorer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AuditAnchorer::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) break;
    lock.unlock();
    WriteOne(std::chrono::minutes(1));
    lock.lock();
  }
  lock.unlock();
  // The last one is short: a database that is gone must not hold the process's exit for long.
  WriteOne(std::chrono::seconds(5));
}

void AuditAnchorer::WriteOne(std::chrono::seconds bound) {
  // A failed anchor is only logged: the next turn takes every head not yet anchored.
  auto written = audit_->WriteAnchor(appcontext::Context{}.WithDeadline(appcontext::Clock::now() + bound));
  if (!written) logger::StdLogf("audit anchor not written: {}", written.error().message());
}

}  // namespace korvane::app
