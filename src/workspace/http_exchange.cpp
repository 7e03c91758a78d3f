// An HTTP request sent from the workspace's machine: the HTTP client on this one, the host's curl over SSH, told
// to do what the client does (the same protocols, redirects, headers and body) and its output read as the client
// reads a response.

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/text.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/remote_text.hpp"

namespace morvane::workspace_executor {

namespace {

Error request_failed(const std::string& url, std::string_view cause) {
  return Error(fmt::format("Request to {} failed: {}", url, cause));
}

// The curl command of `request`; its body goes on standard input. curl reads no configuration file (-q), and an
// option's operand is always its own word.
Result<std::string> curl_command(const http::Request& request) {
  using remote::shell_quote;
  MORVANE_TRY(http::check_header_lines(request));
  std::string line = "command -v curl >/dev/null 2>&1 || { echo 'curl: command not found' >&2; exit 127; }; exec curl "
                     "-q -s -S -i --suppress-connect-headers --compressed --proto =http,https --proto-redir "
                     "=http,https";
  if (http::follows_redirects(request))
    line += " --location --max-redirs 10";
  if (request.timeout)
    line += fmt::format(" --max-time {}.{:03}", request.timeout->count() / 1000, request.timeout->count() % 1000);
  if (request.connect_timeout)
    line += fmt::format(" --connect-timeout {}.{:03}", request.connect_timeout->count() / 1000,
                        request.connect_timeout->count() % 1000);
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    if (header.name.starts_with('@'))
      return fail("Header name '{}' begins with '@', which curl would read as a file to send", header.name);
    has_expect = has_expect || equals_ignoring_ascii_case(header.name, "expect");
    has_content_type = has_content_type || equals_ignoring_ascii_case(header.name, "content-type");
    // "Name:" would remove the header; "Name;" is curl's form for an empty value.
    line += " -H " + shell_quote(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (request.no_default_content_type && !has_content_type)
    line += " -H 'Content-Type:'";
  if (!has_expect)
    line += " -H 'Expect:'";
  const std::string& method = request.method;
  if (request.no_body || method == "HEAD") {
    line += " --head";
  } else {
    const bool carries_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (carries_body)
      line += " --data-binary @-";
    if (method != "GET" && method != "POST")
      line += " -X " + shell_quote(method);
    else if (method == "GET" && carries_body)
      line += " -X GET";
  }
  line += " -w '\\n%{url_effective}' --url " + shell_quote(request.url);
  return line;
}

// What curl's standard error says of its failure, without its "curl: (code) " prefix.
std::string curl_failure(std::string_view error, std::int32_t exit_code) {
  const std::size_t at = error.rfind("curl: (");
  if (at == std::string_view::npos) {
    const std::string_view said = trim_ascii_space(error);
    return said.empty() ? fmt::format("curl ended with status {}", exit_code) : std::string(said);
  }
  std::string_view cause = error.substr(at);
  cause = cause.substr(0, cause.find('\n'));
  const std::size_t close = cause.find(") ");
  return std::string(trim_ascii_space(close == std::string_view::npos ? cause : cause.substr(close + 2)));
}

// The final head of `curl -i` output, read as the HTTP client reads heads: a 1xx head, and a redirect's when
// redirects are followed, are passed over. `at` is left where the body begins.
struct CurlHead {
  int status = 0;
  http::Headers headers;
  bool complete = false;
};

CurlHead read_head(std::string_view output, std::size_t& at, bool follows) {
  CurlHead head;
  bool has_location = false;
  while (!head.complete && output.substr(at).starts_with("HTTP/")) {
    for (;;) {
      const std::size_t end = output.find('\n', at);
      if (end == std::string_view::npos)
        return head;
      std::string_view line = output.substr(at, end - at);
      at = end + 1;
      while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      if (line.starts_with("HTTP/")) {
        head.headers.clear();
        has_location = false;
        head.status = 0;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
          for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            head.status = head.status * 10 + (line[i] - '0');
        }
        continue;
      }
      if (line.empty()) {
        const bool interim = head.status >= 100 && head.status < 200;
        const bool redirect = follows && head.status >= 300 && head.status < 400 && has_location;
        head.complete = !interim && !redirect;
        break;
      }
      if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
        head.headers.back().value.append(" ").append(trim_ascii_space(line));
        continue;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        continue;
      http::Header header{std::string(trim_ascii_space(line.substr(0, colon))),
                          std::string(trim_ascii_space(line.substr(colon + 1)))};
      if (equals_ignoring_ascii_case(header.name, "location") && !header.value.empty())
        has_location = true;
      head.headers.push_back(std::move(header));
    }
  }
  return head;
}

} // namespace

Result<HttpAnswer> LocalExecutor::send_http(const http::Request& request, const CancellationToken& token) {
  http::Client client;
  http::Stream stream = client.stream(request, token);
  while (true) {
    http::StreamEvent event = stream.receive();
    if (auto* head = std::get_if<http::Head>(&event)) {
      HttpAnswer answer{head->status, std::move(head->headers), std::move(head->url), std::string()};
      answer.body = stream.read_body();
      return answer;
    }
    if (auto* end = std::get_if<http::End>(&event))
      return tl::unexpected(end->failure ? std::move(*end->failure) : Error("no response"));
  }
}

Result<HttpAnswer> RemoteExecutor::send_http(const http::Request& request, const CancellationToken& token) {
  const std::string command = MORVANE_TRY(curl_command(request));
  const bool carries_body = !request.no_body && request.method != "HEAD";
  const auto ran = MORVANE_TRY(run_listing(command, carries_body ? request.body : std::string(), token));
  const std::string_view output = ran.stdout;
  std::size_t at = 0;
  CurlHead head = read_head(output, at, http::follows_redirects(request));
  if (ran.exit_code != 0 && !head.complete)
    return tl::unexpected(request_failed(request.url, curl_failure(ran.stderr, ran.exit_code)));
  // The address curl names after the body, on a line of its own (an address holds no line feed).
  const std::size_t last_line = output.rfind('\n');
  const std::size_t body_end = last_line == std::string_view::npos || last_line < at ? output.size() : last_line;
  HttpAnswer answer{head.status, std::move(head.headers), request.url, std::string()};
  if (ran.exit_code != 0) {
    answer.body = tl::unexpected(request_failed(request.url, curl_failure(ran.stderr, ran.exit_code)));
    return answer;
  }
  if (last_line != std::string_view::npos && last_line >= at)
    answer.url = std::string(output.substr(last_line + 1));
  std::string body(output.substr(at, body_end - at));
  if (request.body_limit && body.size() > *request.body_limit)
    body.resize(*request.body_limit);
  answer.body = std::move(body);
  return answer;
}

} // namespace morvane::workspace_executor
