#!/usr/bin/env bash
# The layer check against small trees of its own: each case is a tree of a few files, run
# through a copy of the script, and the expected outcome.
set -euo pipefail
script=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-layers-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

# run_case NAME EXPECTED_STATUS EXPECTED_LINE FILE=INCLUDE...
run_case() {
  local name=$1 expected=$2 line=$3
  shift 3
  local root="$scratch/$name"
  mkdir -p "$root/scripts"
  cp "$script" "$root/scripts/check-layers"
  for spec in "$@"; do
    local file=${spec%%=*} include=${spec#*=}
    mkdir -p "$root/src/$(dirname "$file")"
    echo "#include \"$include\"" >>"$root/src/$file"
  done
  local status=0 output
  output=$(bash "$root/scripts/check-layers" 2>&1) || status=$?
  if [ "$status" -ne "$expected" ] || ! grep -qF -- "$line" <<<"$output"; then
    echo "FAIL $name: status $status (wanted $expected), output:"
    echo "$output"
    failures=$((failures + 1))
  fi
}

run_case downward 0 "" \
  shared/version/version_metadata.cpp=shared/base/error.hpp
# A launcher header of a lower layer is still the application's.
run_case shared_to_lower_launcher 1 \
  "src/shared/version/version_metadata.cpp (shared) includes launcher/lang.hpp (launcher)" \
  shared/version/version_metadata.cpp=launcher/lang.hpp
run_case shared_to_unmapped_launcher 1 "includes launcher/nowhere.hpp (launcher)" \
  shared/base/error.cpp=launcher/nowhere.hpp
# The ground floor needs nothing of the platform layer above it.
run_case shared_upward 1 "src/shared/base/process.cpp (0) includes shared/platform/platform.hpp (2)" \
  shared/base/process.cpp=shared/platform/platform.hpp
run_case launcher_upward 1 "src/launcher/lang.cpp (12) includes launcher/app/panel.hpp (19)" \
  launcher/lang.cpp=launcher/app/panel.hpp
run_case launcher_to_shared 0 "" \
  launcher/app/panel.cpp=shared/base/error.hpp

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "check-layers: all cases passed"
