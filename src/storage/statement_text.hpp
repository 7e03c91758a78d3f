#pragma once

// Statement texts for a database reached only through the `sqlite3` shell (an SSH host's): where its first statement
// ends, and the statements that ask the shell what the SQLite library would tell a caller directly.

#include <string>
#include <string_view>

namespace morvane::database {

// The first statement of `text` as `sqlite3_prepare` takes it: the empty statements before it passed over, up to and
// including the semicolon that ends it (not one inside a string, a comment or a trigger's body), or to the end of
// the text; empty when the text holds no statement.
std::string_view first_statement(std::string_view text);

// The failure of a text that holds no statement.
inline constexpr std::string_view kNoStatementText = "statement text holds no statement";

// Run right after a statement on the same connection: the rows that statement changed (0 for one that changes
// none) and the rows every statement of the connection changed.
inline constexpr std::string_view kChangeCountsQuery = "SELECT changes(), total_changes()";

// A query answering one row under the column names of `select`, a SELECT statement that may end with its
// semicolon, even when `select` itself answers none. A repeated name comes back numbered ("a", "a:1").
std::string column_names_query(std::string_view select);

} // namespace morvane::database
