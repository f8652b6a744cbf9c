#!/bin/sh
# Installs the build into a temporary prefix and builds a program outside the project
# against that copy, once through find_package(plexa) and once through pkg-config, then
# runs both and the installed plexa-ctl.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR CXX
set -eu
build=$1 src=$2 cxx=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null

cmake -S "$src/tests/install" -B "$tmp/cmake" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/outside"

# The package's version is the project's, so that pkg-config's version checks work.
version=$(sed -n 's/^project(plexa VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$(PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --modversion plexaclient)" = "$version" ]
flags=$(PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --cflags --libs plexaclient)
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++17 -Wall -Wextra -Werror "$src/tests/install/outside.cc" $flags -o "$tmp/outside-pc"
"$tmp/outside-pc"

"$tmp/prefix/bin/plexa-ctl" --help | grep -q "^Usage: plexa-ctl"
echo "installed copy works"
