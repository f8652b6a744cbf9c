#!/usr/bin/env bash
# Installs what building and testing need beyond what the machine ships: a compiler,
# CMake with CTest, Ninja, GoogleTest, Python 3, and clang with libFuzzer for the fuzz targets.
set -euo pipefail

need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v python3 >/dev/null || need+=(python3)
[ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || [ -f /usr/lib/libgtest.a ] || need+=(libgtest-dev)
# The manual page is checked with groff; the Debian package takes its dependencies from
# dpkg-shlibdeps, which CPack reaches through file.
command -v groff >/dev/null || need+=(groff-base)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
if [ "${PLEXA_FUZZ:-1}" = 1 ]; then
  command -v clang++ >/dev/null || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
fi
# plexa-web: Boost.Beast and Asio, nlohmann-json and CLI11; its browser test drives Debian's
# Chromium through chromium-driver with Debian's python3-selenium (PLEXA_BROWSER_TEST=0 skips them).
[ -f /usr/include/boost/beast.hpp ] || need+=(libboost-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
[ -f /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)
if [ "${PLEXA_BROWSER_TEST:-1}" = 1 ]; then
  command -v chromium >/dev/null || need+=(chromium)
  command -v chromedriver >/dev/null || need+=(chromium-driver)
  /usr/bin/python3 -c 'import selenium' 2>/dev/null || need+=(python3-selenium)
fi
if [ ${#need[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq -o DPkg::Lock::Timeout=300
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${need[@]}" >/dev/null
fi

# The front-end tools (tools/): CLI11 for their arguments, nlohmann-json for JSON lines.
tools_need=()
[ -f /usr/include/CLI/CLI.hpp ] || tools_need+=(libcli11-dev)
[ -f /usr/include/nlohmann/json.hpp ] || tools_need+=(nlohmann-json3-dev)
command -v pkg-config >/dev/null || tools_need+=(pkgconf)  # the install test builds through it
if [ ${#tools_need[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    "${tools_need[@]}" >/dev/null
fi

# plexa-sweep: gnuplot draws its plots, bubblewrap is its second way to make a network
# namespace, and its test starts a one-node Slurm cluster (controller, node daemon,
# clients, munge) in a folder of its own; no daemon is started here.
sweep_need=()
command -v gnuplot >/dev/null || sweep_need+=(gnuplot-nox)
command -v bwrap >/dev/null || sweep_need+=(bubblewrap)
command -v ip >/dev/null || sweep_need+=(iproute2)
command -v slurmctld >/dev/null || sweep_need+=(slurmctld)
command -v slurmd >/dev/null || sweep_need+=(slurmd)
command -v sbatch >/dev/null || sweep_need+=(slurm-client)
command -v munged >/dev/null || sweep_need+=(munge)
if [ ${#sweep_need[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "${sweep_need[@]}" >/dev/null
fi

# Only the tests: GTKWave's converters (vcd2fst, fst2vcd) read back the value change dumps
# of plexa-ctl vcd, so a waveform viewer is shown to see the times it was given.
test_need=()
command -v vcd2fst >/dev/null || test_need+=(gtkwave)
if [ ${#test_need[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "${test_need[@]}" >/dev/null
fi
