// libssh, loaded the first time the program calls it instead of when the program starts (see
// core/deferred_library.hpp): libssh brings Kerberos and its helpers (eight libraries), and only SSH workspaces
// use it.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "core/deferred_library.hpp"

namespace {

// The file name of libssh's package (its ABI major version).
constexpr const char* kLibrary = "libssh.so.4";

} // namespace

#define MORVANE_SSH_FORWARD(name) MORVANE_DEFERRED_FUNCTION(kLibrary, name)

extern "C" {

int ssh_init() {
  MORVANE_SSH_FORWARD(ssh_init);
  return real ? real() : SSH_ERROR;
}

ssh_session ssh_new() {
  MORVANE_SSH_FORWARD(ssh_new);
  return real ? real() : nullptr;
}

void ssh_free(ssh_session session) {
  MORVANE_SSH_FORWARD(ssh_free);
  if (real)
    real(session);
}

int ssh_options_set(ssh_session session, enum ssh_options_e type, const void* value) {
  MORVANE_SSH_FORWARD(ssh_options_set);
  return real ? real(session, type, value) : SSH_ERROR;
}

int ssh_connect(ssh_session session) {
  MORVANE_SSH_FORWARD(ssh_connect);
  return real ? real(session) : SSH_ERROR;
}

void ssh_disconnect(ssh_session session) {
  MORVANE_SSH_FORWARD(ssh_disconnect);
  if (real)
    real(session);
}

int ssh_is_connected(ssh_session session) {
  MORVANE_SSH_FORWARD(ssh_is_connected);
  return real ? real(session) : 0;
}

void ssh_set_blocking(ssh_session session, int blocking) {
  MORVANE_SSH_FORWARD(ssh_set_blocking);
  if (real)
    real(session, blocking);
}

int ssh_blocking_flush(ssh_session session, int timeout) {
  MORVANE_SSH_FORWARD(ssh_blocking_flush);
  return real ? real(session, timeout) : SSH_ERROR;
}

const char* ssh_get_error(void* error) {
  MORVANE_SSH_FORWARD(ssh_get_error);
  return real ? real(error) : "libssh could not be loaded";
}

int ssh_session_set_disconnect_message(ssh_session session, const char* message) {
  MORVANE_SSH_FORWARD(ssh_session_set_disconnect_message);
  return real ? real(session, message) : SSH_ERROR;
}

int ssh_get_server_publickey(ssh_session session, ssh_key* key) {
  MORVANE_SSH_FORWARD(ssh_get_server_publickey);
  return real ? real(session, key) : SSH_ERROR;
}

int ssh_userauth_list(ssh_session session, const char* username) {
  MORVANE_SSH_FORWARD(ssh_userauth_list);
  return real ? real(session, username) : SSH_AUTH_METHOD_UNKNOWN;
}

int ssh_userauth_publickey(ssh_session session, const char* username, const ssh_key privkey) {
  MORVANE_SSH_FORWARD(ssh_userauth_publickey);
  return real ? real(session, username, privkey) : SSH_AUTH_ERROR;
}

void ssh_key_free(ssh_key key) {
  MORVANE_SSH_FORWARD(ssh_key_free);
  if (real)
    real(key);
}

enum ssh_keytypes_e ssh_key_type(const ssh_key key) {
  MORVANE_SSH_FORWARD(ssh_key_type);
  return real ? real(key) : SSH_KEYTYPE_UNKNOWN;
}

enum ssh_keytypes_e ssh_key_type_from_name(const char* name) {
  MORVANE_SSH_FORWARD(ssh_key_type_from_name);
  return real ? real(name) : SSH_KEYTYPE_UNKNOWN;
}

const char* ssh_key_type_to_char(enum ssh_keytypes_e type) {
  MORVANE_SSH_FORWARD(ssh_key_type_to_char);
  return real ? real(type) : nullptr;
}

int ssh_pki_import_privkey_file(const char* filename, const char* passphrase, ssh_auth_callback auth_fn,
                                void* auth_data, ssh_key* pkey) {
  MORVANE_SSH_FORWARD(ssh_pki_import_privkey_file);
  return real ? real(filename, passphrase, auth_fn, auth_data, pkey) : SSH_ERROR;
}

int ssh_pki_import_pubkey_base64(const char* b64_key, enum ssh_keytypes_e type, ssh_key* pkey) {
  MORVANE_SSH_FORWARD(ssh_pki_import_pubkey_base64);
  return real ? real(b64_key, type, pkey) : SSH_ERROR;
}

int ssh_pki_export_pubkey_base64(const ssh_key key, char** b64_key) {
  MORVANE_SSH_FORWARD(ssh_pki_export_pubkey_base64);
  return real ? real(key, b64_key) : SSH_ERROR;
}

void ssh_string_free_char(char* text) {
  MORVANE_SSH_FORWARD(ssh_string_free_char);
  if (real)
    real(text);
}

ssh_channel ssh_channel_new(ssh_session session) {
  MORVANE_SSH_FORWARD(ssh_channel_new);
  return real ? real(session) : nullptr;
}

void ssh_channel_free(ssh_channel channel) {
  MORVANE_SSH_FORWARD(ssh_channel_free);
  if (real)
    real(channel);
}

int ssh_channel_open_session(ssh_channel channel) {
  MORVANE_SSH_FORWARD(ssh_channel_open_session);
  return real ? real(channel) : SSH_ERROR;
}

int ssh_channel_open_forward(ssh_channel channel, const char* remotehost, int remoteport, const char* sourcehost,
                             int localport) {
  MORVANE_SSH_FORWARD(ssh_channel_open_forward);
  return real ? real(channel, remotehost, remoteport, sourcehost, localport) : SSH_ERROR;
}

int ssh_channel_request_exec(ssh_channel channel, const char* cmd) {
  MORVANE_SSH_FORWARD(ssh_channel_request_exec);
  return real ? real(channel, cmd) : SSH_ERROR;
}

int ssh_channel_write(ssh_channel channel, const void* data, uint32_t len) {
  MORVANE_SSH_FORWARD(ssh_channel_write);
  return real ? real(channel, data, len) : SSH_ERROR;
}

int ssh_channel_send_eof(ssh_channel channel) {
  MORVANE_SSH_FORWARD(ssh_channel_send_eof);
  return real ? real(channel) : SSH_ERROR;
}

uint32_t ssh_channel_window_size(ssh_channel channel) {
  MORVANE_SSH_FORWARD(ssh_channel_window_size);
  return real ? real(channel) : 0;
}

int ssh_set_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb) {
  MORVANE_SSH_FORWARD(ssh_set_channel_callbacks);
  return real ? real(channel, cb) : SSH_ERROR;
}

int ssh_remove_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb) {
  MORVANE_SSH_FORWARD(ssh_remove_channel_callbacks);
  return real ? real(channel, cb) : SSH_ERROR;
}

ssh_event ssh_event_new() {
  MORVANE_SSH_FORWARD(ssh_event_new);
  return real ? real() : nullptr;
}

void ssh_event_free(ssh_event event) {
  MORVANE_SSH_FORWARD(ssh_event_free);
  if (real)
    real(event);
}

int ssh_event_add_fd(ssh_event event, socket_t fd, short events, ssh_event_callback cb, void* userdata) {
  MORVANE_SSH_FORWARD(ssh_event_add_fd);
  return real ? real(event, fd, events, cb, userdata) : SSH_ERROR;
}

int ssh_event_remove_fd(ssh_event event, socket_t fd) {
  MORVANE_SSH_FORWARD(ssh_event_remove_fd);
  return real ? real(event, fd) : SSH_ERROR;
}

int ssh_event_add_session(ssh_event event, ssh_session session) {
  MORVANE_SSH_FORWARD(ssh_event_add_session);
  return real ? real(event, session) : SSH_ERROR;
}

int ssh_event_remove_session(ssh_event event, ssh_session session) {
  MORVANE_SSH_FORWARD(ssh_event_remove_session);
  return real ? real(event, session) : SSH_ERROR;
}

int ssh_event_dopoll(ssh_event event, int timeout) {
  MORVANE_SSH_FORWARD(ssh_event_dopoll);
  return real ? real(event, timeout) : SSH_ERROR;
}

} // extern "C"
