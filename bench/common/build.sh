# Sourced by the benchmarks' run scripts.
#
# bench_build <build folder> <target>...: configures the folder in Release
# (tests off) and builds the targets. With BENCH_PREBUILT=1 the folder is a
# build made already, of any type, holding the targets (bench/run-small, the
# CTest entry "benchmarks_small", runs every benchmark so on the build at
# hand): nothing is configured or built.
bench_build() {
  local build=$1
  shift
  if [ "${BENCH_PREBUILT:-0}" = 1 ]; then
    return 0
  fi
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}
