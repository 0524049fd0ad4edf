#!/usr/bin/env bash
# The Debian packages, built by cpack from BUILD_DIR:
#   run.sh contents SOURCE_DIR BUILD_DIR VERSION   each package holds exactly its files
#   run.sh install SOURCE_DIR BUILD_DIR VERSION    lintian finds no error; installed
#       with dpkg (as root), a consumer builds against the system through
#       find_package and pkg-config and runs, dgram --version answers; then purged
set -euo pipefail
mode=$1 source_dir=$2 build_dir=$3 version=$4
work=$(mktemp -d)
packages=(libmy-socket1 libmy-socket-dev dgram)
installed=0
cleanup() {
  ((installed)) && dpkg --purge "${packages[@]}" >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build_dir" && cpack -G DEB -B "$work/debs" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
deb() { ls "$work/debs/$1_${version}_"*.deb; }

case $mode in
  contents)
    for p in "${packages[@]}"; do
      dpkg-deb -c "$(deb "$p")" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort >"$work/$p"
    done
    diff -u - "$work/libmy-socket1" <<LIST
usr/lib/libmy_socket.so.1
usr/lib/libmy_socket.so.$version
usr/share/doc/libmy-socket1/changelog.gz
usr/share/doc/libmy-socket1/copyright
LIST
    diff -u - "$work/libmy-socket-dev" <<LIST
usr/include/my_socket.h
usr/lib/cmake/my_socket/my_socketConfig.cmake
usr/lib/cmake/my_socket/my_socketConfigVersion.cmake
usr/lib/cmake/my_socket/my_socketTargets-relwithdebinfo.cmake
usr/lib/cmake/my_socket/my_socketTargets.cmake
usr/lib/libmy_socket.so
usr/lib/pkgconfig/my_socket.pc
usr/share/doc/libmy-socket-dev/changelog.gz
usr/share/doc/libmy-socket-dev/copyright
usr/share/man/man3/my_socket.3.gz
LIST
    diff -u - "$work/dgram" <<LIST
usr/bin/dgram
usr/share/bash-completion/completions/dgram
usr/share/doc/dgram/changelog.gz
usr/share/doc/dgram/copyright
usr/share/man/man1/dgram.1.gz
LIST
    # The loader cache is refreshed by a trigger; the tool has no RUNPATH.
    dpkg-deb --ctrl-tarfile "$(deb libmy-socket1)" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig'
    dpkg-deb -x "$(deb dgram)" "$work/dgram-tree"
    ! readelf -d "$work/dgram-tree/usr/bin/dgram" | grep -E 'RPATH|RUNPATH'
    dpkg-deb -f "$(deb dgram)" Depends | grep -q "libmy-socket1 (= $version)"
    ;;
  install)
    ((EUID == 0)) || { echo "skipped: installing packages needs root"; exit 0; }
    for p in "${packages[@]}"; do
      if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        echo "skipped: $p is installed on this machine already"
        exit 0
      fi
    done
    lintian --tag-display-limit 0 "$work"/debs/*.deb >"$work/lintian.log" 2>&1 || true
    cat "$work/lintian.log"
    ! grep -q '^E: ' "$work/lintian.log"
    installed=1
    dpkg -i "$(deb libmy-socket1)" "$(deb libmy-socket-dev)" "$(deb dgram)" >/dev/null
    here="$source_dir/tests/consumers"
    cmake -S "$here/find_package" -B "$work/find_package" >/dev/null
    cmake --build "$work/find_package" >/dev/null
    "$work/find_package/consumer"
    g++ -std=c++17 -o "$work/pkg_config_consumer" "$here/consumer.cpp" $(pkg-config --cflags --libs my_socket)
    "$work/pkg_config_consumer"
    [[ $(dgram --version) == "dgram $version (my_socket $version)" ]]
    man -w my_socket >/dev/null
    ;;
  *)
    echo "run.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "$mode: ok"
