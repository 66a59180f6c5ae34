/*
 * Implements the user service mainly by forwarding to the user processor and returning its result
 * unchanged. Two calls do work of their own: the user list turns a page of rows into pagination
 * figures and written text, and the titles are read from their repository and converted one by
 * one.
 */
#include "internal/service/user_service.hpp"

#include "internal/transformer/user_list_writer.hpp"
#include "internal/transformer/user_transformer.hpp"

namespace korvane::service {

// The text is touched only after the page has been read, so a failed query returns with data
// unchanged.
Status UserServiceImpl::ListUsers(const Context& ctx, const contract::ListUsersRequest& request,
                                  util::JsonText& data) {
  auto page = users_->ListUserRows(ctx, request);
  if (!page) return Fail(page.error());
  contract::PaginationResponse pagination;
  pagination.TotalCount = page->total;
  pagination.Page = request.page < 1 ? 1 : request.page;
  // A limit below 1 is taken as 10, which also keeps the division below from having a zero
  // divisor.
  pagination.Limit = request.limit < 1 ? 10 : request.limit;
  // Rounds up: 21 rows at 10 a page give (21 + 9) / 10 = 3. No rows give 9 / 10 = 0, which the
  // next line raises to 1.
  std::int64_t pages = (page->total + pagination.Limit - 1) / pagination.Limit;
  pagination.TotalPages = pages < 1 ? 1 : pages;
  if (auto written = transformer::WriteUserList(data, *page, pagination); !written)
    return Fail(Wrap("failed to get users: ", written.error()));
  return Ok();
}

Result<contract::UserProfileResponse> UserServiceImpl::GetProfile(const Context& ctx, const Uuid& id) {
  return users_->GetUserProfile(ctx, id);
}

Result<contract::UserProfileResponse> UserServiceImpl::UpdateProfile(const Context& ctx, const Uuid& id,
                                                                     const contract::UpdateUserProfileRequest& request) {
  return users_->UpdateUserProfile(ctx, id, request);
}

Status UserServiceImpl::ChangePassword(const Context& ctx, const Uuid& id,
                                       const contract::ChangePasswordRequest& request) {
  return users_->ChangePassword(ctx, id, request);
}

Result<contract::ListTitlesResponse> UserServiceImpl::ListTitles(const Context& ctx) {
  auto titles = titles_->ListAll(ctx);
  if (!titles) return Fail(titles.error());
  contract::ListTitlesResponse out;
  out.titles.reserve(titles->size());
  for (const auto& t : *titles) out.titles.push_back(transformer::TitleToContract(t));
  return out;
}

Result<std::vector<contract::UserResponse>> UserServiceImpl::GetActiveUsersForMention(
    const Context& ctx, const std::optional<std::string>& search, int limit) {
  return users_->GetActiveUsersForMention(ctx, search, limit);
}

Result<contract::UserResponse> UserServiceImpl::GetUserByID(const Context& ctx, const Uuid& id) {
  return users_->GetUserByID(ctx, id);
}

Result<contract::UserResponse> UserServiceImpl::GetUserByEmail(const Context& ctx, const std::string& email) {
  return users_->GetUserByEmail(ctx, email);
}

}  // namespace korvane::service
