#pragma once

#include <vector>

#include "internal/contract/letter_outgoing.hpp"
#include "internal/entities/letter_outgoing.hpp"

namespace korvane::transformer {

// The letter answer: the letter's own fields and whichever of its lists the read loaded, its texts moved
// into the answer.
contract::OutgoingLetterResponse TransformLetterToResponse(entities::LetterOutgoing letter);

// How much of a user the approval views show.
enum class UserDetail {
  kBrief,          // id, name, email
  kWithProfile,    // the same and the profile with its six optional members
  kFull,           // id, name, email, is_active, times, and the profile with its six optional members
  kMentioned,      // id, name, email, is_active, times, and the profile with display_name only
};
contract::UserResponse UserToApprovalView(const entities::User& user, UserDetail detail);

// An approval row of the history (with_ids false: the step's approver ids are left out, the approver is
// brief) or of the combined view (with_ids true: ids shown, the approver with profile).
contract::EnhancedOutgoingLetterApprovalResponse ApprovalToEnhanced(const entities::LetterOutgoingApproval& approval,
                                                                    bool with_ids);

contract::OutgoingLetterDiscussionResponse DiscussionToResponse(const entities::LetterOutgoingDiscussion& discussion);

}  // namespace korvane::transformer
