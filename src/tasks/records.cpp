// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "tasks/queue_records.hpp"
#include "tasks/task_record.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<commands::tasks::Task> read_value<commands::tasks::Task>(const nlohmann::json&);
template Result<commands::pending_queue::QueueMessageParams>
read_value<commands::pending_queue::QueueMessageParams>(const nlohmann::json&);
} // namespace morvane::json
