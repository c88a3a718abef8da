#!/bin/sh
# Runs the test suite under valgrind's memcheck (R -d valgrind) against a
# build of this source tree in a temporary library, then reads valgrind's
# report: any invalid read or write, use of uninitialised memory or
# definitely lost block whose stack passes through velquist fails the run.
# The suite creates and drops engines with gc(), so their finalizers run
# under valgrind too. Ends with one line "N passed, N failed" (the tests
# and the valgrind report count one each).
# Usage: sh tools/valgrind.sh
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
if ! command -v valgrind > /dev/null 2>&1; then
  echo "valgrind is not installed"
  echo "0 passed, 1 failed"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/lib"
echo "== building velquist"
if ! R CMD INSTALL --preclean --clean --no-multiarch --library="$work/lib" "$root" > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "0 passed, 1 failed"
  exit 1
fi

echo "== test suite under valgrind (slow)"
passed=0
failed=0
log="$work/valgrind.log"
# The tests run in this one process: parallel workers would run outside valgrind.
TESTTHAT_PARALLEL=false R_LIBS="$work/lib" R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40 --log-file=$log" \
  --vanilla --no-echo --file=tools/run-tests.R > "$work/tests.log" 2>&1
tail -n 5 "$work/tests.log"
if grep -qE '^[0-9]+ passed, 0 failed$' "$work/tests.log"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "test suite failed"; fi

echo "== valgrind report"
Rscript - "$log" <<'EOF'
# Splits valgrind's log into its records (an error or a loss record with its
# stack) and keeps the ones of the kinds that fail the run whose stack
# passes through the package.
lines <- readLines(commandArgs(TRUE)[1])
lines <- sub("^==[0-9]+== ?", "", lines)
starts <- which(grepl("^(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap|.* are definitely lost in loss record)", lines))
ends <- c(starts[-1] - 1L, length(lines))
records <- Map(function(a, b) lines[a:b], starts, ends)
records <- lapply(records, function(r) r[seq_len(max(1L, which(r == "")[1] - 1L, na.rm = TRUE))])
ours <- Filter(function(r) any(grepl("velquist|/src/(bvn|engine|moments|r_call|study_list|external|init)\\.(cpp|h)", r)), records)
summary <- grep("ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:|still reachable:", lines, value = TRUE)
cat(summary, sep = "\n")
kinds <- table(vapply(records, function(r) sub(" of size.*| \\(.*| in loss record.*", "", r[1]), ""))
if (length(kinds)) cat("records:", paste(sprintf("%s (%d)", names(kinds), kinds), collapse = ", "), "\n")
cat(length(ours), "of", length(records), "records pass through velquist\n")
for (r in ours) cat("---", r, sep = "\n")
quit(status = if (length(ours) == 0L && length(summary) > 0L) 0 else 1)
EOF
if [ $? = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
