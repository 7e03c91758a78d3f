// The "morvane" scheme the windows load from: the interface files, the command calls that arrive as POST bodies
// (handed to a worker at once, answered later on the main thread) and the events the pages raise.

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "logging/log.hpp"
#include "shell/gtk/shell_impl.hpp"
#include "json/parse.hpp"

namespace morvane::shell::gtk {

namespace {

using nlohmann::json;

constexpr std::string_view kInvokePath = "/__morvane__/invoke/";
constexpr std::string_view kEmitPath = "/__morvane__/emit/";
constexpr std::string_view kPaintedEvent = "interface-painted";

std::string unescape(std::string_view text) {
  char* raw = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
  if (!raw)
    return std::string(text);
  std::string out(raw);
  g_free(raw);
  return out;
}

std::string read_all(GInputStream* stream) {
  std::string body;
  if (!stream)
    return body;
  char buffer[256 * 1024];
  for (;;) {
    gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (got <= 0)
      break;
    body.append(buffer, static_cast<std::size_t>(got));
  }
  return body;
}

// The response body shares the text: an answer is not copied on its way to WebKit.
void finish_with_text(WebKitURISchemeRequest* request, int status, std::shared_ptr<const std::string> text,
                      const char* mime) {
  using Owned = std::shared_ptr<const std::string>;
  auto* owned = new Owned(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func((*owned)->data(), (*owned)->size(),
                                             [](gpointer data) { delete static_cast<Owned*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_with_text(WebKitURISchemeRequest* request, int status, std::string text, const char* mime) {
  finish_with_text(request, status, std::make_shared<const std::string>(std::move(text)), mime);
}

// The default web context is one per process, and so is the scheme registered on it; it serves the shell
// that runs now.
std::mutex g_current_mutex;
std::weak_ptr<GtkShell::Impl> g_current;

} // namespace

void GtkShell::Impl::register_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), &Impl::on_scheme_request, nullptr,
                                         nullptr);
  // Secure, so the page may use fetch and the other APIs browsers keep for secure origins.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(kScheme).c_str());
}

void GtkShell::Impl::serve_scheme() {
  std::lock_guard lock(g_current_mutex);
  g_current = shared_from_this();
}

void GtkShell::Impl::handle_request(WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "/";
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (path.starts_with(kInvokePath))
    return handle_invoke(request, path.substr(kInvokePath.size()), uri);
  if (path.starts_with(kEmitPath))
    return handle_emit(request, path.substr(kEmitPath.size()));
  serve_asset(request, path);
}

void GtkShell::Impl::serve_asset(WebKitURISchemeRequest* request, const std::string& path) {
  std::string_view relative = path;
  while (relative.starts_with('/'))
    relative.remove_prefix(1);
  if (relative.empty())
    relative = "index.html";
  std::string decoded = unescape(relative);
  const UiAsset* asset = options.assets ? options.assets(decoded) : find_ui_asset(decoded);
  if (!asset) {
    finish_with_text(request, 404, "no interface file " + decoded, "text/plain");
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::Impl::handle_invoke(WebKitURISchemeRequest* request, std::string_view encoded_name,
                                   const std::string& uri) {
  auto application = app();
  Window* window = find_by_view(webkit_uri_scheme_request_get_web_view(request));
  if (!application || !window) {
    finish_with_text(request, 400, detail::dump_json(json("the calling window is not known")), "application/json");
    return;
  }
  std::string name = unescape(encoded_name);
  bool bytes = uri.find("?payload=bytes") != std::string::npos;
  // The body is in memory already: reading it here is a copy, and the stream belongs to this thread.
  // Parsing it, which takes time for large payloads, happens on the worker.
  std::string body = read_all(webkit_uri_scheme_request_get_http_body(request));

  g_object_ref(request);
  std::weak_ptr<Impl> weak = weak_from_this();
  AnswerSlot slot(name, [weak, request](Answer answer) {
    // The answer arrives written as text; only the hand-over to WebKit happens on the main thread.
    add_idle(G_PRIORITY_DEFAULT, [weak, request, ok = answer.ok, text = std::move(answer.text)] {
      // Events and channel messages queued before the answer go out first, so a page never sees the
      // answer of a streaming call before the stream's last message.
      if (auto self = weak.lock())
        self->flush();
      finish_with_text(request, ok ? 200 : 400, text ? text : std::make_shared<const std::string>("null"),
                       "application/json");
      g_object_unref(request);
    });
  });
  AppHandle handle = application->handle();
  application->dispatch_prepared(
      name,
      [handle, name, label = window->label, bytes, body = std::make_shared<std::string>(std::move(body)),
       slot]() -> std::optional<Invocation> {
        if (bytes) {
          Bytes payload(body->begin(), body->end());
          body->clear();
          return Invocation::make_bytes(handle, name, label, std::move(payload), slot);
        }
        if (body->empty())
          return Invocation::make(handle, name, label, json::object(), slot);
        // The project's reader stops at its nesting limit, so no payload builds a tree deep enough to overflow a
        // later recursive walk, and it fails with a text where the value tree's parser would throw. The body is
        // only checked here: the command reads it when it looks at it, a whole chat's a message at a time.
        if (auto checked = morvane::json::validate(*body); !checked) {
          slot.reject(fmt::format("the arguments of command {} are not valid JSON: {}", name, checked.error().message));
          return std::nullopt;
        }
        const std::size_t size = body->size();
        return Invocation::make_text(handle, name, label, PayloadText{std::move(*body), 0, size}, slot);
      });
}

void GtkShell::Impl::handle_emit(WebKitURISchemeRequest* request, std::string_view encoded_name) {
  auto application = app();
  Window* window = find_by_view(webkit_uri_scheme_request_get_web_view(request));
  std::string body = read_all(webkit_uri_scheme_request_get_http_body(request));
  finish_with_text(request, 200, "null", "application/json");
  if (!application || !window)
    return;
  std::string name = unescape(encoded_name);
  if (name == kPaintedEvent)
    log_painted(window->label, body);
  Runtime::global().spawn(
      [application, label = window->label, name = std::move(name), body = std::move(body)](const CancellationToken&) {
        auto payload = body.empty() ? Result<json>(json(nullptr)) : morvane::json::parse(body);
        if (!payload)
          return;
        application->interface_emit(label, name, *payload);
      });
}

void GtkShell::Impl::log_painted(const std::string& label, const std::string& body) {
  std::string page_ms = "?";
  if (auto payload = morvane::json::parse(body); payload && payload->is_object()) {
    auto found = payload->find("pageMs");
    if (found != payload->end() && found->is_number())
      page_ms = found->dump();
  }
  logger::info(kLogTarget, "[window] {}: interface painted, {} ms after its page began loading", label, page_ms);
}

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::shared_ptr<Impl> self;
  {
    std::lock_guard lock(g_current_mutex);
    self = g_current.lock();
  }
  if (!self) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  self->handle_request(request);
}

} // namespace morvane::shell::gtk
