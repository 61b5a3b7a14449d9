// The limits of the host and their defaults, in one place: the ones an
// option sets, each with the option's allowed range (the options' parsing,
// errors and help are made from these), and the fixed ones on what a
// client, a token file or an audit record may hold and how long each step
// of a connection may take. What only tunes one part's inside (buffer and
// block sizes, caches, retry and sweep times) stays with that part.
//
// Thread-safety: constants and a plain value.
#ifndef VORN_HOST_SERVER_LIMITS_H_
#define VORN_HOST_SERVER_LIMITS_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>

namespace webapi_host {

// A number option's default and the values it takes.
struct LimitRange {
  long long preset;
  long long min;
  long long max;
};

// Set by options (see ServerLimits for what each means).
constexpr LimitRange kHandlersRange{8, 1, 256};                 // --threads
constexpr LimitRange kMaxBodyRange{1024 * 1024, 1, 1LL << 30};  // --max-body
constexpr LimitRange kMaxQueryRange{4096, 1, 1 << 20};          // --max-query
constexpr LimitRange kMaxConnectionsRange{1024, 1, 1 << 20};    // --max-connections
constexpr LimitRange kMaxQueueRange{64, 0, 1 << 20};            // --max-queue
constexpr LimitRange kAnswerMemoryRange{128, 0, 1 << 20};       // --answer-memory, MiB
constexpr LimitRange kLockWaitRange{10, 0, 3600};               // --lock-wait, seconds
constexpr LimitRange kPeerRateRange{20, 0, 100000};             // --peer-rate, a second
constexpr LimitRange kRegistryTimeoutRange{60, 1, 7200};        // --registry-timeout, seconds

// Fixed.
// Largest request head (request line and header fields) that is buffered.
constexpr size_t kMaxHeadBytes = 16 * 1024;
// Seconds a client may take for a request head once its first byte came.
constexpr int kHeadTimeoutSeconds = 10;
// Seconds a connection may stay idle before (or between) requests.
constexpr int kIdleTimeoutSeconds = 5;
// Seconds a client may take to send a body, and to take an answer.
constexpr int kBodyTimeoutSeconds = 30;
constexpr int kWriteTimeoutSeconds = 30;
// A connection that ends after an answer reads and drops what the client
// still sends, this long and this much at most.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;
// At the connection cap, a connection that received less than this many
// bytes a second, counted once it is this long in its phase, is the first
// to give way (connection_shedding.h).
constexpr uint64_t kMinBytesPerSecond = 500;
constexpr int64_t kSlowAfterMillis = 1000;
// A peer's burst of new connections: this many times its rate a second
// (peer_rate.h).
constexpr size_t kPeerBurstPerRate = 2;
// Seconds that running handlers get to finish once a stop is asked for.
constexpr int kStopGraceSeconds = 10;
// The answer's "Retry-After" on 503.
constexpr int kRetryAfterSeconds = 1;
// Deepest nesting of arrays and objects that a request may carry
// (json_text.h).
constexpr unsigned kMaxJsonDepth = 64;
// Largest token file that is read, and the fewest hex digits (128 bits)
// of a token it may hold (token.h).
constexpr size_t kMaxTokenFileBytes = 4096;
constexpr size_t kMinTokenHexDigits = 32;
// An audited ID longer than this is cut; an audit line holds about this
// much at most; this many audit lines may wait for the journal or the
// log, more are dropped (audit.h).
constexpr size_t kMaxAuditIdBytes = 1024;
constexpr size_t kMaxAuditLineBytes = 3072;
constexpr size_t kMaxAuditQueuedLines = 4096;
// The recent unpairings kept for GET /audit: this many calls, this many
// IDs of each, each cut at this length (recent_unpairings.h).
constexpr size_t kMaxRecentUnpairings = 200;
constexpr size_t kMaxRecentIds = 50;
constexpr size_t kMaxRecentIdBytes = 256;

// The limits that options set, with their defaults.
struct ServerLimits {
  size_t handlers = kHandlersRange.preset;               // running at once (one more I/O thread)
  size_t max_body = kMaxBodyRange.preset;                // bytes of a request body, decoded
  size_t max_query = kMaxQueryRange.preset;              // bytes of the raw query string
  size_t max_connections = kMaxConnectionsRange.preset;  // open at once
  size_t max_queue = kMaxQueueRange.preset;              // calls waiting for a handler; beyond: 503
  // New connections a second from one peer that is not loopback, with a
  // burst of kPeerBurstPerRate times it; beyond them refused; 0: no limit.
  size_t peer_rate = kPeerRateRange.preset;
  // MiB of answers being made and written at once (answer_budget.h); 0: no budget.
  size_t answer_memory_mib = kAnswerMemoryRange.preset;
  // Seconds a writer of the registry waits for its semaphore before it
  // fails (704); `call` takes it too.
  size_t lock_wait_s = kLockWaitRange.preset;
  // Seconds a call to the registry process (--registry-socket) may take
  // from its send to its whole answer; more than the registry's lock wait
  // so that a delete waiting for the semaphore gets its 704.
  size_t registry_timeout_s = kRegistryTimeoutRange.preset;
};

}  // namespace webapi_host

#endif  // VORN_HOST_SERVER_LIMITS_H_
