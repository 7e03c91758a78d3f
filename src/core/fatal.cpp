/*
 * Raises unrecoverable failures as exceptions and turns whatever escapes into text for one
 * process-wide handler. `describe_escape` only builds the text; handing it to `report_fatal` is a
 * separate step for its caller.
 */
#include "core/fatal.hpp"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace morvane {

namespace {
std::atomic<FatalHandler> g_handler{nullptr};

std::string place_description(const char* file, unsigned line, unsigned column, const std::string& message) {
  std::string text = fmt::format("panicked at {}:{}:{}", file, line, column);
  if (!message.empty()) {
    text += ":\n";
    text += message;
  }
  return text;
}
} // namespace

FatalError::FatalError(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}

std::string FatalError::description() const {
  return place_description(where_.file_name(), where_.line(), where_.column(), message_);
}

void fatal(std::string message, std::source_location where) {
  throw FatalError(std::move(message), where);
}

void set_fatal_handler(FatalHandler handler) {
  g_handler.store(handler);
}

void report_fatal(const std::string& description) {
  // Loaded once, so the handler tested is the one called even if another thread replaces it
  // meanwhile.
  if (auto handler = g_handler.load()) {
    handler(description);
    return;
  }
  std::fprintf(stderr, "%s\n\n", description.c_str());
}

std::string describe_escape(std::exception_ptr escaped, std::source_location started_at) {
  try {
    // Rethrown to sort it by type, so `escaped` must not be null. FatalError is caught first: the
    // std::exception clause would also take it and lose its own place.
    std::rethrow_exception(escaped);
  } catch (const FatalError& error) {
    return error.description();
  } catch (const std::exception& error) {
    return place_description(started_at.file_name(), started_at.line(), started_at.column(), error.what());
  } catch (...) {
    return place_description(started_at.file_name(), started_at.line(), started_at.column(), "unknown exception");
  }
}

} // namespace morvane
