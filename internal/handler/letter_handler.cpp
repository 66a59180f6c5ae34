/*
 * Connects the incoming-letter, disposition and discussion endpoints to the letter service. Each
 * route chain states where its input comes from (path ids, query or body), and the typed values go
 * to a lambda that makes one service call and returns its result. The list route has its own query
 * reader, which writes the 400 itself and returns an empty optional, so the service is not called
 * for a refused query.
 */
#include "internal/handler/letter_handler.hpp"

#include "internal/handler/endpoint.hpp"

namespace korvane::handler {

namespace {

constexpr std::string_view kInvalidBody = "invalid request body";
constexpr std::string_view kInvalidQuery = "invalid query";

// {"message": "Letter deleted successfully"}, inside the envelope.
struct DeletedAnswer {};
[[maybe_unused]] void to_json(Json& j, const DeletedAnswer&) { j = Json{{"message", "Letter deleted successfully"}}; }
// The schema pins the message as a constant, so this text and the one in to_json must change
// together.
[[maybe_unused]] Json Describe(schema::Of<DeletedAnswer>) {
  return Json{{"type", "object"},
              {"properties", {{"message", {{"const", "Letter deleted successfully"}}}}},
              {"required", {"message"}}};
}

}  // namespace

std::optional<contract::ListIncomingLettersRequest> ListIncomingLettersQuery(HttpContext& c) {
  contract::ListIncomingLettersRequest req;
  // Dereferenced without a test because clamped reading turns bad numbers into usable ones instead
  // of refusing. A strict mode, as the outgoing list uses, would need a check here.
  auto page = endpoint::ReadPage(c, endpoint::kPagesClamped);
  req.page = page->page;
  req.limit = page->limit;
  if (auto status = c.Query("status"); status && !status->empty()) req.status = std::move(*status);
  if (auto q = c.Query("q"); q && !q->empty()) req.query = std::move(*q);
  // Absent values skip the check. Either text failing gives the same answer, which does not say
  // which one was bad.
  if ((req.status && !util::StorableText(*req.status)) || (req.query && !util::StorableText(*req.query))) {
    router::RespondError(c, 400, std::string(kInvalidQuery));
    return std::nullopt;
  }
  return req;
}

void LetterHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.letters, groups.access);
  // The lambdas capture this shared pointer rather than the handler, so the service stays alive as
  // long as the routes hold them.
  auto s = service_;
  using namespace contract;

  r.POST("/incoming", "LetterHandler::CreateIncomingLetter")
      .Body<CreateIncomingLetterRequest>(kInvalidBody)
      .Created([s](const Context& ctx, const auto& req) { return s->CreateIncomingLetter(ctx, req); });
  r.GET("/incoming/:id", "LetterHandler::GetIncomingLetter").Id().Data([s](const Context& ctx, const Uuid& id) {
    return s->GetIncomingLetterByID(ctx, id);
  });
  // The second argument only describes the reader's input and its 400, so a change to
  // ListIncomingLettersQuery must be repeated there.
  r.GET("/incoming", "LetterHandler::ListIncomingLetters")
      .From(ListIncomingLettersQuery, endpoint::ReadsQuery<ListIncomingLettersRequest>() +
                                          endpoint::Refuses(400, std::string(kInvalidQuery)))
      .Data([s](const Context& ctx, const ListIncomingLettersRequest& req) { return s->ListIncomingLetters(ctx, req); });
  r.PUT("/incoming/:id", "LetterHandler::UpdateIncomingLetter")
      .Id()
      .Body<UpdateIncomingLetterRequest>(kInvalidBody)
      .Data([s](const Context& ctx, const Uuid& id, const auto& req) { return s->UpdateIncomingLetter(ctx, id, req); });
  r.DELETE("/incoming/:id", "LetterHandler::DeleteIncomingLetter")
      .Id()
      .Data([s](const Context& ctx, const Uuid& id) -> Result<DeletedAnswer> {
        // A successful delete carries no letter back, so the fixed message is returned instead; an
        // error passes through unchanged.
        if (auto deleted = s->SoftDeleteIncomingLetter(ctx, id); !deleted) return std::unexpected(deleted.error());
        return DeletedAnswer{};
      });

  // The letter is the body's letter_id; the path's is not read. The issuing department is always the
  // caller's (from the request context), whatever the body says.
  r.POST("/dispositions/:letter_id", "LetterHandler::CreateDispositions")
      .Body<CreateLetterDispositionRequest>(kInvalidBody)
      .Created([s](const Context& ctx, CreateLetterDispositionRequest req) {
        // Writing to req is why the lambda takes it by value. It must happen before the call, or
        // the department sent by the client would reach the service.
        req.from_department = appcontext::FromRequestContext(ctx).DepartmentID;
        return s->CreateDispositions(ctx, req);
      });
  r.GET("/dispositions/:letter_id", "LetterHandler::GetEnhancedDispositionsByLetter")
      .Id("letter_id")
      .Data([s](const Context& ctx, const Uuid& letter_id) { return s->GetEnhancedDispositionsByLetter(ctx, letter_id); });

  r.POST("/discussions/:letter_id", "LetterHandler::CreateDiscussion")
      .Id("letter_id")
      .Body<CreateLetterDiscussionRequest>(kInvalidBody)
      .Created([s](const Context& ctx, const Uuid& letter_id, const auto& req) {
        return s->CreateDiscussion(ctx, letter_id, req);
      });
  // Both ids have the same type and arrive in the order of the Id calls, so swapping them would
  // still compile.
  r.PUT("/discussions/:letter_id/:discussion_id", "LetterHandler::UpdateDiscussion")
      .Id("letter_id")
      .Id("discussion_id")
      .Body<UpdateLetterDiscussionRequest>(kInvalidBody)
      .Data([s](const Context& ctx, const Uuid& letter_id, const Uuid& discussion_id, const auto& req) {
        return s->UpdateDiscussion(ctx, letter_id, discussion_id, req);
      });
}

}  // namespace korvane::handler
