#!/usr/bin/env bash
# Builds and runs the consumer in one of the three ways users take the
# library: run.sh find_package|add_subdirectory|pkg_config SOURCE_DIR BUILD_DIR
set -euo pipefail
mode=$1 source_dir=$2 build_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here="$source_dir/tests/consumers"

install_into() { cmake --install "$build_dir" --prefix "$1" >/dev/null; }

case $mode in
  find_package)
    install_into "$work/prefix"
    cmake -S "$here/find_package" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    cmake --build "$work/build" >/dev/null
    # The installed tool finds the installed library, and its man page is there.
    "$work/prefix/bin/dgram" --help >/dev/null
    [[ -f $work/prefix/share/man/man1/dgram.1 ]] || { echo "dgram.1 was not installed"; exit 1; }
    ;;
  add_subdirectory)
    cmake -S "$here/add_subdirectory" -B "$work/build" -DMY_SOCKET_SOURCE_DIR="$source_dir" >/dev/null
    cmake --build "$work/build" >/dev/null
    # Nothing of the project's own but the library comes along.
    [[ ! -e $work/build/my_socket/tests ]] || { echo "tests were configured in a consumer's build"; exit 1; }
    ;;
  pkg_config)
    install_into "$work/prefix"
    pc_dir=$(dirname "$(find "$work/prefix" -name my_socket.pc)")
    mkdir -p "$work/build"
    # shellcheck disable=SC2046 # pkg-config's words are meant to split
    g++ -std=c++17 -o "$work/build/consumer" "$here/consumer.cpp" \
      $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs my_socket) \
      -Wl,-rpath,"$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir my_socket)"
    ;;
  *)
    echo "run.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
"$work/build/consumer"
