#!/usr/bin/env bash
# Builds the target with clang and libFuzzer and runs it over its seeds; extra arguments go to libFuzzer,
# e.g. fuzz/feed_texts/run.sh -runs=3000000
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz-feed-texts
mkdir -p "$out"/corpus
includes=$(for d in lib-*/include platform/*/include; do printf -- '-I%s ' "$d"; done)
# shellcheck disable=SC2086
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all $includes -Ibin-main/src \
  fuzz/feed_texts/feed_texts.cpp lib-prometheus/src/utf8.cpp bin-main/src/metrics_message.cpp -o "$out"/feed_texts_fuzz
exec "$out"/feed_texts_fuzz -close_fd_mask=2 "$out"/corpus fuzz/feed_texts/seeds "$@"
