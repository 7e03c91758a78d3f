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

// Defines libssh functions under libssh's own names and with C linkage, so callers use the
// ordinary libssh headers and reach these definitions. Each passes its arguments unchanged to a
// deferred call that names the library and the function, plus a fallback value where the function
// returns something. Apart from the text of ssh_get_error, the fallbacks are values libssh itself
// uses for failure or for nothing known, so a caller's usual error handling also covers a library
// that cannot be loaded. No state is kept here: sessions, keys, channels and events remain
// libssh's objects.
#define MORVANE_SSH_CALL(name, ...) MORVANE_DEFERRED_CALL(kLibrary, name, __VA_ARGS__)
// The form for functions that return nothing, which therefore takes no fallback.
#define MORVANE_SSH_CALL_VOID(name, ...) MORVANE_DEFERRED_CALL_VOID(kLibrary, name, __VA_ARGS__)

extern "C" {

// Signatures here must match the libssh headers: with C linkage, a definition with other
// parameters conflicts with the header's declaration.
int ssh_init() {
  MORVANE_SSH_CALL(ssh_init, SSH_ERROR);
}

// Null is also what libssh returns when it cannot create a session, so one check covers both
// cases.
ssh_session ssh_new() {
  MORVANE_SSH_CALL(ssh_new, nullptr);
}

void ssh_free(ssh_session session) {
  MORVANE_SSH_CALL_VOID(ssh_free, session);
}

int ssh_options_set(ssh_session session, enum ssh_options_e type, const void* value) {
  MORVANE_SSH_CALL(ssh_options_set, SSH_ERROR, session, type, value);
}

int ssh_connect(ssh_session session) {
  MORVANE_SSH_CALL(ssh_connect, SSH_ERROR, session);
}

void ssh_disconnect(ssh_session session) {
  MORVANE_SSH_CALL_VOID(ssh_disconnect, session);
}

// Zero reads as "not connected".
int ssh_is_connected(ssh_session session) {
  MORVANE_SSH_CALL(ssh_is_connected, 0, session);
}

void ssh_set_blocking(ssh_session session, int blocking) {
  MORVANE_SSH_CALL_VOID(ssh_set_blocking, session, blocking);
}

// SSH_ERROR and not SSH_AGAIN, which libssh returns for a flush that ran out of time and may be
// tried again.
int ssh_blocking_flush(ssh_session session, int timeout) {
  MORVANE_SSH_CALL(ssh_blocking_flush, SSH_ERROR, session, timeout);
}

// A readable text instead of null, so a caller can put it straight into a message. Like libssh's
// own error text, it must not be freed.
const char* ssh_get_error(void* error) {
  MORVANE_SSH_CALL(ssh_get_error, "libssh could not be loaded", error);
}

int ssh_session_set_disconnect_message(ssh_session session, const char* message) {
  MORVANE_SSH_CALL(ssh_session_set_disconnect_message, SSH_ERROR, session, message);
}

int ssh_get_server_publickey(ssh_session session, ssh_key* key) {
  MORVANE_SSH_CALL(ssh_get_server_publickey, SSH_ERROR, session, key);
}

// The result is a set of method bits and this fallback is zero, so a test for a method such as
// public key finds none.
int ssh_userauth_list(ssh_session session, const char* username) {
  MORVANE_SSH_CALL(ssh_userauth_list, SSH_AUTH_METHOD_UNKNOWN, session, username);
}

// SSH_AUTH_ERROR and not SSH_AUTH_DENIED, which would claim that the server had refused the key.
int ssh_userauth_publickey(ssh_session session, const char* username, const ssh_key privkey) {
  MORVANE_SSH_CALL(ssh_userauth_publickey, SSH_AUTH_ERROR, session, username, privkey);
}

void ssh_key_free(ssh_key key) {
  MORVANE_SSH_CALL_VOID(ssh_key_free, key);
}

enum ssh_keytypes_e ssh_key_type(const ssh_key key) {
  MORVANE_SSH_CALL(ssh_key_type, SSH_KEYTYPE_UNKNOWN, key);
}

enum ssh_keytypes_e ssh_key_type_from_name(const char* name) {
  MORVANE_SSH_CALL(ssh_key_type_from_name, SSH_KEYTYPE_UNKNOWN, name);
}

// The result can be null, so check it before building a string from it.
const char* ssh_key_type_to_char(enum ssh_keytypes_e type) {
  MORVANE_SSH_CALL(ssh_key_type_to_char, nullptr, type);
}

int ssh_pki_import_privkey_file(const char* filename, const char* passphrase, ssh_auth_callback auth_fn,
                                void* auth_data, ssh_key* pkey) {
  MORVANE_SSH_CALL(ssh_pki_import_privkey_file, SSH_ERROR, filename, passphrase, auth_fn, auth_data, pkey);
}

int ssh_pki_import_pubkey_base64(const char* b64_key, enum ssh_keytypes_e type, ssh_key* pkey) {
  MORVANE_SSH_CALL(ssh_pki_import_pubkey_base64, SSH_ERROR, b64_key, type, pkey);
}

// On success the text belongs to the caller, who releases it with ssh_string_free_char.
int ssh_pki_export_pubkey_base64(const ssh_key key, char** b64_key) {
  MORVANE_SSH_CALL(ssh_pki_export_pubkey_base64, SSH_ERROR, key, b64_key);
}

void ssh_string_free_char(char* text) {
  MORVANE_SSH_CALL_VOID(ssh_string_free_char, text);
}

ssh_channel ssh_channel_new(ssh_session session) {
  MORVANE_SSH_CALL(ssh_channel_new, nullptr, session);
}

void ssh_channel_free(ssh_channel channel) {
  MORVANE_SSH_CALL_VOID(ssh_channel_free, channel);
}

int ssh_channel_open_session(ssh_channel channel) {
  MORVANE_SSH_CALL(ssh_channel_open_session, SSH_ERROR, channel);
}

int ssh_channel_open_forward(ssh_channel channel, const char* remotehost, int remoteport, const char* sourcehost,
                             int localport) {
  MORVANE_SSH_CALL(ssh_channel_open_forward, SSH_ERROR, channel, remotehost, remoteport, sourcehost, localport);
}

int ssh_channel_request_exec(ssh_channel channel, const char* cmd) {
  MORVANE_SSH_CALL(ssh_channel_request_exec, SSH_ERROR, channel, cmd);
}

int ssh_channel_write(ssh_channel channel, const void* data, uint32_t len) {
  MORVANE_SSH_CALL(ssh_channel_write, SSH_ERROR, channel, data, len);
}

int ssh_channel_send_eof(ssh_channel channel) {
  MORVANE_SSH_CALL(ssh_channel_send_eof, SSH_ERROR, channel);
}

// Zero means that no bytes may be sent at the moment.
uint32_t ssh_channel_window_size(ssh_channel channel) {
  MORVANE_SSH_CALL(ssh_channel_window_size, 0, channel);
}

// libssh keeps the pointer and makes no copy, so `cb` must stay alive until it is removed or the
// channel is freed.
int ssh_set_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb) {
  MORVANE_SSH_CALL(ssh_set_channel_callbacks, SSH_ERROR, channel, cb);
}

int ssh_remove_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb) {
  MORVANE_SSH_CALL(ssh_remove_channel_callbacks, SSH_ERROR, channel, cb);
}

ssh_event ssh_event_new() {
  MORVANE_SSH_CALL(ssh_event_new, nullptr);
}

void ssh_event_free(ssh_event event) {
  MORVANE_SSH_CALL_VOID(ssh_event_free, event);
}

int ssh_event_add_fd(ssh_event event, socket_t fd, short events, ssh_event_callback cb, void* userdata) {
  MORVANE_SSH_CALL(ssh_event_add_fd, SSH_ERROR, event, fd, events, cb, userdata);
}

int ssh_event_remove_fd(ssh_event event, socket_t fd) {
  MORVANE_SSH_CALL(ssh_event_remove_fd, SSH_ERROR, event, fd);
}

int ssh_event_add_session(ssh_event event, ssh_session session) {
  MORVANE_SSH_CALL(ssh_event_add_session, SSH_ERROR, event, session);
}

int ssh_event_remove_session(ssh_event event, ssh_session session) {
  MORVANE_SSH_CALL(ssh_event_remove_session, SSH_ERROR, event, session);
}

// SSH_ERROR keeps a failure apart from SSH_AGAIN, libssh's answer when the timeout passes without
// an event.
int ssh_event_dopoll(ssh_event event, int timeout) {
  MORVANE_SSH_CALL(ssh_event_dopoll, SSH_ERROR, event, timeout);
}

} // extern "C"
