#include "internal/handler/letter_outgoing_handler.hpp"

#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"
#include "internal/util/strings.hpp"

namespace korvane::handler {

namespace {

constexpr std::string_view kInvalidId = "invalid id";
constexpr std::string_view kInvalidQuery = "invalid query parameters";

// The list's query: a non-integer page or limit, or a UUID parameter that does not parse, is refused.
std::optional<contract::ListOutgoingLettersRequest> ListQuery(HttpContext& c) {
  contract::ListOutgoingLettersRequest request;
  bool ok = true;
  auto integer = [&](std::string_view name, std::int64_t fallback) {
    auto text = c.Query(name);
    if (!text || text->empty()) return fallback;
    auto value = util::ParseInt(*text);
    if (!value) ok = false;
    return value && *value > 0 ? *value : fallback;
  };
  auto id = [&](std::string_view name, std::optional<Uuid>& out) {
    auto text = c.Query(name);
    if (!text || text->empty()) return;
    out = Uuid::Parse(*text);
    if (!out) ok = false;
  };
  auto text = [&](std::string_view name, std::string& out) { out = c.Query(name).value_or(""); };
  request.page = integer("page", 1);
  request.limit = integer("limit", 10);
  text("status", request.status);
  text("q", request.query);
  id("created_by", request.created_by);
  id("department_id", request.department_id);
  id("receiver_institution_id", request.receiver_institution_id);
  id("priority_id", request.priority_id);
  text("from_date", request.from_date);
  text("to_date", request.to_date);
  text("sort_by", request.sort_by);
  text("sort_order", request.sort_order);
  if (!ok) {
    util::RespondError(c, 400, std::string(kInvalidQuery));
    return std::nullopt;
  }
  return request;
}

// The envelope with the view, or 404 "letter not found" for a missing letter (other errors: 500).
template <class Call>
router::HandlerFunc View(std::string_view name, Call call) {
  return [name = std::string(name), call](HttpContext& c) {
    auto id = util::PathUuid(c, "id", kInvalidId);
    if (!id) return;
    auto result = call(c.Context(), *id);
    if (!result) {
      if (result.error().Is(ErrorKind::kNotFound)) {
        logger::NewContextLogger(c.Context(), name).Errorf(&result.error(), "{} -> failed", name);
        return util::RespondError(c, 404, "letter not found");
      }
      return util::RespondFailure(c, name, result.error());
    }
    util::LogSuccess(c, name);
    util::RespondData(c, Json(*result));
  };
}

Result<contract::SuccessResponse> Said(Status status, std::string message) {
  if (!status) return Fail(status.error());
  return contract::SuccessResponse{.Message = std::move(message)};
}

}  // namespace

void LetterOutgoingHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.letters, groups.access);
  auto s = service_;
  using contract::ApproveLetterRequest;
  using contract::CreateOutgoingLetterRequest;
  using contract::RejectLetterRequest;
  using contract::UpdateOutgoingLetterRequest;

  r.POST("/outgoing", "LetterOutgoingHandler::CreateOutgoingLetter")
      .Body<CreateOutgoingLetterRequest>()
      .Created([s](const Context& ctx, const CreateOutgoingLetterRequest& req) {
        auto request = req;
        request.UserID = appcontext::FromRequestContext(ctx).UserID;
        return s->CreateOutgoingLetter(ctx, request);
      });
  r.GET("/outgoing", "LetterOutgoingHandler::ListOutgoingLetters").From(ListQuery).Data(
      [s](const Context& ctx, const auto& req) { return s->ListOutgoingLetters(ctx, req); });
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

  r.GET("/outgoing/:id/cta", "LetterOutgoingHandler::GetLetterApprovalInfo").Id("id", kInvalidId).Data(
      [s](const Context& ctx, const Uuid& id) { return s->GetLetterApprovalInfo(ctx, id); });
  r.GET("/outgoing/:id/approvals", "LetterOutgoingHandler::GetLetterApprovals")
      .Handle(View("LetterOutgoingHandler::GetLetterApprovals",
                   [s](const Context& ctx, const Uuid& id) { return s->GetLetterApprovals(ctx, id); }));
  r.GET("/outgoing/:id/approval-discussions", "LetterOutgoingHandler::GetApprovalDiscussions")
      .Handle(View("LetterOutgoingHandler::GetApprovalDiscussions",
                   [s](const Context& ctx, const Uuid& id) { return s->GetApprovalDiscussions(ctx, id); }));
}

}  // namespace korvane::handler
