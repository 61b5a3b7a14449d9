#!/bin/bash
# scripts/check-includes.sh [ROOT]: the host's includes point one way.
#
# The host's code lives in rooms, host/ROOM/, each built as a library of its
# own (host/CMakeLists.txt). A file of a room may include its own room and
# the rooms below it, never one above it. ROOM_ORDER below is the one home
# of the order. Fails, naming the file and line, on:
#   - an include of "host/ROOM/..." where ROOM is above the file's room;
#   - an include of "host/..." that names no room;
#   - a C++ file under host/ that is not in a room.
# Includes of support/, platform/, ui/ and system headers are not checked
# here (each room's CMakeLists.txt links what it uses). ROOT is the source
# tree (the one this script is in by default); run by scripts/test.sh's
# style stage and, on a small tree with a wrong include, by
# tests/scripts/check_includes_test.sh.
set -euo pipefail

# Bottom first.
ROOM_ORDER=(core auth http ops api link server cli)

root=${1:-"$(dirname "$0")/.."}
if [[ ! -d $root/host ]]; then
  echo "check-includes: no host/ in $root" >&2
  exit 2
fi

declare -A rank
for i in "${!ROOM_ORDER[@]}"; do
  rank[${ROOM_ORDER[$i]}]=$i
done
order=${ROOM_ORDER[*]}
order=${order// / < }

faults=0
fault() {
  echo "check-includes: $*" >&2
  faults=$((faults + 1))
}

while IFS= read -r -d '' file; do
  rel=${file#"$root"/}
  room=${rel#host/}
  room=${room%%/*}
  if [[ $rel != host/*/* || -z ${rank[$room]+set} ]]; then
    fault "$rel: not in a room of host/ ($order)"
    continue
  fi
  while IFS=: read -r line target; do
    to=${target#host/}
    to=${to%%/*}
    if [[ $target != host/*/* || -z ${rank[$to]+set} ]]; then
      fault "$rel:$line: includes \"$target\", which is in no room ($order)"
    elif ((rank[$to] > rank[$room])); then
      fault "$rel:$line: $room includes \"$target\" of $to, a room above it ($order)"
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"host/' "$file" |
    sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
done < <(find "$root/host" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) \
  -print0 | sort -z)

if ((faults > 0)); then
  echo "check-includes: $faults include(s) point the wrong way" >&2
  exit 1
fi
