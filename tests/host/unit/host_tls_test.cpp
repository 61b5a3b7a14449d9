// The key exchange group the host's TLS context settles on, per the
// groups a client offers and the key share it sends first: a handshake in
// memory between the context (tls_context.h) and an OpenSSL client.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "host/server/tls_context.h"

namespace {

// A P-256 certificate and its key in a directory of the test's own.
class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/host_tls_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null";
    ASSERT_EQ(0, system(make.c_str()));
  }
  void TearDown() override {
    if (!dir_.empty()) {
      EXPECT_EQ(0, system(("rm -rf " + dir_).c_str()));
    }
  }
  std::string dir_;
};

// Moves what `from` wrote to `to`'s input.
void Carry(BIO* from, BIO* to) {
  char buf[16384];
  int n;
  while ((n = BIO_read(from, buf, sizeof buf)) > 0) BIO_write(to, buf, n);
}

struct Outcome {
  bool done = false;
  int group = 0;  // the NID settled on
};

// A handshake of a client offering `groups` (its key share: the first)
// at `version` with a server of `server_ctx`.
Outcome Handshake(SSL_CTX* server_ctx, const char* groups, int version) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(client_ctx, version);
  SSL_CTX_set_max_proto_version(client_ctx, version);
  EXPECT_EQ(1, SSL_CTX_set1_groups_list(client_ctx, groups));
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  BIO* c_in = BIO_new(BIO_s_mem());
  BIO* c_out = BIO_new(BIO_s_mem());
  BIO* s_in = BIO_new(BIO_s_mem());
  BIO* s_out = BIO_new(BIO_s_mem());
  SSL_set_bio(client, c_in, c_out);
  SSL_set_bio(server, s_in, s_out);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  Outcome out;
  for (int round = 0; round < 10 && !out.done; ++round) {
    const int c = SSL_do_handshake(client);
    Carry(c_out, s_in);
    const int s = SSL_do_handshake(server);
    Carry(s_out, c_in);
    out.done = c == 1 && s == 1;
  }
  if (out.done) out.group = SSL_get_negotiated_group(server);
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return out;
}

TEST_F(TlsContextTest, AClientThatWouldHaveP384ButCanDoBetterGetsX25519OrP256) {
  std::string error;
  auto context = webapi_host::MakeTlsContext(dir_ + "/cert.pem", dir_ + "/key.pem", &error);
  ASSERT_NE(nullptr, context) << error;
  struct {
    const char* groups;
    int version;
    int group;
  } cases[] = {
      {"X25519:P-256:P-384", TLS1_3_VERSION, NID_X25519},
      // A P-384 share first: asked again for X25519 (or P-256).
      {"P-384:X25519:P-256", TLS1_3_VERSION, NID_X25519},
      {"P-384:P-256", TLS1_3_VERSION, NID_X9_62_prime256v1},
      // The client's own fast choice stays.
      {"P-256:X25519", TLS1_3_VERSION, NID_X9_62_prime256v1},
      // P-384 alone is still served.
      {"P-384", TLS1_3_VERSION, NID_secp384r1},
      // TLS 1.2 by the client's order (its list must hold the
      // certificate's P-256 there).
      {"P-384:X25519:P-256", TLS1_2_VERSION, NID_X25519},
      {"P-384:P-256", TLS1_2_VERSION, NID_X9_62_prime256v1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.groups) + (c.version == TLS1_3_VERSION ? " TLS 1.3" : " TLS 1.2"));
    const Outcome out = Handshake(context->native_handle(), c.groups, c.version);
    ASSERT_TRUE(out.done);
    EXPECT_EQ(c.group, out.group) << OBJ_nid2sn(out.group);
  }
}

}  // namespace
