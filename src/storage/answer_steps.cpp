#include "storage/answer_steps.hpp"

#include <nlohmann/json.hpp>

namespace morvane::database::answer_steps {

Result<bool> append_step(Connection& connection, const Step& step) {
  // Immediate: the step waits here for another writer, not half-way through its rows.
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  bool processing = false;
  if (step.text) {
    MORVANE_TRY(connection.execute("UPDATE messages SET text = ?2 WHERE id = ?1 AND status = 'processing'",
                                   step.message_id, *step.text));
    processing = connection.changes() > 0;
  } else if (step.only_while_processing) {
    auto row = MORVANE_TRY(
        connection.first_row_cached("SELECT 1 FROM messages WHERE id = ? AND status = 'processing'", step.message_id));
    processing = row.found;
  }
  if (step.only_while_processing && !processing)
    return false;
  if (step.first) {
    for (const char* statement :
         {"DELETE FROM message_parts WHERE message_id = ?", "DELETE FROM message_thoughts WHERE message_id = ?",
          "DELETE FROM message_text_boundaries WHERE message_id = ?"})
      MORVANE_TRY(connection.execute(statement, step.message_id));
  }
  if (step.added && step.added->is_object() && !step.added->empty())
    MORVANE_TRY(commands::database::append_sub_tables(connection, step.message_id, *step.added, step.start));
  MORVANE_TRY(transaction.commit());
  return true;
}

} // namespace morvane::database::answer_steps
