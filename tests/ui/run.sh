#!/usr/bin/env bash
# Runs the browser test of the administrator's page.
#
#   tests/ui/run.sh WEBAPI_HOST OUT_DIR
#
# Installs playwright-core and axe-core from the committed package-lock.json into OUT_DIR
# (npm ci, again only when the lock changed), then runs node's test runner
# in private mount and IPC namespaces with a tmpfs at /usr/vorn/etc, so the
# hosts it starts never see the machine's registry or take its semaphore.
# Chromium is $VORN_CHROMIUM, or chromium on PATH. Screenshots and the
# hosts' logs go to OUT_DIR. Needs root (namespaces, mount).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$1
out=$2

if [ "${3:-}" = "--in-namespace" ]; then
  mount -t tmpfs -o mode=0755,size=64m vorn-ui-test /usr/vorn/etc
  export VORN_WEBAPI_HOST=$host VORN_UI_OUT=$out
  cd "$out"
  exec node --test --test-reporter=tap "$here/page.test.mjs"
fi

mkdir -p "$out"
if ! cmp -s "$here/package-lock.json" "$out/installed-lock.json" ||
  [ ! -d "$out/node_modules/playwright-core" ] || [ ! -d "$out/node_modules/axe-core" ]; then
  rm -f "$out/installed-lock.json"
  cp "$here/package.json" "$here/package-lock.json" "$out/"
  (cd "$out" && npm ci --no-audit --no-fund --ignore-scripts)
  cp "$here/package-lock.json" "$out/installed-lock.json"
fi
# The mount point of the namespace's tmpfs; created empty only when missing.
[ -d /usr/vorn/etc ] || mkdir -p /usr/vorn/etc
exec unshare --mount --ipc --propagation private "$0" "$host" "$out" --in-namespace
