#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/repository/audit_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::processor {

using appcontext::Context;

struct AuditBreak {
  std::optional<Uuid> letter_id;
  std::optional<std::int64_t> seq;
  std::string reason;
};

struct AuditVerification {
  std::int64_t entries_checked = 0;
  std::int64_t chains = 0;
  std::optional<AuditBreak> first_break;
};

enum class AuditExportFormat { kCsv, kJsonl };

// An export made batch by batch: each call appends the next rows. kDone: that was the end; kFailed: the
// read failed and the export cannot be finished.
class AuditExport {
 public:
  enum class Step { kMore, kDone, kFailed };
  virtual ~AuditExport() = default;
  virtual Step Next(std::string& out) = 0;
};

class AuditProcessor {
 public:
  virtual ~AuditProcessor() = default;
  // Recomputes every chain in the filter (and the anchors over them) from what is stored.
  virtual Result<AuditVerification> Verify(const Context& ctx, const repository::AuditFilter& filter) const = 0;
  // The entries in the filter as a body made batch by batch while it is sent.
  virtual Result<std::shared_ptr<AuditExport>> Export(const Context& ctx, const repository::AuditFilter& filter,
                                                             AuditExportFormat format) const = 0;
  virtual Result<bool> WriteAnchor(const Context& ctx) const = 0;
};

class AuditProcessorImpl final : public AuditProcessor {
 public:
  explicit AuditProcessorImpl(std::shared_ptr<const repository::AuditRepositoryInterface> audit)
      : audit_(std::move(audit)) {}
  Result<AuditVerification> Verify(const Context& ctx, const repository::AuditFilter& filter) const override;
  Result<std::shared_ptr<AuditExport>> Export(const Context& ctx, const repository::AuditFilter& filter,
                                                     AuditExportFormat format) const override;
  Result<bool> WriteAnchor(const Context& ctx) const override { return audit_->WriteAnchor(ctx); }

 private:
  std::shared_ptr<const repository::AuditRepositoryInterface> audit_;
};

// One exported entry as a CSV record (RFC 4180: a field holding a comma, a quote or a line break is
// quoted, its quotes doubled; records end with CRLF) or a JSON line. The columns are those of the
// verification's export reading.
void AppendCsvRecord(std::string& out, const db::Rows& rows, int row);
void AppendJsonLine(std::string& out, const db::Rows& rows, int row);
inline constexpr std::string_view kAuditCsvHeader =
    "seq,at,letter_kind,letter_id,letter_number,actor_user_id,action,changes,prev_hash,hash\r\n";

}  // namespace korvane::processor
