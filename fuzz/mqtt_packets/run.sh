#!/usr/bin/env bash
# Builds the libraries with clang and libFuzzer instrumentation in build/fuzz-mqtt and runs the target over
# its seeds; extra arguments go to libFuzzer, e.g. fuzz/mqtt_packets/run.sh -runs=3000000
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz-mqtt
cmake -S . -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVARO_SANITIZE=address,undefined -DPELVARO_BUILD_TESTS=OFF \
  -DPELVARO_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$out" -j4 --target pelvaro_engine >/dev/null
includes=$(for d in lib-*/include platform/*/include; do printf -- '-I%s ' "$d"; done)
libs=$(find "$out" -name 'libpelvaro_*.a' | sort | tr '\n' ' ')
# shellcheck disable=SC2086
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all $includes \
  fuzz/mqtt_packets/mqtt_packets.cpp -Wl,--start-group $libs -Wl,--end-group \
  -lprometheus-cpp-core -lssl -lcrypto -lnuma -lpthread -o "$out"/mqtt_packets_fuzz
mkdir -p "$out"/corpus
exec "$out"/mqtt_packets_fuzz -close_fd_mask=2 "$out"/corpus fuzz/mqtt_packets/seeds "$@"
