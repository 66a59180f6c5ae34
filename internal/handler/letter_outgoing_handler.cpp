/*
 * Connects the outgoing-letter endpoints to their service: drafts, approval steps, recipients,
 * attachments, discussions and approval views. Path ids, queries and bodies are turned into typed
 * values before a lambda passes them on, and input that fails is answered with 400 without
 * reaching the service. Bodies that carry a list go through a binder that also caps the number of
 * items. The handler keeps no state between requests besides the shared service pointer.
 */
#include "internal/handler/letter_outgoing_handler.hpp"

#include "internal/handler/endpoint.hpp"
#include "internal/util/strings.hpp"

#include <fmt/format.h>

namespace korvane::handler {

namespace {

constexpr std::string_view kInvalidId = "invalid id";
constexpr std::string_view kInvalidQuery = "invalid query parameters";

// The list's query: a non-integer page or limit, a UUID parameter that does not parse, or a text the
// database cannot store (a NUL, invalid UTF-8) is refused.
std::optional<contract::ListOutgoingLettersRequest> ListQuery(HttpContext& c) {
  contract::ListOutgoingLettersRequest request;
  // Failures are gathered in this flag rather than answered on the spot, so a query with several
  // bad parameters still gets exactly one 400.
  bool ok = true;
  // A missing or empty parameter leaves the field without a value and is no error. Text that does
  // not parse also leaves it empty but clears ok, so created_by=abc is refused instead of being
  // treated as no filter.
  auto id = [&](std::string_view name, std::optional<Uuid>& out) {
    auto text = c.Query(name);
    if (!text || text->empty()) return;
    out = Uuid::Parse(*text);
    if (!out) ok = false;
  };
  // A missing parameter becomes an empty string, so for the text fields the service cannot tell
  // absent from empty.
  auto text = [&](std::string_view name, std::string& out) {
    out = c.Query(name).value_or("");
    if (!util::StorableText(out)) ok = false;
  };
  // Unlike the clamped mode of the incoming list, this one can come back empty, so it has to be
  // tested before page and limit are read.
  if (auto page = endpoint::ReadPage(c, endpoint::kPagesStrictUnbounded)) {
    request.page = page->page;
    request.limit = page->limit;
  } else {
    ok = false;
  }
  text("status", request.status);
  text("q", request.query);
  id("created_by", request.created_by);
  id("department_id", request.department_id);
  id("receiver_institution_id", request.receiver_institution_id);
  id("priority_id", request.priority_id);
  // Dates and sort fields are checked only as storable text. A value such as from_date=yesterday
  // passes here and reaches the service as written.
  text("from_date", request.from_date);
  text("to_date", request.to_date);
  text("sort_by", request.sort_by);
  text("sort_order", request.sort_order);
  if (!ok) {
    router::RespondError(c, 400, std::string(kInvalidQuery));
    return std::nullopt;
  }
  return request;
}

// A list body of at most kMaxListItems rows (they are stored in one statement).
template <class T, class F>
struct ListBodyBinder {
  // Picks the list to count inside T, which lets one binder serve attachments and recipients
  // alike.
  F size_of;
  std::optional<T> operator()(HttpContext& c) const {
    // An empty result from BindBody is passed on as it is, and no second answer is written for it.
    auto request = router::BindBody<T>(c, "invalid body");
    // The limit is inclusive: a list of exactly kMaxListItems passes and one more is refused. The
    // count is known only once the whole body has been parsed.
    if (request && size_of(*request) > contract::kMaxListItems) {
      router::RespondError(c, 400, fmt::format("too many items: at most {} per request", contract::kMaxListItems));
      return std::nullopt;
    }
    return request;
  }
  // Lists the two refusals of operator() for the route's documentation. The texts are written out
  // in both places and must be kept equal.
  void Document(router::RouteDoc& doc) const {
    endpoint::JsonBody<T>{"invalid body"}.Document(doc);
    doc.AddAnswer(400, fmt::format("too many items: at most {} per request", contract::kMaxListItems), endpoint::ErrorShape());
  }
};
// Lets a route name only T while F is deduced from the lambda, whose type has no name to write
// down.
template <class T, class F>
ListBodyBinder<T, F> ListBody(F size_of) {
  return {size_of};
}

// Turns a Status, which carries no data, into a body that the Data routes for approve and reject
// can return. An error is handed on and the message is then dropped.
Result<contract::SuccessResponse> Said(Status status, std::string message) {
  if (!status) return Fail(status.error());
  return contract::SuccessResponse{.Message = std::move(message)};
}

}  // namespace

void LetterOutgoingHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.letters, groups.access);
  // Captured by value in each lambda, so the routes share ownership of the service and do not
  // depend on this handler object staying alive.
  auto s = service_;
  using contract::ApproveLetterRequest;
  using contract::CreateOutgoingLetterRequest;
  using contract::RejectLetterRequest;
  using contract::UpdateOutgoingLetterRequest;

  r.POST("/outgoing", "LetterOutgoingHandler::CreateOutgoingLetter")
      .From(ListBody<CreateOutgoingLetterRequest>(
          [](const CreateOutgoingLetterRequest& r) { return r.attachments.size(); }))
      .Created([s](const Context& ctx, const CreateOutgoingLetterRequest& req) {
        // The bound request is const, so it is copied before the user is filled in. UserID is
        // taken from the request context, which replaces whatever the bound request held there.
        auto request = req;
        request.UserID = appcontext::FromRequestContext(ctx).UserID;
        return s->CreateOutgoingLetter(ctx, request);
      });
  // The description after the plus sign is separate from ListQuery itself, so a new parameter or
  // refusal text has to be reflected in both.
  r.GET("/outgoing", "LetterOutgoingHandler::ListOutgoingLetters")
      .From(ListQuery, endpoint::ReadsQuery<contract::ListOutgoingLettersRequest>() +
                           endpoint::Refuses(400, std::string(kInvalidQuery)))
      .Data([s](const Context& ctx, const auto& req) { return s->ListOutgoingLetters(ctx, req); });
  r.GET("/outgoing/:id", "LetterOutgoingHandler::GetOutgoingLetter").Id("id", kInvalidId).Data(
      [s](const Context& ctx, const Uuid& id) { return s->GetOutgoingLetterByID(ctx, id); });
  r.PUT("/outgoing/:id", "LetterOutgoingHandler::UpdateOutgoingLetter")
      .Id("id", kInvalidId)
      .Body<UpdateOutgoingLetterRequest>()
      .Data([s](const Context& ctx, const Uuid& id, const UpdateOutgoingLetterRequest& req) {
        return s->UpdateOutgoingLetter(ctx, id, req);
      });
  r.DELETE("/outgoing/:id", "LetterOutgoingHandler::DeleteOutgoingLetter").Id("id", kInvalidId).Message(
      "deleted", [s](const Context& ctx, const Uuid& id) { return s->DeleteOutgoingLetter(ctx, id); });

  // No letter state is looked at here for submit, approve, reject, send or archive. Whether a step
  // is allowed at that moment is decided by the service call, whose error becomes the route's
  // failure.
  r.POST("/outgoing/:id/submit", "LetterOutgoingHandler::SubmitForApproval").Id("id", kInvalidId).Message(
      "submitted for approval", [s](const Context& ctx, const Uuid& id) { return s->SubmitForApproval(ctx, id); });
  r.POST("/outgoing/:id/approve", "LetterOutgoingHandler::ApproveOutgoingLetter")
      .Id("id", kInvalidId)
      .Body<ApproveLetterRequest>()
      .Data([s](const Context& ctx, const Uuid& id, const ApproveLetterRequest& req) {
        return Said(s->ApproveOutgoingLetter(ctx, id, req), "approved");
      });
  r.POST("/outgoing/:id/reject", "LetterOutgoingHandler::RejectOutgoingLetter")
      .Id("id", kInvalidId)
      .Body<RejectLetterRequest>()
      .Data([s](const Context& ctx, const Uuid& id, const RejectLetterRequest& req) {
        return Said(s->RejectOutgoingLetter(ctx, id, req), "rejected");
      });
  r.POST("/outgoing/:id/send", "LetterOutgoingHandler::SendOutgoingLetter").Id("id", kInvalidId).Message(
      "sent", [s](const Context& ctx, const Uuid& id) { return s->SendOutgoingLetter(ctx, id); });
  r.POST("/outgoing/:id/archive", "LetterOutgoingHandler::ArchiveOutgoingLetter").Id("id", kInvalidId).Message(
      "archived", [s](const Context& ctx, const Uuid& id) { return s->ArchiveOutgoingLetter(ctx, id); });

  using contract::AddAttachmentsRequest;
  using contract::AddRecipientsRequest;
  using contract::CreateDiscussionRequest;
  using contract::UpdateDiscussionRequest;
  using contract::UpdateRecipientRequest;
  // The path id is read as well as the list, and the lambda receives them in the order in which
  // the chain names them: letter first, then body.
  r.POST("/outgoing/:id/recipients", "LetterOutgoingHandler::AddRecipients")
      .Id("id", kInvalidId)
      .From(ListBody<AddRecipientsRequest>([](const AddRecipientsRequest& r) { return r.recipients.size(); }))
      .Message("recipients added", [s](const Context& ctx, const Uuid& id, const AddRecipientsRequest& req) {
        return s->AddRecipients(ctx, id, req);
      });
  // Each id has its own refusal text, so the client learns which one was malformed. Both are plain
  // Uuid values, so the lambda's parameter order must follow the Id calls.
  r.PUT("/outgoing/:id/recipients/:recipient_id", "LetterOutgoingHandler::UpdateRecipient")
      .Id("id", "invalid letter id")
      .Id("recipient_id", "invalid recipient id")
      .Body<UpdateRecipientRequest>()
      .Message("recipient updated",
               [s](const Context& ctx, const Uuid& id, const Uuid& recipient, const UpdateRecipientRequest& req) {
                 return s->UpdateRecipient(ctx, id, recipient, req);
               });
  r.DELETE("/outgoing/:id/recipients/:recipient_id", "LetterOutgoingHandler::RemoveRecipient")
      .Id("id", "invalid letter id")
      .Id("recipient_id", "invalid recipient id")
      .Message("recipient removed", [s](const Context& ctx, const Uuid& id, const Uuid& recipient) {
        return s->RemoveRecipient(ctx, id, recipient);
      });
  r.POST("/outgoing/:id/attachments", "LetterOutgoingHandler::AddAttachments")
      .Id("id", kInvalidId)
      .From(ListBody<AddAttachmentsRequest>([](const AddAttachmentsRequest& r) { return r.attachments.size(); }))
      .Message("attachments added", [s](const Context& ctx, const Uuid& id, const AddAttachmentsRequest& req) {
        return s->AddAttachments(ctx, id, req);
      });
  // The letter id is passed along with the attachment id, which lets the service tie the
  // attachment to that letter.
  r.DELETE("/outgoing/:id/attachments/:attachment_id", "LetterOutgoingHandler::RemoveAttachment")
      .Id("id", "invalid letter id")
      .Id("attachment_id", "invalid attachment id")
      .Message("attachment removed", [s](const Context& ctx, const Uuid& id, const Uuid& attachment) {
        return s->RemoveAttachment(ctx, id, attachment);
      });

  // The cap counts the attachments of the discussion; one without attachments has a count of 0 and
  // passes.
  r.POST("/outgoing/:id/discussions", "LetterOutgoingHandler::CreateDiscussion")
      .Id("id", "invalid letter id")
      .From(ListBody<CreateDiscussionRequest>([](const CreateDiscussionRequest& r) { return r.attachments.size(); }))
      .Created([s](const Context& ctx, const Uuid& id, const CreateDiscussionRequest& req) {
        return s->CreateDiscussion(ctx, id, req);
      });
  // The path holds no letter id, so id in this lambda and in the delete below is the discussion's.
  // Any check against the letter has to start from that id.
  r.PUT("/outgoing/discussions/:discussion_id", "LetterOutgoingHandler::UpdateDiscussion")
      .Id("discussion_id", "invalid discussion id")
      .Body<UpdateDiscussionRequest>()
      .Message("discussion updated", [s](const Context& ctx, const Uuid& id, const UpdateDiscussionRequest& req) {
        return s->UpdateDiscussion(ctx, id, req);
      });
  r.DELETE("/outgoing/discussions/:discussion_id", "LetterOutgoingHandler::DeleteDiscussion")
      .Id("discussion_id", "invalid discussion id")
      .Message("discussion deleted",
               [s](const Context& ctx, const Uuid& id) { return s->DeleteDiscussion(ctx, id); });

  r.GET("/outgoing/:id/cta", "LetterOutgoingHandler::GetLetterApprovalInfo").Id("id", kInvalidId).Data(
      [s](const Context& ctx, const Uuid& id) { return s->GetLetterApprovalInfo(ctx, id); });
  // This view and the next one name kLetterNotFound as a failure of the route, while the cta route
  // above names none.
  r.GET("/outgoing/:id/approvals", "LetterOutgoingHandler::GetLetterApprovals")
      .Id("id", kInvalidId)
      .Fails(constants::kLetterNotFound)
      .Data([s](const Context& ctx, const Uuid& id) { return s->GetLetterApprovals(ctx, id); });
  r.GET("/outgoing/:id/approval-discussions", "LetterOutgoingHandler::GetApprovalDiscussions")
      .Id("id", kInvalidId)
      .Fails(constants::kLetterNotFound)
      .Data([s](const Context& ctx, const Uuid& id) { return s->GetApprovalDiscussions(ctx, id); });
}

}  // namespace korvane::handler
