#!/usr/bin/env bash
# Builds the panel (Release, build-release/) and runs one fault or load script of this folder.
# Loopback only, bounded in time, everything it starts is removed at the end. Not part of the
# test run.
#   bench/fault/run.sh slow_clients|agent_hang|database|soak [script options]
set -euo pipefail
cd "$(dirname "$0")/../.."
name=${1:?usage: bench/fault/run.sh slow_clients|agent_hang|database|soak [options]}
shift
scripts/install-deps --bench
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDROVANEL_TESTS=OFF >/dev/null
nice cmake --build build-release --target drovanel-email >/dev/null
exec /usr/bin/python3 "bench/fault/$name.py" "$@"
