#!/usr/bin/env bash
# Checks the page's JavaScript (ui/www), its browser test (tests/ui) and the
# documentation's examples test (tests/docs) with ESLint (eslint.config.mjs
# here).
#
#   scripts/js-lint/run.sh OUT_DIR
#
# Installs ESLint from the committed package-lock.json into OUT_DIR (npm ci,
# again only when the lock changed; needs the npm registry the first time)
# and runs it from the source root. Any finding fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)

if ! cmp -s "$here/package-lock.json" "$out/installed-lock.json" ||
  [ ! -x "$out/node_modules/.bin/eslint" ]; then
  rm -f "$out/installed-lock.json"
  cp "$here/package.json" "$here/package-lock.json" "$out/"
  (cd "$out" && npm ci --no-audit --no-fund --ignore-scripts)
  cp "$here/package-lock.json" "$out/installed-lock.json"
fi
# The configuration sits beside the installed packages that it imports.
cp "$here/eslint.config.mjs" "$out/"
cd "$here/../.."
exec "$out/node_modules/.bin/eslint" --max-warnings 0 --config "$out/eslint.config.mjs" \
  ui/www tests/ui tests/docs
