/*
 * Builds one filter from the search request and the caller's context, then hands it with the
 * requested page and limit to the processor.
 */
#include "internal/service/letter_search_service.hpp"

#include "internal/service/letter_outgoing_service.hpp"

namespace korvane::service {

Result<contract::SearchLettersResponse> LetterSearchServiceImpl::SearchLetters(
    const Context& ctx, const contract::SearchLettersRequest& req) const {
  // No kind searches both registers; "incoming" gives incoming true and outgoing false, and text
  // other than the two names turns both off. The reader bound is filled in whatever the kind.
  entities::LetterSearchFilter filter{
      .match = req.query.match,
      .highlight = req.query.highlight,
      .by_prefix = req.query.by_prefix,
      .incoming = !req.kind || *req.kind == "incoming",
      .outgoing = !req.kind || *req.kind == "outgoing",
      .outgoing_reader = OutgoingLetterReader(appcontext::FromRequestContext(ctx)),
      .status = req.status,
      .from = req.from,
      .to = req.to,
      .priority_id = req.priority_id,
      .sender_institution_id = req.sender_institution_id,
      .department_id = req.department_id,
      .sort = req.sort,
  };
  return processor_->SearchLetters(ctx, filter, req.page, req.limit);
}

}  // namespace korvane::service
