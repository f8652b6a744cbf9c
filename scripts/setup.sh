#!/usr/bin/env bash
# Installs from Debian what a part of the project needs and the machine lacks, says what it
# installs, and shows apt's own progress:
#   scripts/setup.sh build   building plexa: a compiler, CMake, Ninja and SQLite (its results files)
#   scripts/setup.sh tools   the above and plexa-ctl's CLI11 and nlohmann-json
#   scripts/setup.sh web     the above and plexa-web's Boost.Beast and Asio
#   scripts/setup.sh test    everything the test command needs (the default)
# The test part adds GoogleTest, Python 3, groff for the manual pages, dpkg-dev and file for
# the Debian package, pkg-config for the install test; clang with libFuzzer for the fuzz
# targets (PLEXA_FUZZ=0 leaves them out); Debian's Chromium, chromium-driver and
# python3-selenium for the browser test (PLEXA_BROWSER_TEST=0 leaves them out); and for
# plexa-sweep gnuplot, bubblewrap, iproute2, and a one-node Slurm cluster (controller, node
# daemon, clients, munge) that its test starts in a folder of its own; GTKWave for the VCD
# tests. No daemon is started here.
set -euo pipefail

part=${1:-test}
case $part in
  build | tools | web | test) ;;
  *) echo "usage: scripts/setup.sh [build|tools|web|test]" >&2; exit 2 ;;
esac

need=()  # installed with the packages they recommend
bare=()  # installed without: the Slurm daemons recommend much that a test cluster does not use
declare -A named=()
# want LIST PACKAGE CHECK...: PACKAGE goes into LIST (need or bare) unless CHECK succeeds.
want() {
  local list=$1 pkg=$2
  shift 2
  if [ -z "${named[$pkg]:-}" ] && ! "$@" >/dev/null 2>&1; then
    named[$pkg]=1
    if [ "$list" = bare ]; then bare+=("$pkg"); else need+=("$pkg"); fi
  fi
}
exists() { compgen -G "$1" >/dev/null; }  # a path, or a pattern that matches one

want need g++ command -v g++
want need cmake command -v cmake
want need ninja-build command -v ninja
want need libsqlite3-dev exists /usr/include/sqlite3.h
if [ "$part" != build ]; then
  want need libcli11-dev exists /usr/include/CLI/CLI.hpp
  want need nlohmann-json3-dev exists /usr/include/nlohmann/json.hpp
fi
if [ "$part" = web ] || [ "$part" = test ]; then
  want need libboost-dev exists /usr/include/boost/beast.hpp
fi
if [ "$part" = test ]; then
  want need python3 command -v python3
  want need libgtest-dev exists '/usr/lib/*/libgtest.a'
  want need groff-base command -v groff
  # CPack reaches dpkg-shlibdeps through file.
  want need dpkg-dev command -v dpkg-shlibdeps
  want need file command -v file
  want need pkgconf command -v pkg-config
  if [ "${PLEXA_FUZZ:-1}" = 1 ]; then
    want need clang command -v clang++
    want need libclang-rt-14-dev exists '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
  fi
  if [ "${PLEXA_BROWSER_TEST:-1}" = 1 ]; then
    want need chromium command -v chromium
    want need chromium-driver command -v chromedriver
    # Debian's python3-selenium is seen by Debian's own Python only.
    want need python3-selenium /usr/bin/python3 -c 'import selenium'
  fi
  want bare gnuplot-nox command -v gnuplot
  want bare bubblewrap command -v bwrap
  want bare iproute2 command -v ip
  want bare slurmctld command -v slurmctld
  want bare slurmd command -v slurmd
  want bare slurm-client command -v sbatch
  want bare munge command -v munged
  # GTKWave's converters (vcd2fst, fst2vcd) read back plexa-ctl's value change dumps, so
  # the tests see the times a waveform viewer is given.
  want bare gtkwave command -v vcd2fst
fi

if [ ${#need[@]} -eq 0 ] && [ ${#bare[@]} -eq 0 ]; then
  echo "scripts/setup.sh: $part: nothing to install"
  exit 0
fi
echo "scripts/setup.sh: $part: installing from Debian: ${need[*]} ${bare[*]}"
as_root=()
[ "$EUID" -eq 0 ] || as_root=(sudo)
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)
"${apt[@]}" update
[ ${#need[@]} -eq 0 ] || "${apt[@]}" install -y "${need[@]}"
[ ${#bare[@]} -eq 0 ] || "${apt[@]}" install -y --no-install-recommends "${bare[@]}"
