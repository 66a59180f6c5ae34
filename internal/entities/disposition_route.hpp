#pragma once

#include <optional>

#include "internal/db/query.hpp"
#include "internal/entities/department.hpp"

namespace korvane::entities {

// Letters may be disposed from one department to another. allowed_actions is kept for clients and
// never interpreted here.
struct DispositionRoute {
  Uuid id;
  Uuid from_department_id;
  Uuid to_department_id;
  bool is_active = true;
  db::JSONB allowed_actions;
  Time created_at;
  Time updated_at;

  // Loaded on request; not columns. Empty when not loaded or when no department has the id.
  std::optional<Department> from_department;
  std::optional<Department> to_department;

  static constexpr std::string_view kTable = "disposition_routes";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &DispositionRoute::id, db::kKey),
      db::Col("from_department_id", &DispositionRoute::from_department_id),
      db::Col("to_department_id", &DispositionRoute::to_department_id),
      db::Col("is_active", &DispositionRoute::is_active),
      db::Col("allowed_actions", &DispositionRoute::allowed_actions),
      db::Col("created_at", &DispositionRoute::created_at), db::Col("updated_at", &DispositionRoute::updated_at));
};

}  // namespace korvane::entities
