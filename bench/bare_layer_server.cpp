// bare_layer_server: the host's own HTTP layer (listener and its threads,
// screening, credential, handler gate, access lines) answering every POST /webapi with
// the bytes of one file, read once at start, instead of calling a module.
// The HTTP benchmark runs it beside webapi-host with the same answer,
// connections and duration, so that what the host adds over its layer shows.
//
//   bare_layer_server PORT ANSWER_FILE [THREADS [TOKEN_FILE]]
// TOKEN_FILE is the bearer token that requests must carry, as for
// webapi-host serve (created when missing). Prints "listening on PORT" once
// it accepts; stops on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bare_server.h"
#include "host/auth/token.h"
#include "host/ops/log_sink.h"
#include "host/server/http_listener.h"

int main(int argc, char** argv) {
  BareServerArgs args;
  if (!ParseBareServerArgs(argc, argv, "PORT ANSWER_FILE [THREADS [TOKEN_FILE]]", &args)) return 2;
  const std::string& answer = args.answer;
  const std::string token_file = argc > 4 ? argv[4] : "bare_layer_server.token";

  std::string token;
  std::string error;
  bool created = false;
  if (!webapi_host::LoadOrCreateToken(token_file, &token, &created, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  const sigset_t stop = BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);

  webapi_host::LogSink log;
  webapi_host::ListenerConfig config;
  config.token = &token;
  config.limits.handlers = args.threads;
  config.log = &log;
  config.responder = [&answer](bool, const std::string&, std::string_view,
                               webapi_host::CallNote* note) {
    note->call = "bare";
    note->outcome = "success";
    webapi_host::HttpAnswer reply;
    reply.body = webapi_host::AnswerText(answer);
    return reply;
  };
  auto listener = webapi_host::HttpListener::Open(config, "127.0.0.1", args.port, &error);
  if (!listener) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  printf("listening on %d\n", listener->port());
  fflush(stdout);
  log.Start();
  std::thread waiter([&listener, stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    listener->Stop();
  });
  if (!listener->Run()) _exit(0);  // a handler still runs: end without unloading
  waiter.join();
  log.Stop(std::chrono::seconds(1));
  return 0;
}
