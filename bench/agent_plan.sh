#!/usr/bin/env bash
# Builds bench/agent_plan.cpp optimised (outside the test build) and runs it.
# Usage: bench/agent_plan.sh [rounds, default 20]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TMPDIR:-/tmp}/drovanel-bench-agent-plan"
agent_srcs=$(ls "$root"/agent/src/*.cpp | grep -v '/main.cpp$')
c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -I"$root/agent/src" $(pkg-config --cflags libcurl libcares) \
  "$root/bench/agent_plan.cpp" $agent_srcs "$root/src/contract/contract.cpp" "$root"/src/platform/*.cpp \
  -o "$out" $(pkg-config --libs libcares libxcrypt) -lspdlog -lfmt -lssl -lcrypto -ldl -pthread
exec "$out" "$@"
