// The TLS side of `serve --tls-cert FILE --tls-key FILE`: a server context
// of OpenSSL (through Asio) that holds the certificate chain and its
// private key, speaks TLS 1.2 and later only, and has compression and
// renegotiation off. TLS 1.2 offers ECDHE key exchange with AES-GCM and
// ChaCha20-Poly1305 only (no plain-RSA key exchange, no CBC), TLS 1.3 its
// own suites; groups X25519, P-256, P-384, where a client that would have
// P-384 but also offers X25519 or P-256 is held to those two (P-384 costs
// the server several times their CPU per handshake); ALPN http/1.1 (a
// client that offers only other protocols is refused).
//
// Thread-safety: built once at start; OpenSSL contexts may then be shared
// by connections on any thread.
#ifndef VORN_HOST_TLS_CONTEXT_H_
#define VORN_HOST_TLS_CONTEXT_H_

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace webapi_host {

// The context, or nullptr with a one-line *error (which file, and why).
std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& cert_file,
                                                          const std::string& key_file,
                                                          std::string* error);

}  // namespace webapi_host

#endif  // VORN_HOST_TLS_CONTEXT_H_
