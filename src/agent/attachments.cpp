/*
 * Turns the attachments of a user message into JSON input parts and folds the text ones into the
 * message's input. input_with_attachments sets up the context and runs process_attachments, which
 * treats each value as a remote reference, a local file or inline data, in that order of choice.
 * enhanced_input then joins the text parts to the user's own words, and store_enhanced_input can
 * write the result back to the message's row. An attachment that cannot be used is left out and
 * the others go on; only a part that cannot be serialized fails the whole call.
 */
#include "agent/attachments.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/provider_request.hpp"
#include "agent/run_context.hpp"
#include "core/base64.hpp"
#include "core/regular_file.hpp"
#include "core/utf8.hpp"
#include "files/file_api.hpp"
#include "files/line_code.hpp"
#include "http/client.hpp"
#include "llm/payload_builder.hpp"
#include "logging/log.hpp"
#include "storage/database.hpp"
#include "storage/run_rows.hpp"
#include "storage/sqlite.hpp"
#include "json/parse.hpp"

namespace morvane::commands::agent::attachments {

namespace {

constexpr std::string_view kTarget = "app_lib::commands::agent::orchestrator";

namespace input_content = payload_builder::input_content;
using payload_builder::InputContent;

// The match is on the prefix and is case-sensitive. Whatever matches none, such as the default
// application/octet-stream, becomes a document.
std::string media_kind(std::string_view mime_type) {
  if (mime_type.starts_with("image/"))
    return "image";
  if (mime_type.starts_with("video/"))
    return "video";
  if (mime_type.starts_with("audio/"))
    return "audio";
  return "document";
}

// Callers fill either `data` with its MIME type or `uri` alone. An unknown kind falls through to a
// document, in step with media_kind.
InputContent media_part(std::string_view kind, std::optional<std::string> data, std::optional<std::string> uri,
                        std::optional<std::string> mime_type) {
  if (kind == "image")
    return input_content::Image{std::move(data), std::move(uri), std::move(mime_type)};
  if (kind == "video")
    return input_content::Video{std::move(data), std::move(uri), std::move(mime_type)};
  if (kind == "audio")
    return input_content::Audio{std::move(data), std::move(uri), std::move(mime_type)};
  return input_content::Document{std::move(data), std::move(uri), std::move(mime_type)};
}

// The MIME type only picks the kind and is not passed on: image/png with a URI gives an Image
// holding just that URI.
InputContent reference_part(std::string_view mime_type, std::string uri) {
  return media_part(media_kind(mime_type), std::nullopt, std::move(uri), std::nullopt);
}

// A `type` of "text" lets a file with a generic MIME type be read as text. A missing type compares
// unequal, so it never matches.
bool local_text_type(std::string_view mime_type, const std::optional<std::string>& type) {
  return mime_type.starts_with("text/") || mime_type == "application/json" || type == "text";
}

// Wider than local_text_type: a local application/xml file without the type "text" is not read as
// text, while the same content sent inline is.
bool inline_text_type(std::string_view mime_type) {
  return mime_type.starts_with("text/") || mime_type == "application/json" || mime_type == "application/xml" ||
         mime_type == "application/xhtml+xml" || mime_type == "application/javascript";
}

// Text and inline attachments travel whole in a request; nothing larger is read.
constexpr std::uint64_t kMaxInlineBytes = 100'000'000;

// A regular file's bytes, or none (with a line in the log saying why) when it cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path, std::uint64_t limit = kMaxInlineBytes) {
  // The limit is handed to the read itself, and a failure is logged here, so callers just return
  // none.
  auto bytes = regular_file::read(path, limit);
  if (!bytes) {
    logger::warn(kTarget, "[Attachments] {} skipped: {}", path.string(), bytes.error().message);
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The file a local attachment names. An absolute path is the user's own choice and is read as given. A relative
// one is the workspace's: it resolves against the run's workspace, links included, and must stay inside it, so a
// link or a ".." in a workspace cannot hand a file from elsewhere (a key, the environment) to the provider.
Result<std::filesystem::path> local_file(const std::string& workspace_path, const std::string& path) {
  if (path.starts_with("/"))
    return std::filesystem::path(path);
  if (workspace_path.empty())
    return fail("the relative path {} has no workspace to resolve against", path);
  std::error_code error;
  // The root has its links resolved too; otherwise a workspace reached through a link would not
  // match the resolved file below.
  const auto root = std::filesystem::canonical(workspace_path, error);
  if (error)
    return fail("the workspace {} cannot be resolved: {}", workspace_path, error.message());
  // A missing file keeps its spelling past the last folder that exists: it fails later as any unreadable file does.
  auto file = std::filesystem::weakly_canonical(root / path, error);
  if (error)
    return fail("{} cannot be resolved: {}", path, error.message());
  // The comparison goes by path components, not characters: /work/ab against /work/a gives ../ab
  // and is refused, though the strings share a prefix. Both paths are normalized, so a ".." can
  // only stand first and checking the first component is enough.
  const auto inside = file.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..")
    return fail("{} resolves to {}, outside the workspace", path, file.string());
  return file;
}

// The members of one attachment, each with its default when missing or of another JSON type.
struct Attachment {
  bool is_remote = false;
  std::string mime_type = "application/octet-stream";
  std::string path;
  std::string name;
  // None means the member was missing or not a string.
  std::optional<std::string> data;
  std::optional<std::string> type;
};

// JSON null and numbers count as missing for the text members, so a malformed attachment still
// yields a usable struct rather than an error.
Attachment read_attachment(const nlohmann::json& value) {
  Attachment a;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string())
      return std::nullopt;
    return it->get<std::string>();
  };
  if (auto it = value.find("is_remote"); it != value.end() && it->is_boolean())
    a.is_remote = it->get<bool>();
  a.mime_type = text("mime_type").value_or(a.mime_type);
  a.path = text("path").value_or("");
  a.name = text("name").value_or("");
  a.data = text("data");
  a.type = text("type");
  return a;
}

// Reported twice on purpose of reach: as a toast in the window and as an error event tied to the
// message.
void report_failed_video(const AttachmentContext& context, const std::string& path) {
  const std::string message = fmt::format("Failed to upload video {}", path);
  context.window.toast(message, "error");
  context.window.emit(response_handler::agent_event::Error{context.message_id, message});
}

// Uploads a local video the service does not hold yet and waits while the service processes it. The URI, or none on
// any failure (the cause is not reported).
std::optional<std::string> upload_video(const AttachmentContext& context, const std::filesystem::path& file,
                                        const std::string& mime_type) {
  // The file's hash doubles as its display name at the service, so a copy under another path is
  // looked up by the same name.
  auto display_name = file_api::sha256_file(file);
  if (!display_name)
    return std::nullopt;
  auto found = file_api::find_uploaded_file(context.app, *context.client, *display_name, context.token);
  // Two levels: a failed lookup gives up, while a lookup that succeeds with no URI goes on to the
  // upload.
  if (!found)
    return std::nullopt;
  if (*found)
    return **found;
  auto key = file_api::get_provider_key(context.app);
  if (!key)
    return std::nullopt;
  // Uploads have a limit of their own, in place of the inline one.
  auto bytes = read_bytes(file, file_api::kMaxUploadBytes);
  if (!bytes)
    return std::nullopt;
  auto answer = file_api::send_upload(*context.client, *key, *display_name, mime_type, *bytes, context.token);
  // Frees the video's bytes before the polling, which can last long.
  bytes.reset();
  if (!answer || answer->status < 200 || answer->status > 299)
    return std::nullopt;
  auto uploaded = json::parse(answer->body);
  if (!uploaded || !uploaded->is_object())
    return std::nullopt;
  const auto file_it = uploaded->find("file");
  if (file_it == uploaded->end() || !file_it->is_object())
    return std::nullopt;
  const auto name_it = file_it->find("name");
  const auto uri_it = file_it->find("uri");
  if (name_it == file_it->end() || !name_it->is_string() || uri_it == file_it->end() || !uri_it->is_string())
    return std::nullopt;
  const std::string name = name_it->get<std::string>();
  std::string uri = uri_it->get<std::string>();
  // An answer without a state counts as still processing, so at least one poll follows if
  // kMaxPolls allows it.
  std::string state = "PROCESSING";
  if (auto it = file_it->find("state"); it != file_it->end() && it->is_string())
    state = it->get<std::string>();

  for (int polls = 0; state == "PROCESSING" && polls < kMaxPolls; ++polls) {
    // A wait supplied by the context replaces the token's own sleep; input_with_attachments
    // supplies one when the run has a clock.
    if (context.wait)
      context.wait(kPollInterval, context.token);
    else
      context.token.sleep_for(kPollInterval);
    // The key is asked for again after each wait instead of being held across the polling.
    auto poll_key = file_api::get_provider_key(context.app);
    if (!poll_key)
      return std::nullopt;
    auto polled = file_api::get_file(*context.client, *poll_key, name, context.token);
    if (!polled || polled->status < 200 || polled->status > 299)
      return std::nullopt;
    auto body = json::parse(polled->body);
    if (!body)
      return std::nullopt;
    // Reset before reading, so an answer with no state means keep polling. The URI is not reset:
    // the last one received stays in force.
    state = "PROCESSING";
    if (body->is_object()) {
      if (auto it = body->find("state"); it != body->end() && it->is_string())
        state = it->get<std::string>();
      if (auto it = body->find("uri"); it != body->end() && it->is_string())
        uri = it->get<std::string>();
    }
  }
  if (state == "FAILED")
    return std::nullopt;
  // Stored under the hash, not the path, and only once the state is known not to be FAILED.
  file_api::UPLOADED_FILES_CACHE().insert(*display_name, uri);
  return uri;
}

// The part of a local file, or none when it is skipped.
std::optional<InputContent> local_part(const AttachmentContext& context, const Attachment& a) {
  auto resolved = local_file(context.workspace_path, a.path);
  if (!resolved) {
    logger::warn(kTarget, "[Attachments] {} skipped: {}", a.path, resolved.error().message);
    return std::nullopt;
  }
  const std::filesystem::path& file = *resolved;

  // Text is decided first, so such files are never hashed, looked up or uploaded. Bytes that are
  // not valid UTF-8 give no part, since the text has to go into JSON.
  if (local_text_type(a.mime_type, a.type)) {
    auto text = read_bytes(file);
    if (!text || !utf8_valid(*text))
      return std::nullopt;
    return input_content::Text{text_block(a.name.empty() ? a.path : a.name, *text)};
  }

  const bool video = a.mime_type.starts_with("video/");
  // Checked before the hashing, which would read the whole video for nothing.
  if (video && !context.upload_local_videos) {
    logger::info(kTarget, "[Attachments] Local video {} skipped: the run's provider is not Gemini", a.path);
    return std::nullopt;
  }
  // A file the service already holds goes by URI instead of by content. A failed hash or lookup is
  // not an error here: other media fall back to base64 below, and a video goes on to its own
  // branch.
  auto display_name = file_api::sha256_file(file);
  if (display_name) {
    auto found = file_api::find_uploaded_file(context.app, *context.client, *display_name, context.token);
    if (found && *found)
      return reference_part(a.mime_type, **found);
  }
  // Videos never reach the base64 fallback: they end as a URI or as a reported failure. Without a
  // hash there is no display name, so the upload is not tried.
  if (video) {
    if (display_name) {
      if (auto uri = upload_video(context, file, a.mime_type))
        return input_content::Video{std::nullopt, std::move(*uri), std::nullopt};
    }
    report_failed_video(context, a.path);
    return std::nullopt;
  }
  // Base64 turns 3 bytes into 4 characters, so a file of 90,000,000 bytes becomes 120,000,000
  // characters in the request.
  auto bytes = read_bytes(file);
  if (!bytes)
    return std::nullopt;
  return media_part(media_kind(a.mime_type), base64_encode(*bytes), std::nullopt, a.mime_type);
}

// The part of inline data, or none when there is no data.
std::optional<InputContent> inline_part(const Attachment& a) {
  if (!a.data)
    return std::nullopt;
  // Text that does not decode, or is not UTF-8, falls through and is sent as a document with its
  // data as received.
  if (inline_text_type(a.mime_type)) {
    if (auto text = base64_decode(*a.data); text && utf8_valid(*text))
      return input_content::Text{text_block(a.name.empty() ? "uploaded_file" : a.name, *text)};
  }
  // Inline data is never a video part: the service takes videos by URI only.
  std::string kind = media_kind(a.mime_type);
  if (kind == "video")
    kind = "document";
  return media_part(kind, *a.data, std::nullopt, a.mime_type);
}

} // namespace

std::string text_block(const std::string& name, const std::string& text) {
  std::string block = fmt::format("--- START OF FILE: {} ---\n", name);
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // `end` stops before the newline and `next` starts after it: for "a\nb" they are 1 and 2, then
    // both 3, the size, which ends the loop.
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos)
      end = text.size();
    std::string_view line(text.data() + start, end - start);
    // `next` differs from `end` only where a newline was found, so the "\r" of a "\r\n" is dropped
    // but one at the very end of the text is kept. The code is computed after this, on the line as
    // shown.
    if (next != end && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    block += fmt::format("{} | {} | {}\n", ++number, filesystem::persistent_hex_code(line), line);
    start = next;
  }
  block += "--- END OF FILE ---";
  return block;
}

Result<std::vector<nlohmann::json>> process_attachments(std::vector<nlohmann::json> attachments,
                                                        const AttachmentContext& context) {
  // A copy, so that the default client can be filled in without touching the caller's context; the
  // helpers dereference the client unchecked.
  AttachmentContext local = context;
  if (!local.client)
    local.client = http::shared_client().get();
  std::vector<nlohmann::json> parts;
  for (const auto& value : attachments) {
    if (!value.is_object())
      continue;
    const Attachment a = read_attachment(value);
    std::optional<InputContent> part;
    // For a remote attachment `path` holds the URI. If it is empty the attachment is skipped, even
    // when it has inline data.
    if (a.is_remote) {
      if (!a.path.empty())
        part = reference_part(a.mime_type, a.path);
    } else if (!a.path.empty()) {
      part = local_part(local, a);
    } else {
      part = inline_part(a);
    }
    if (!part)
      continue;
    // A JSON exception becomes an ordinary failure here, and the parts built so far are dropped
    // with it.
    try {
      parts.push_back(payload_builder::to_value(*part));
    } catch (const nlohmann::json::exception& error) {
      return fail("Failed to serialize attachment part: {}", error.what());
    }
  }
  return parts;
}

// Parts of other types are passed over. "Hi" with the parts "Hi", an image and a text block B
// gives "Hi", a blank line, then B.
std::string enhanced_input(const std::string& initial_input, const std::vector<nlohmann::json>& parts) {
  std::string input = initial_input;
  for (const auto& part : parts) {
    if (!part.is_object())
      continue;
    auto type = part.find("type");
    auto text = part.find("text");
    // The input already opens the result, so a part with the very same text is not added again.
    if (type == part.end() || *type != "text" || text == part.end() || !text->is_string() ||
        text->get_ref<const std::string&>() == initial_input)
      continue;
    // No separator before the first text, so an empty input does not start with blank lines.
    if (!input.empty())
      input += "\n\n";
    input += text->get_ref<const std::string&>();
  }
  return input;
}

Result<std::string> input_with_attachments(const orchestrator::RunServices& services, const orchestrator::RunPlan& plan,
                                           const std::string& message_id, const CancellationToken& token,
                                           std::optional<std::vector<nlohmann::json>> attachments) {
  const auto& params = plan.params;
  // The user's own text is the first part; enhanced_input recognises it by comparison and does not
  // repeat it.
  std::vector<nlohmann::json> parts{{{"text", params.initial_input}, {"type", "text"}}};
  if (attachments) {
    AttachmentContext context;
    context.app = services.data;
    context.window = services.emitter;
    // The context borrows the client as a plain pointer; `services` must keep it alive until
    // process_attachments returns.
    context.client = services.http ? services.http.get() : http::shared_client().get();
    context.workspace_path = params.workspace_path.value_or("");
    context.message_id = message_id;
    context.upload_local_videos =
        orchestrator::provider_dialect(orchestrator::request_provider(params), std::nullopt).dialect ==
        orchestrator::Dialect::interactions;
    context.token = token;
    if (services.clock) {
      // The callback captures its own copy of the clock handle, not a reference to `services`.
      auto clock = services.clock;
      context.wait = [clock](std::chrono::milliseconds duration, const CancellationToken& token) {
        clock->sleep(duration, token);
      };
    }
    auto attached = process_attachments(std::move(*attachments), context);
    if (!attached)
      return fail("Attachment parsing failed: {}", attached.error().message);
    for (auto& part : *attached)
      parts.push_back(std::move(part));
  }
  return enhanced_input(params.initial_input, parts);
}

void store_enhanced_input(const orchestrator::RunPlan& plan, const CancellationToken& token, const std::string& input) {
  const auto& params = plan.params;
  // Without a message id there is no row to update, and an unchanged input needs no write.
  if (!params.user_message_id || input.empty() || input == params.initial_input)
    return;
  auto connection = ::morvane::database::get_connection(token);
  if (!connection)
    return;
  // A failed write is only logged, so the run can go on with the input it has in memory.
  if (auto stored = orchestrator::update_message_text(**connection, *params.user_message_id, input); !stored)
    logger::warn(kTarget, "[Attachments] Failed to persist enhanced user input to DB: {}", stored.error().message);
}

} // namespace morvane::commands::agent::attachments

namespace morvane::commands::agent::orchestrator {

Result<void> update_message_text(::morvane::database::Connection& connection, const std::string& message_id,
                                 const std::string& text) {
  return ::morvane::database::run_rows::set_message_text(connection, message_id, text);
}

} // namespace morvane::commands::agent::orchestrator
