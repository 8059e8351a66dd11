#!/usr/bin/env bash
# The include check on throw-away trees: it passes a tree whose folders point
# one way, and fails two folders that include each other, two whose targets
# link each other, and a loop of links through three; then it passes the
# source tree.   check_includes_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?source dir}
check="$src/.ci/check-includes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# tree NAME FILE=CONTENT... : a fresh tree under $work/NAME.
tree() {
  local dir="$work/$1"; shift
  mkdir -p "$dir"
  for spec in "$@"; do
    mkdir -p "$dir/$(dirname "${spec%%=*}")"
    printf '%b\n' "${spec#*=}" >"$dir/${spec%%=*}"
  done
  echo "$dir"
}
# expect NAME RC TEXT DIR: the check of DIR exits RC and says TEXT.
expect() {
  local out rc
  out=$(bash "$check" "$4" 2>&1)
  rc=$?
  if [[ $rc != "$2" || $out != *"$3"* ]]; then
    printf 'FAIL %s: exit %s, wanted %s with "%s"; said:\n%s\n' "$1" "$rc" "$2" "$3" "$out"
    failed=1
  else
    printf 'ok %s\n' "$1"
  fi
}

one_way=$(tree one_way 'alpha/a.h=#include "beta/b.h"' 'beta/b.h=int b;' \
  'alpha/CMakeLists.txt=add_library(krg_alpha STATIC a.cpp)\ntarget_link_libraries(krg_alpha PUBLIC krg_beta)' \
  'beta/CMakeLists.txt=add_library(krg_beta STATIC b.cpp)')
expect "one way" 0 "include directions: ok" "$one_way"

includes=$(tree includes 'alpha/a.h=#include "beta/b.h"' 'beta/b.cpp=  #  include "alpha/a.h"' 'beta/b.h=int b;')
expect "two folders include each other" 1 \
  'folders alpha and beta include each other: alpha/a.h includes "beta/b.h"; beta/b.cpp includes "alpha/a.h"' \
  "$includes"

links=$(tree links 'alpha/a.cpp=int a;' 'beta/b.cpp=int b;' \
  'alpha/CMakeLists.txt=add_library(krg_alpha STATIC a.cpp)\ntarget_link_libraries(krg_alpha\n  PUBLIC krg_beta)' \
  'beta/CMakeLists.txt=add_library(krg_beta STATIC b.cpp)\nset(UP krg_alpha)\ntarget_link_libraries(krg_beta PRIVATE ${UP})')
expect "two folders link each other" 1 "folders alpha and beta link each other" "$links"

loop=$(tree loop 'alpha/a.cpp=int a;' 'beta/b.cpp=int b;' 'gamma/c.cpp=int c;' \
  'alpha/CMakeLists.txt=add_library(krg_alpha STATIC a.cpp)\ntarget_link_libraries(krg_alpha PUBLIC krg_beta)' \
  'beta/CMakeLists.txt=add_library(krg_beta STATIC b.cpp)\ntarget_link_libraries(krg_beta PUBLIC krg_gamma)' \
  'gamma/CMakeLists.txt=add_library(krg_gamma STATIC c.cpp)\ntarget_link_libraries(krg_gamma PUBLIC krg_alpha)')
expect "a loop of links" 1 "folders link in a loop: " "$loop"

# The shared declarations and the platform include each other freely.
shared=$(tree shared 'include/krgtypes.h=#include "platform.h"' 'platform/platform.h=#include "krgtypes.h"' \
  'alpha/a.h=#include "propr.h"')
expect "shared declarations aside" 0 "include directions: ok" "$shared"

# A layer of the rule table that includes a layer above it.
upward=$(tree upward 'store/base/x.h=#include "store/page/page.h"' 'store/page/page.h=int p;')
expect "a layer includes one above it" 1 \
  'store/base/x.h: includes "store/page/page.h", which is not below its layer' "$upward"

expect "the source tree" 0 "include directions: ok" "$src"
exit "$failed"
