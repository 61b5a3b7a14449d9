// Server TLS context from a certificate chain file and a key file.
#include "host/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace webapi_host {

namespace {

// Builds a server TLS context that holds the certificate chain and private key, or returns nullptr
// with one line of error text. MakeTlsContext sets the protocol limits first, then loads the
// certificate and then the key. OpenSslError turns the earliest queued OpenSSL error into text and
// empties the queue, so each failure reports once.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& cert_file,
                                                          const std::string& key_file,
                                                          std::string* error) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  // OpenSSL's error queue belongs to the thread; an entry left by earlier work would otherwise be
  // reported as this call's failure.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    *error = "cannot use TLS certificate " + cert_file + ": " + OpenSslError();
    return nullptr;
  }
  // Loaded after the certificate, because OpenSSL compares the key with a certificate already in
  // place; that is how a mismatch can surface here.
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Peeking leaves the error queued, so the other branch can still put it into words.
    if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      *error = "TLS key " + key_file + " does not match certificate " + cert_file;
    } else {
      *error = "cannot use TLS key " + key_file + ": " + OpenSslError();
    }
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = "TLS key " + key_file + " does not match certificate " + cert_file;
    return nullptr;
  }
  return context;
}

}  // namespace webapi_host
