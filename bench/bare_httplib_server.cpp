// bare_httplib_server: the least an HTTP server on cpp-httplib can do for a
// /webapi request: answer every POST /webapi with the bytes of one file,
// read once at start. The HTTP benchmark runs it beside webapi-host with the
// same answer, connections and duration, as the yardstick of the library.
//
//   bare_httplib_server PORT ANSWER_FILE [THREADS]
// Prints "listening on PORT" once it accepts; stops on SIGTERM or SIGINT.
#include <httplib.h>
#include <signal.h>
#include <stdio.h>

#include <string>
#include <thread>

#include "bare_server.h"

int main(int argc, char** argv) {
  BareServerArgs args;
  if (!ParseBareServerArgs(argc, argv, "PORT ANSWER_FILE [THREADS]", &args)) return 2;
  const std::string& answer = args.answer;
  const int port = args.port;
  const size_t threads = args.threads;

  httplib::Server server;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_tcp_nodelay(true);  // as any server of small answers; without it, 40 ms ACK stalls
  server.Post("/webapi", [&answer](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  if (!server.bind_to_port("127.0.0.1", port)) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 2;
  }
  const sigset_t stop = BlockStopSignals();
  std::thread waiter([&server, stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    server.stop();
  });
  printf("listening on %d\n", port);
  fflush(stdout);
  server.listen_after_bind();
  waiter.join();
  return 0;
}
