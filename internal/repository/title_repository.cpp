/*
 * Reads the titles with a single query, taking its column list from the entity and building the
 * text on each call.
 */
#include "internal/repository/title_repository.hpp"

#include "internal/db/query.hpp"

namespace korvane::repository {

Result<std::vector<entities::Title>> TitleRepository::ListAll(const Context& ctx) {
  return db::Find<entities::Title>(*db_, ctx,
                                   fmt::format("SELECT {} FROM titles ORDER BY name ASC", db::Columns<entities::Title>()));
}

}  // namespace korvane::repository
