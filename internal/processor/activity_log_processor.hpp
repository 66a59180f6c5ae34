#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/util/json.hpp"
#include "internal/util/error.hpp"

namespace korvane::processor {

using appcontext::Context;

// The activity-log actions of incoming letters.
namespace action {
inline constexpr std::string_view kLetterCreated = "letter.created";
inline constexpr std::string_view kAttachmentUploaded = "attachment.uploaded";
inline constexpr std::string_view kStatusChanged = "status.changed";
inline constexpr std::string_view kLetterDeleted = "letter.deleted";
inline constexpr std::string_view kDispositionCreated = "disposition.created";
inline constexpr std::string_view kDiscussionCreated = "discussion.created";
inline constexpr std::string_view kDiscussionUpdated = "discussion.updated";
}  // namespace action

// The optional columns of one log row; context_data is a JSON object ({} when nothing is listed).
struct ActivityDetails {
  std::optional<Uuid> actor_user_id = {};
  std::optional<Uuid> actor_department_id = {};
  std::optional<std::string> target_type = {};
  std::optional<Uuid> target_id = {};
  std::optional<std::string> from_status = {};
  std::optional<std::string> to_status = {};
  Json context_data = Json::object();
};

class ActivityLogProcessor {
 public:
  virtual ~ActivityLogProcessor() = default;
  // Appends one row to the letter's log on the context's connection (inside the caller's transaction).
  virtual Status Log(const Context& ctx, const Uuid& letter_id, std::string_view action_type,
                     const ActivityDetails& details) const = 0;
};

class ActivityLogProcessorImpl final : public ActivityLogProcessor {
 public:
  explicit ActivityLogProcessorImpl(std::shared_ptr<const repository::LetterIncomingActivityLogRepositoryInterface> logs)
      : logs_(std::move(logs)) {}
  Status Log(const Context& ctx, const Uuid& letter_id, std::string_view action_type,
             const ActivityDetails& details) const override;

 private:
  std::shared_ptr<const repository::LetterIncomingActivityLogRepositoryInterface> logs_;
};

}  // namespace korvane::processor
