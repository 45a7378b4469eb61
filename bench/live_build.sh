# Sourced by the live benchmarks (live_probe.sh, live_follow.sh, live_files_tree.sh) from the
# checkout's root: the Release build of `tevik`, the tests' steered reporter and the job
# simulator, and the node module the benchmark needs.
#   live_build MODULE        # builds $BUILD (build-rel) when needed, exports TEVIK_BUILD_DIR

live_build() {
  BUILD=${BUILD:-build-rel}
  # A folder that another kind of build made (no CMakeCache.txt) is taken as it is.
  if [ ! -e "$BUILD" ] || [ -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTEVIK_TESTS=OFF >/dev/null
    cmake --build "$BUILD" --target tevik live_reporter tevik-jobsim -j3 >/dev/null
  fi
  [ -d "node_modules/$1" ] || { echo "node_modules is missing (scripts/setup)" >&2; exit 1; }
  TEVIK_BUILD_DIR="$(cd "$BUILD" && pwd)"
  export TEVIK_BUILD_DIR
}
