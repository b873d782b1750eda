#!/usr/bin/env bash
# Builds bench/db_pool.cpp optimised (outside the test build) and runs it.
# Usage: bench/db_pool.sh [milliseconds per measurement] [idle limit, default 5]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TMPDIR:-/tmp}/drovanel-bench-db-pool"
c++ -std=c++20 -O2 -DNDEBUG -DDROVANEL_FIXTURES_DIR="\"$root/tests/fixtures\"" \
  -I"$root/src" -I"$root/tests" $(pkg-config --cflags libmariadb) \
  "$root/bench/db_pool.cpp" "$root"/src/db/*.cpp "$root/src/platform/env.cpp" "$root/src/platform/paths.cpp" \
  "$root/tests/fixtures/mariadb.cpp" "$root/tests/fixtures/tempdir.cpp" \
  -o "$out" $(pkg-config --libs libmariadb) -lfmt -pthread
exec "$out" "$@"
