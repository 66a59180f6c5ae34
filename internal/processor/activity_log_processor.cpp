/*
 * Copies one letter event and its optional details into a log row and hands it to the repository,
 * whose status becomes the result.
 */
#include "internal/processor/activity_log_processor.hpp"

namespace korvane::processor {

Status ActivityLogProcessorImpl::Log(const Context& ctx, const Uuid& letter_id, std::string_view action_type,
                                     const ActivityDetails& details) const {
  entities::LetterIncomingActivityLog entry;
  entry.letter_id = letter_id;
  entry.action_type = std::string(action_type);
  entry.actor_user_id = details.actor_user_id;
  entry.actor_department_id = details.actor_department_id;
  entry.target_type = details.target_type;
  entry.target_id = details.target_id;
  entry.from_status = details.from_status;
  entry.to_status = details.to_status;
  // A list, null or other non-object is replaced by {} rather than refused. If the conversion
  // fails, the function returns before Create.
  Json object = details.context_data.is_object() ? details.context_data : Json::object();
  auto context = db::JSONB::FromJson(std::move(object));
  if (!context) return Fail(context.error());
  entry.context = std::move(*context);
  return logs_->Create(ctx, entry);
}

}  // namespace korvane::processor
