// The libssl functions tessary calls itself (a shared cache over TLS),
// loading libssl when the first of them is called: the library resolves all
// of its symbols at load, which every start-up paid for, while few runs speak
// TLS outside libcurl (which loads its own when a run first makes a request).
// Each function forwards to the real one; without the library, making a TLS
// context fails and the connection reports it.

#include <openssl/ssl.h>

#include "platform/shared_library.h"

namespace {

tessary::SharedLibrary& libssl() {
  static tessary::SharedLibrary lib("libssl.so.3");
  return lib;
}

}  // namespace

extern "C" {

const SSL_METHOD* TLS_client_method() { TESSARY_FORWARD(libssl, TLS_client_method, nullptr); }
SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) { TESSARY_FORWARD(libssl, SSL_CTX_new, nullptr, method); }
void SSL_CTX_free(SSL_CTX* ctx) { TESSARY_FORWARD(libssl, SSL_CTX_free, , ctx); }
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
  TESSARY_FORWARD(libssl, SSL_CTX_set_verify, , ctx, mode, callback);
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) { TESSARY_FORWARD(libssl, SSL_CTX_set_default_verify_paths, 0, ctx); }
SSL* SSL_new(SSL_CTX* ctx) { TESSARY_FORWARD(libssl, SSL_new, nullptr, ctx); }
void SSL_free(SSL* ssl) { TESSARY_FORWARD(libssl, SSL_free, , ssl); }
X509_VERIFY_PARAM* SSL_get0_param(SSL* ssl) { TESSARY_FORWARD(libssl, SSL_get0_param, nullptr, ssl); }
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) { TESSARY_FORWARD(libssl, SSL_ctrl, 0, ssl, cmd, larg, parg); }
int SSL_set1_host(SSL* ssl, const char* hostname) { TESSARY_FORWARD(libssl, SSL_set1_host, 0, ssl, hostname); }
int SSL_set_fd(SSL* ssl, int fd) { TESSARY_FORWARD(libssl, SSL_set_fd, 0, ssl, fd); }
int SSL_connect(SSL* ssl) { TESSARY_FORWARD(libssl, SSL_connect, -1, ssl); }
long SSL_get_verify_result(const SSL* ssl) { TESSARY_FORWARD(libssl, SSL_get_verify_result, X509_V_OK, ssl); }
int SSL_read(SSL* ssl, void* buf, int n) { TESSARY_FORWARD(libssl, SSL_read, -1, ssl, buf, n); }
int SSL_write(SSL* ssl, const void* buf, int n) { TESSARY_FORWARD(libssl, SSL_write, -1, ssl, buf, n); }
int SSL_get_error(const SSL* ssl, int ret) { TESSARY_FORWARD(libssl, SSL_get_error, SSL_ERROR_SSL, ssl, ret); }
int SSL_shutdown(SSL* ssl) { TESSARY_FORWARD(libssl, SSL_shutdown, -1, ssl); }

}  // extern "C"
