#!/bin/sh
# Builds velquist with AddressSanitizer and UndefinedBehaviorSanitizer into a
# temporary library, then runs the test suite and a fuzz batch against it.
# R itself is not instrumented, so the sanitizer runtime is preloaded. Every
# report goes to a log file; a report in which velquist appears, any report
# of undefined behaviour, or a failing test or fuzz call fails the run.
# Ends with one line "N passed, N failed" (the tests, the fuzz batch and the
# sanitizer logs count one each).
# Usage: sh tools/sanitize.sh [fuzz calls (default 1500)] [fuzz seed (default 11)]
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
count=${1:-1500}
seed=${2:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

cxx=$(R CMD config CXX | cut -d' ' -f1)
asan=$($cxx -print-file-name=libasan.so)
if [ ! -f "$asan" ]; then
  echo "no libasan.so for $cxx: cannot run the sanitizers"
  echo "0 passed, 1 failed"
  exit 1
fi

# The package's own src/Makevars stays untouched: these flags come from a
# user Makevars that only this build reads.
cat > "$work/Makevars" <<'EOF'
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
LDFLAGS = -fsanitize=address,undefined
EOF
mkdir -p "$work/lib" "$work/logs"
echo "== building velquist with -fsanitize=address,undefined"
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --clean --no-multiarch --no-test-load \
    --library="$work/lib" "$root" > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "0 passed, 1 failed"
  exit 1
fi
# The build must really be instrumented (R cannot load it without the
# preloaded runtime, hence --no-test-load).
if ! grep -q -- "-fsanitize=address,undefined" "$work/install.log"; then
  echo "the sanitizer flags did not reach the compiler"
  echo "0 passed, 1 failed"
  exit 1
fi

# Leaks are detected, and reported only where velquist is on the stack (R
# and the tools it starts leak by design at exit). Allocation failures
# return null, as without the sanitizer, so huge requests still end in
# std::bad_alloc; requests above 2 GB fail the same way, since the
# address-space limit that bounds them elsewhere cannot coexist with the
# sanitizer's shadow memory.
ASAN_OPTIONS="log_path=$work/logs/asan:detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=2048:hard_rss_limit_mb=6144:detect_odr_violation=0:handle_segv=1:print_summary=1"
UBSAN_OPTIONS="log_path=$work/logs/ubsan:print_stacktrace=1:halt_on_error=1"
LD_PRELOAD="$asan"
R_LIBS="$work/lib"
export ASAN_OPTIONS UBSAN_OPTIONS LD_PRELOAD R_LIBS

passed=0
failed=0
echo "== test suite"
# In this one process, as the sanitizer run has always been.
TESTTHAT_PARALLEL=false Rscript tools/run-tests.R 2>&1 | tee "$work/tests.log"
if grep -qE '^[0-9]+ passed, 0 failed$' "$work/tests.log"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "test suite failed"; fi

echo "== fuzz batch: seed $seed, $count calls"
Rscript tools/fuzz.R --seed "$seed" --count "$count" --lib "$work/lib" --memory 0 --timeout 60 --long 2000 --quiet 2>&1 | tee "$work/fuzz.log"
if grep -qE '^[0-9]+ passed, 0 failed$' "$work/fuzz.log"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "fuzz batch failed"; fi
unset LD_PRELOAD

echo "== sanitizer logs"
reports=0
for log in "$work"/logs/*; do
  [ -f "$log" ] || continue
  if grep -q "runtime error" "$log" || grep -qE "velquist|/src/(bvn|engine|moments|r_call|study_list|external|init)\.(cpp|h)" "$log"; then
    echo "--- $(basename "$log")"
    cat "$log"
    reports=$((reports + 1))
  fi
done
logs=$(ls "$work/logs" | wc -l)
echo "$logs log files from processes that reported at exit, $reports attributable to velquist or undefined behaviour"
if [ "$reports" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
