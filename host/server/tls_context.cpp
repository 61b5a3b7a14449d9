// Server TLS context from a certificate chain file and a key file.
#include "host/server/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

namespace webapi_host {

namespace {

// TLS 1.2: ECDHE key exchange (forward secrecy) with AEAD ciphers only, the
// TLS 1.2 suites of the widely used "intermediate" server profile without
// its finite-field DHE ones; no plain-RSA key exchange, no CBC. For RSA
// and ECDSA certificates alike.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3: its three suites, all forward secret and AEAD.
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:prime256v1:secp384r1";
// ALPN: the one protocol served, in wire form.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Picks http/1.1 from the client's ALPN list; a client that offers only
// other protocols is refused with the no_application_protocol alert.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Group ids on the wire.
constexpr unsigned kX25519 = 0x001d;
constexpr unsigned kP256 = 0x0017;
constexpr unsigned kP384 = 0x0018;
// A connection's groups when its client would have it use P-384 but can
// do better: X25519 or P-256 cost the server a fraction of P-384's CPU.
constexpr char kFastGroups[] = "X25519:prime256v1";

// The 2-byte ids in a list of an extension after its 2-byte length;
// `stride_of` gives each entry's size from its start (2 for a list of
// groups, 4 + the key's length for a list of key shares).
template <class Stride>
std::vector<unsigned> GroupIds(const unsigned char* data, size_t size, Stride stride_of) {
  std::vector<unsigned> ids;
  for (size_t at = 2; at + 2 <= size;) {
    ids.push_back(static_cast<unsigned>(data[at] << 8 | data[at + 1]));
    const size_t stride = stride_of(data + at, size - at);
    if (stride == 0) break;
    at += stride;
  }
  return ids;
}

// The group OpenSSL would settle on by the client's order: its first key
// share of a group served (TLS 1.3), else its first such group; 0: none.
unsigned ClientsFirst(SSL* ssl, bool* fast_offered) {
  const unsigned char* data = nullptr;
  size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &size) != 1) return 0;
  const std::vector<unsigned> offered =
      GroupIds(data, size, [](const unsigned char*, size_t) { return size_t{2}; });
  *fast_offered = false;
  for (unsigned id : offered) *fast_offered = *fast_offered || id == kX25519 || id == kP256;
  std::vector<unsigned> order = offered;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &data, &size) == 1) {
    order = GroupIds(data, size, [](const unsigned char* entry, size_t left) {
      if (left < 4) return size_t{0};
      return size_t{4} + static_cast<size_t>(entry[2] << 8 | entry[3]);
    });
  }
  for (unsigned id : order) {
    if (id == kX25519 || id == kP256 || id == kP384) return id;
  }
  return 0;
}

// A client that would have the server use P-384 though it can do X25519
// or P-256 (as some systems' policies order their groups) gets those two
// for this connection: OpenSSL then takes its share of one of them, or
// asks for one (a HelloRetryRequest, one more round trip). A client that
// can do P-384 alone keeps it: no peer is refused for its groups.
int PreferFastGroups(SSL* ssl, int*, void*) {
  bool fast_offered = false;
  if (ClientsFirst(ssl, &fast_offered) == kP384 && fast_offered) {
    SSL_set1_groups_list(ssl, kFastGroups);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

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
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Every suite offered is strong, so the client's order decides (one
  // without AES hardware puts ChaCha20 first), as in that profile.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    *error = "cannot set the TLS cipher policy: " + OpenSslError();
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  SSL_CTX_set_client_hello_cb(ctx, PreferFastGroups, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    *error = "cannot use TLS certificate " + cert_file + ": " + OpenSslError();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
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
