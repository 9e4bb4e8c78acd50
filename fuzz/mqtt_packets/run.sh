#!/usr/bin/env bash
# Builds the target with clang and libFuzzer in build/fuzz-mqtt and runs it over its seeds; extra arguments
# go to libFuzzer, e.g. fuzz/mqtt_packets/run.sh -runs=3000000
# The converter library is compiled by g++ without instrumentation: clang 14 crashes on its encoder.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz-mqtt
mkdir -p "$out"/json "$out"/corpus
includes=$(for d in lib-*/include platform/*/include; do printf -- '-I%s ' "$d"; done)
# shellcheck disable=SC2086
for f in lib-json/src/*.cpp; do
  o="$out/json/$(basename "$f" .cpp).o"
  [ "$o" -nt "$f" ] || g++-12 -std=c++20 -O2 -g $includes -Ilib-json/src -c "$f" -o "$o"
done
cmake -S . -B "$out"/libs -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVARO_SANITIZE=address,undefined -DPELVARO_BUILD_TESTS=OFF \
  -DPELVARO_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$out"/libs -j4 --target pelvaro_prometheus pelvaro_tsc pelvaro_sparkplug >/dev/null
# shellcheck disable=SC2086
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all $includes \
  -Ilib-pelvaro/src fuzz/mqtt_packets/mqtt_packets.cpp lib-subscriber/src/mqtt_packets.cpp \
  lib-subscriber/src/mqtt_connection.cpp lib-subscriber/src/sparkplug_state.cpp lib-pelvaro/src/arena.cpp \
  lib-pelvaro/src/ring.cpp lib-pelvaro/src/placement.cpp lib-pelvaro/src/topology.cpp "$out"/json/*.o \
  "$out"/libs/lib-prometheus/libpelvaro_prometheus.a "$out"/libs/lib-sparkplug/libpelvaro_sparkplug.a \
  "$out"/libs/lib-tsc/libpelvaro_tsc.a -lprometheus-cpp-core -lssl -lcrypto -lnuma -lpthread \
  -o "$out"/mqtt_packets_fuzz
exec "$out"/mqtt_packets_fuzz -close_fd_mask=2 "$out"/corpus fuzz/mqtt_packets/seeds "$@"
