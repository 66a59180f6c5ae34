/*
 * Declares what callers may do with outgoing letters: an abstract interface, one final
 * implementation, and two free helpers beside them. A call carries the request context plus ids or
 * a contract request, and the implementation holds a shared processor for the work behind it.
 * Operations that produce data answer a Result; the others answer a Status, so failures travel
 * back as return values. The methods are const and the processor is the only field, so nothing
 * about a request is kept between calls. OutgoingLetterReader stands outside the class because the
 * letter search calls it too, to fill its own filter.
 */
#pragma once

#include <memory>
#include <optional>

#include "internal/appcontext/context.hpp"
#include "internal/contract/letter_outgoing.hpp"
#include "internal/processor/letter_outgoing_processor.hpp"
#include "internal/util/error.hpp"

namespace korvane::service {

using appcontext::Context;

// Whose received letters bound the outgoing letters the caller is shown: their own user id, or nullopt
// for an administrator, who sees every letter. The list and the search both ask here.
std::optional<Uuid> OutgoingLetterReader(const appcontext::ContextInfo& info);

// Outgoing letters as their handler uses them. The acting user, their department, role name and role
// codes come from the request context. State preconditions are checked by the processor on the letter
// it has locked, so a check and the change it allows can never be split by another request.
class LetterOutgoingService {
 public:
  // Virtual, so that deleting an implementation through a pointer to this interface runs the
  // derived destructor and gives up its share of the processor.
  virtual ~LetterOutgoingService() = default;
  virtual Result<contract::OutgoingLetterResponse> CreateOutgoingLetter(
      const Context& ctx, const contract::CreateOutgoingLetterRequest& request) const = 0;
  // The letter to change is named by the id argument, and the answer is a letter response, so a
  // caller can show the result without a second call.
  virtual Result<contract::OutgoingLetterResponse> UpdateOutgoingLetter(
      const Context& ctx, const Uuid& id, const contract::UpdateOutgoingLetterRequest& request) const = 0;
  virtual Status DeleteOutgoingLetter(const Context& ctx, const Uuid& id) const = 0;

  // From here down to the attachments, the calls answer a Status alone. It says whether the step
  // succeeded or why not, and carries no letter; a caller that needs the letter after the step has
  // to ask for it through GetOutgoingLetterByID.
  virtual Status SubmitForApproval(const Context& ctx, const Uuid& letter_id) const = 0;
  virtual Status ApproveOutgoingLetter(const Context& ctx, const Uuid& letter_id,
                                       const contract::ApproveLetterRequest& request) const = 0;
  virtual Status RejectOutgoingLetter(const Context& ctx, const Uuid& letter_id,
                                      const contract::RejectLetterRequest& request) const = 0;
  virtual Status SendOutgoingLetter(const Context& ctx, const Uuid& letter_id) const = 0;
  virtual Status ArchiveOutgoingLetter(const Context& ctx, const Uuid& letter_id) const = 0;

  virtual Status AddRecipients(const Context& ctx, const Uuid& letter_id,
                               const contract::AddRecipientsRequest& request) const = 0;
  // The letter id comes first and the recipient id second, here as in RemoveRecipient. Both are
  // Uuid, so arguments given in the wrong order still compile; keep the order when adding a
  // caller. RemoveAttachment follows the same pattern, with the attachment second.
  virtual Status UpdateRecipient(const Context& ctx, const Uuid& letter_id, const Uuid& recipient_id,
                                 const contract::UpdateRecipientRequest& request) const = 0;
  virtual Status RemoveRecipient(const Context& ctx, const Uuid& letter_id, const Uuid& recipient_id) const = 0;
  virtual Status AddAttachments(const Context& ctx, const Uuid& letter_id,
                                const contract::AddAttachmentsRequest& request) const = 0;
  virtual Status RemoveAttachment(const Context& ctx, const Uuid& letter_id, const Uuid& attachment_id) const = 0;

  // Creating an entry names the letter it belongs to, whereas editing and deleting take only the
  // discussion id. An implementation that needs the letter for those two has to reach it through
  // the entry.
  virtual Result<contract::DiscussionResponse> CreateDiscussion(const Context& ctx, const Uuid& letter_id,
                                                                const contract::CreateDiscussionRequest& request) const = 0;
  // Only the entry's author may edit or delete it ("unsupported data" for anyone else).
  virtual Status UpdateDiscussion(const Context& ctx, const Uuid& discussion_id,
                                  const contract::UpdateDiscussionRequest& request) const = 0;
  // There is no user parameter for the author rule: the acting user has to be read from ctx, so
  // the context passed here must be the one of the request being served.
  virtual Status DeleteDiscussion(const Context& ctx, const Uuid& discussion_id) const = 0;

  virtual Result<contract::OutgoingLetterResponse> GetOutgoingLetterByID(const Context& ctx, const Uuid& id) const = 0;
  // Takes no reader argument; whose letters are shown follows from the caller in ctx, so a handler
  // cannot widen the list through a parameter of its own.
  virtual Result<contract::ListOutgoingLettersResponse> ListOutgoingLetters(
      const Context& ctx, const contract::ListOutgoingLettersRequest& request) const = 0;
  // This read and the two after it each take one letter id and answer their own response type, so
  // approval details and discussions can be fetched apart from the letter.
  virtual Result<contract::LetterApprovalInfoResponse> GetLetterApprovalInfo(const Context& ctx,
                                                                            const Uuid& letter_id) const = 0;
  virtual Result<contract::GetLetterApprovalsResponse> GetLetterApprovals(const Context& ctx,
                                                                         const Uuid& letter_id) const = 0;
  virtual Result<contract::OutgoingLetterApprovalDiscussionsResponse> GetApprovalDiscussions(
      const Context& ctx, const Uuid& letter_id) const = 0;
};

// Every operation is marked override, so changing a signature in the interface without changing it
// here stops the build instead of leaving a second, unrelated method behind.
class LetterOutgoingServiceImpl final : public LetterOutgoingService {
 public:
  // The pointer is taken by value and moved into the field, so a caller that hands over its own
  // pointer with std::move causes no extra reference count change. The constructor is explicit, so
  // a processor pointer never turns into a service by implicit conversion.
  explicit LetterOutgoingServiceImpl(std::shared_ptr<const processor::LetterOutgoingProcessor> processor)
      : processor_(std::move(processor)) {}

  Result<contract::OutgoingLetterResponse> CreateOutgoingLetter(
      const Context& ctx, const contract::CreateOutgoingLetterRequest& request) const override;
  Result<contract::OutgoingLetterResponse> UpdateOutgoingLetter(
      const Context& ctx, const Uuid& id, const contract::UpdateOutgoingLetterRequest& request) const override;
  Status DeleteOutgoingLetter(const Context& ctx, const Uuid& id) const override;
  Status SubmitForApproval(const Context& ctx, const Uuid& letter_id) const override;
  Status ApproveOutgoingLetter(const Context& ctx, const Uuid& letter_id,
                               const contract::ApproveLetterRequest& request) const override;
  Status RejectOutgoingLetter(const Context& ctx, const Uuid& letter_id,
                              const contract::RejectLetterRequest& request) const override;
  Status SendOutgoingLetter(const Context& ctx, const Uuid& letter_id) const override;
  Status ArchiveOutgoingLetter(const Context& ctx, const Uuid& letter_id) const override;
  Status AddRecipients(const Context& ctx, const Uuid& letter_id,
                       const contract::AddRecipientsRequest& request) const override;
  Status UpdateRecipient(const Context& ctx, const Uuid& letter_id, const Uuid& recipient_id,
                         const contract::UpdateRecipientRequest& request) const override;
  Status RemoveRecipient(const Context& ctx, const Uuid& letter_id, const Uuid& recipient_id) const override;
  Status AddAttachments(const Context& ctx, const Uuid& letter_id,
                        const contract::AddAttachmentsRequest& request) const override;
  Status RemoveAttachment(const Context& ctx, const Uuid& letter_id, const Uuid& attachment_id) const override;
  Result<contract::DiscussionResponse> CreateDiscussion(const Context& ctx, const Uuid& letter_id,
                                                        const contract::CreateDiscussionRequest& request) const override;
  Status UpdateDiscussion(const Context& ctx, const Uuid& discussion_id,
                          const contract::UpdateDiscussionRequest& request) const override;
  Status DeleteDiscussion(const Context& ctx, const Uuid& discussion_id) const override;

  Result<contract::OutgoingLetterResponse> GetOutgoingLetterByID(const Context& ctx, const Uuid& id) const override;
  Result<contract::ListOutgoingLettersResponse> ListOutgoingLetters(
      const Context& ctx, const contract::ListOutgoingLettersRequest& request) const override;
  Result<contract::LetterApprovalInfoResponse> GetLetterApprovalInfo(const Context& ctx,
                                                                    const Uuid& letter_id) const override;
  Result<contract::GetLetterApprovalsResponse> GetLetterApprovals(const Context& ctx,
                                                                 const Uuid& letter_id) const override;
  Result<contract::OutgoingLetterApprovalDiscussionsResponse> GetApprovalDiscussions(
      const Context& ctx, const Uuid& letter_id) const override;

 private:
  // Shared ownership keeps the processor alive for as long as this service exists, even if other
  // holders let go of it. Because it points to const, only the processor's const methods can be
  // called through it.
  std::shared_ptr<const processor::LetterOutgoingProcessor> processor_;
};

// A calendar date YYYY-MM-DD as midnight UTC; nullopt for any other text or an impossible date.
std::optional<Time> ParseCalendarDate(std::string_view text);

}  // namespace korvane::service
