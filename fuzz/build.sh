#!/usr/bin/env bash
# Builds the libFuzzer targets into fuzz/out/ (never part of the default build).
#
#   fuzz/build.sh        # needs clang 16 or newer: apt-get install clang-16 libclang-rt-16-dev
#   mkdir -p fuzz/out/corpus/block
#   ZURUVER_FUZZ_SEEDS=fuzz/out/corpus/block fuzz/out/fuzz_block -runs=0   # valid seeds
#   fuzz/out/fuzz_block -max_total_time=600 fuzz/out/corpus/block
#
# fuzz_archive and fuzz_doz work the same way. The mutation tests in ctest (pakri, ledra and
# query *Fuzz*) are the fast, always-on counterpart.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${CXX:-}
if [[ -z "$CXX" ]]; then
  for c in clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$c" >/dev/null; then CXX=$c; break; fi
  done
fi
if [[ -z "$CXX" ]]; then
  echo "need clang++ 16 or newer (apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi

# libstdc++ 12 gates std::expected on the C++20 concepts macro, which clang 16 does not
# announce yet although it implements what <expected> needs.
COMMON=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
        -O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer -Isrc
        $(pkg-config --cflags spdlog fmt libxxhash liblz4))
LIBS=($(pkg-config --libs spdlog fmt libxxhash liblz4) -lpthread)

# The library sources are compiled once, with coverage for the fuzzer, in parallel.
mkdir -p fuzz/out/obj
mapfile -t SRCS < <(find src/core src/pakri src/ledra src/query -name '*.cc' ! -name '*_test.cc' |
                    sort)
export CXX
printf '%s\n' "${SRCS[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  'o=fuzz/out/obj/$(echo "{}" | tr / _).o; "$CXX" "$@" -fsanitize=fuzzer-no-link -c "{}" -o "$o"' \
  sh "${COMMON[@]}"
for target in fuzz_archive fuzz_block fuzz_doz; do
  echo "building fuzz/out/$target with $CXX"
  "$CXX" "${COMMON[@]}" -fsanitize=fuzzer "fuzz/$target.cc" fuzz/out/obj/*.o "${LIBS[@]}" \
    -o "fuzz/out/$target"
done
