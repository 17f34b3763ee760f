#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root, relaxed in tests/, bench/ and fuzz/) over every project
# .cpp in the compile database of build/tidy, JOBS files at a time; any finding fails it.
#   tidy.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}

# Only the compile database is needed, not a build. The tidy preset configures the tests,
# benchmarks and fuzz targets too, without NDEBUG so that asserts are checked.
cmake --preset tidy >/dev/null
db=build/tidy/compile_commands.json

root=$(pwd)
mapfile -t files < <(python3 - "$db" "$root" <<'PY'
import json, os, sys
db, root = sys.argv[1], sys.argv[2]
seen = sorted({os.path.normpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(db))})
print("\n".join(f for f in seen if f.startswith(root + "/") and "/build/" not in f[len(root):]))
PY
)
# A tracked .cpp the build leaves out (the engine comparison needs the benchmarks' peer engines)
# is named, not silently skipped.
while IFS= read -r f; do
  printf '%s\n' "${files[@]}" | grep -qxF "$root/$f" || echo "tidy: not in the compile database, not checked: $f"
done < <(git ls-files '*.cpp')

# Unused code that only clang sees: members, private fields, templates and constants nothing
# uses, internal functions only named and never called, and macros never expanded.
unused=(-Wunused-member-function -Wunused-private-field -Wunused-template -Wunneeded-internal-declaration
        -Wunused-const-variable -Wunused-macros)
extra=()
for w in "${unused[@]}"; do extra+=("--extra-arg=$w"); done

echo "tidy: ${#files[@]} files, $jobs at a time"
start=$(date +%s)
set +e
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 1 clang-tidy -p build/tidy --quiet "${extra[@]}" 2>&1 |
  grep -vE '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$'
codes=("${PIPESTATUS[@]}")
set -e
status=0
[ "${codes[1]}" -eq 0 ] || status=1
echo "tidy: $([ $status -eq 0 ] && echo clean || echo FINDINGS) in $(( $(date +%s) - start )) s"
exit $status
