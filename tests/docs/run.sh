#!/usr/bin/env bash
# Runs the examples of README.md, docs/*.md and the manual page as printed.
#
#   tests/docs/run.sh WEBAPI_HOST OUT_DIR
#
# In private mount, IPC and network namespaces (so 127.0.0.1:5080 is the
# namespace's own, the registry is a tmpfs copy of examples/etc, and the
# semaphore is the namespace's) it lays out what the examples expect:
#   OUT_DIR/root/build/{host/webapi-host, demo-cert.pem, demo-token, demo.pid}
#     as the demo leaves them in a source tree (the demo's examples run in
#     OUT_DIR/root);
#   /etc/webapi-host/, the installed service's token files (the manual's
#     examples and the documents' others), on an overlay of /etc (or a copy)
#     that only the namespace sees;
#   webapi-host on PATH.
# Then examples.test.mjs starts the servers and runs the examples. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$1
out=$2

if [ "${3:-}" = "--in-namespace" ]; then
  ip link set lo up
  mount -t tmpfs -o mode=0755,size=16m vorn-docs-test /usr/vorn/etc
  # /etc gets a private writable layer; none of it reaches the machine.
  mount -t tmpfs -o mode=0700 vorn-docs-etc "$out/etc-layer"
  mkdir "$out/etc-layer/upper" "$out/etc-layer/work"
  if ! mount -t overlay vorn-docs-etc \
    -o "lowerdir=/etc,upperdir=$out/etc-layer/upper,workdir=$out/etc-layer/work" /etc 2>/dev/null; then
    # No overlay here (e.g. /etc already on one too deep): a copy of /etc instead.
    mkdir "$out/etc-layer/copy"
    cp -a /etc/. "$out/etc-layer/copy/"
    mount --bind "$out/etc-layer/copy" /etc
  fi
  mkdir -m 0700 /etc/webapi-host
  rm -rf "${out:?}/root" "${out:?}/bin"
  mkdir -p "$out/root/build/host" "$out/bin"
  ln -s "$host" "$out/root/build/host/webapi-host"
  ln -s "$host" "$out/bin/webapi-host"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$out/root/build/demo-key.pem" -out "$out/root/build/demo-cert.pem" 2>/dev/null
  export PATH="$out/bin:$PATH" VORN_WEBAPI_HOST=$host VORN_DOCS_OUT=$out
  cd "$out"
  exec node --test --test-reporter=tap "$here/examples.test.mjs"
fi

mkdir -p "$out/etc-layer"
# The mount point of the namespace's tmpfs; created empty only when missing.
[ -d /usr/vorn/etc ] || mkdir -p /usr/vorn/etc
exec unshare --mount --ipc --net --propagation private "$0" "$host" "$out" --in-namespace
