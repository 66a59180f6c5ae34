/*
 * Sends the two statements that build a registration's search row, each calling a database
 * function with the letter's kind and id on the context's transaction; WriteUnnumbered has to go
 * before AddNumber.
 */
#include "internal/repository/letter_search_row_writer.hpp"

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

Status LetterSearchRowWriter::WriteUnnumbered(const Context& tx, std::string_view kind, const Uuid& letter_id) const {
  return db::Send(DBFromContext(tx, *db_), tx, "SELECT letter_search_write_unnumbered(?, ?)", kind, letter_id);
}

Status LetterSearchRowWriter::AddNumber(const Context& tx, std::string_view kind, const Uuid& letter_id) const {
  return db::Send(DBFromContext(tx, *db_), tx, "SELECT letter_search_add_number(?, ?)", kind, letter_id);
}

}  // namespace korvane::repository
