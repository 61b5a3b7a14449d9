// The access line's fields in order.
#include "host/http/access_line.h"

#include <stdio.h>

namespace webapi_host {

std::string AccessLine(std::string_view method, std::string_view peer, const CallNote& note,
                       int status, std::optional<double> took_ms) {
  char took[32] = "-";
  if (took_ms) snprintf(took, sizeof took, "%.1fms", *took_ms);
  std::string line;
  line.reserve(64 + method.size() + peer.size() + note.call.size() + note.outcome.size());
  line += "access ";
  line += method;
  line += ' ';
  line += peer;
  line += ' ';
  line += note.call;
  line += " -> ";
  line += std::to_string(status);
  line += ' ';
  line += note.outcome;
  line += ' ';
  line += took;
  return line;
}

}  // namespace webapi_host
