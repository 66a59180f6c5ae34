#pragma once

#include <vector>

#include "internal/contract/letter_incoming.hpp"
#include "internal/entities/letter_incoming.hpp"

namespace korvane::transformer {

// The letter with whatever relations it carries (priority, sender institution, attachments), its texts
// moved into the answer.
contract::IncomingLetterResponse IncomingLetterToResponse(entities::LetterIncoming letter);
contract::DispositionResponse DispositionToResponse(const entities::LetterIncomingDisposition& disposition);
contract::EnhancedDispositionResponse EnhancedDispositionToResponse(const entities::LetterIncomingDisposition& d);
// The stored record only: no author, no mentioned users.
contract::LetterDiscussionResponse DiscussionToResponse(const entities::LetterDiscussion& discussion);
// A user as the discussion view shows it: the profile with its identity and contact fields only.
contract::UserResponse DiscussionUserToResponse(const entities::User& user);

}  // namespace korvane::transformer
