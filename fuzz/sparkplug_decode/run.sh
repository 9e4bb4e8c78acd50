#!/usr/bin/env bash
# Builds the libraries with clang and libFuzzer instrumentation in build/fuzz-sparkplug and runs the target
# over its seeds; extra arguments go to libFuzzer, e.g. fuzz/sparkplug_decode/run.sh -runs=3000000
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz-sparkplug
cmake -S . -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVARO_SANITIZE=address,undefined -DPELVARO_BUILD_TESTS=OFF \
  -DPELVARO_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
# The decoder's own sources are compiled here, so the build needs only the libraries below them.
cmake --build "$out" -j4 --target pelvaro_buffers >/dev/null
includes=$(for d in lib-*/include platform/*/include; do printf -- '-I%s ' "$d"; done)
# shellcheck disable=SC2046,SC2086
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all $includes \
  fuzz/sparkplug_decode/sparkplug_decode.cpp lib-subscriber/src/decode.cpp lib-subscriber/src/sparkplug_state.cpp \
  -Wl,--start-group "$out"/lib-arrow/libpelvaro_buffers.a "$out"/lib-hierarchy/libpelvaro_hierarchy.a \
  "$out"/lib-sparkplug/libpelvaro_sparkplug.a "$out"/platform/arrow/libpelvaro_arrow.a -Wl,--end-group -lpthread \
  -o "$out"/sparkplug_decode_fuzz
mkdir -p "$out"/corpus
exec "$out"/sparkplug_decode_fuzz -close_fd_mask=2 "$out"/corpus fuzz/sparkplug_decode/seeds "$@"
