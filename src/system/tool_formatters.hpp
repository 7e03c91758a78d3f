#pragma once

// The renderings of the system tools whose results have a shape of their own, named by the tools' rows.

#include <string>
#include <vector>

#include "system/code_metrics.hpp"
#include "system/env_vars.hpp"
#include "system/http_request.hpp"
#include "system/lint.hpp"
#include "system/memory_store.hpp"
#include "system/npm.hpp"
#include "system/processes.hpp"
#include "system/sql_query.hpp"
#include "system/test_runner.hpp"

namespace morvane::commands::tool_formatter {

// Build, test and query tools (tool_formatters_build.cpp).
std::string format_lint(const system::LintResult& lint);
std::string format_run_tests(const system::TestResult& tests);
std::string format_code_metrics(const system::CodeMetrics& metrics);
std::string format_npm_list(const std::vector<system::NpmPackage>& packages);
std::string format_npm_install(const system::NpmInstallResult& install);
std::string format_sql_query(const system::SqlQueryResult& result);

// System, network and memory tools (tool_formatters.cpp).
std::string format_http_response(const system::HttpResponse& response);
std::string format_port_check(const system::PortCheckResult& check);
std::string format_process_list(const std::vector<system::ProcessInfo>& processes);
std::string format_env_var(const system::EnvVariable& variable);
std::string format_env_vars(const system::EnvVariables& listed);
std::string format_memory_list(const system::MemoryList& listed);
std::string format_recalled_memories(const system::RecalledMemories& recalled);

} // namespace morvane::commands::tool_formatter
