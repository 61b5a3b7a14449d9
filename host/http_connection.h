// An HTTP server whose connections a handler can end: ConnectionServer is
// an httplib::Server that runs each connection's keep-alive loop itself.
//
// A request whose body is left unread (refused before it was read, or cut
// off at a limit) must not keep its connection: the rest of the body would
// be read as the next request. cpp-httplib 0.11 keeps a connection open
// whatever the answer says, so the loop here asks, after each answer,
// whether a handler called CloseAfterResponse, and if so ends the
// connection gracefully: the answer is followed by the end of the stream,
// then what the client still sends is read and dropped for a short while
// (kLingerMs, kLingerBytes at most) so that it reads the answer rather than
// a reset; then the socket is closed.
//
// Otherwise the loop keeps httplib's rules: at most keep_alive_max_count
// requests, keep_alive_timeout between them, the read and write timeouts
// per socket operation, and an idle connection ends when the server stops.
// One buffered stream serves a connection's requests in turn, so requests
// sent back to back (pipelined) are all answered.
//
// Thread-safety: as httplib::Server. httplib serves each connection on one
// pool thread from its accept to its close; the static functions act on
// the connection and request of the calling thread.
#ifndef VORN_HOST_HTTP_CONNECTION_H_
#define VORN_HOST_HTTP_CONNECTION_H_

#include <httplib.h>
#include <stddef.h>

#include <functional>

namespace webapi_host {

class ConnectionServer : public httplib::Server {
 public:
  static constexpr int kLingerMs = 1000;
  static constexpr size_t kLingerBytes = 1 << 20;

  // Called on the serving thread before each request of a connection is
  // read (for per-request state kept in thread-local storage).
  void set_before_request(std::function<void()> before) { before_request_ = std::move(before); }

  // Ends the calling thread's connection once the answer being made is
  // written. The caller says so in the answer ("Connection: close").
  static void CloseAfterResponse();
  static bool ClosingAfterResponse();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits for the next request; false when there is none to wait for.
  bool WaitForRequest(socket_t sock) const;

  std::function<void()> before_request_;
};

}  // namespace webapi_host

#endif  // VORN_HOST_HTTP_CONNECTION_H_
