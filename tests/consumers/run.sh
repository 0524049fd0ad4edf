#!/usr/bin/env bash
# Builds and runs the consumer in one of the three ways users take the
# library: run.sh find_package|add_subdirectory|pkg_config SOURCE_DIR BUILD_DIR;
# or, with absolute_libdir, installs a build of its own whose library
# directory is given as an absolute path, outside the prefix.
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
    # The installed tool finds the installed library, and its files are there.
    "$work/prefix/bin/dgram" --help >/dev/null
    for f in share/man/man1/dgram.1.gz share/man/man3/my_socket.3.gz share/bash-completion/completions/dgram; do
      [[ -f $work/prefix/$f ]] || { echo "$f was not installed"; exit 1; }
    done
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
    # The file was written for the prefix it was installed into.
    [[ $(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=prefix my_socket) == "$work/prefix" ]] ||
      { cat "$pc_dir/my_socket.pc"; echo "my_socket.pc does not name the prefix $work/prefix"; exit 1; }
    mkdir -p "$work/build"
    # shellcheck disable=SC2046 # pkg-config's words are meant to split
    g++ -std=c++17 -o "$work/build/consumer" "$here/consumer.cpp" \
      $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs my_socket) \
      -Wl,-rpath,"$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir my_socket)"
    ;;
  absolute_libdir)
    libdir="$work/elsewhere/lib"
    # What is checked is where the files land and how the tool finds the
    # library, not the code: no optimisation, so that it builds quickly.
    cmake -S "$source_dir" -B "$work/project" -DCMAKE_BUILD_TYPE= -DMY_SOCKET_BUILD_TESTS=OFF \
      -DMY_SOCKET_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix" -DCMAKE_INSTALL_LIBDIR="$libdir" >/dev/null
    cmake --build "$work/project" >/dev/null
    cmake --install "$work/project" >/dev/null
    [[ -f $libdir/libmy_socket.so.1 ]] || { echo "the library is not in $libdir"; exit 1; }
    # The installed tool finds the library by its RUNPATH alone.
    env -u LD_LIBRARY_PATH "$work/prefix/bin/dgram" --version >/dev/null
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    [[ $(pkg-config --variable=libdir my_socket) == "$libdir" ]]
    [[ $(pkg-config --variable=includedir my_socket) == "$work/prefix/include" ]]
    mkdir -p "$work/build"
    # shellcheck disable=SC2046 # pkg-config's words are meant to split
    g++ -std=c++17 -o "$work/build/consumer" "$here/consumer.cpp" $(pkg-config --cflags --libs my_socket) \
      -Wl,-rpath,"$libdir"
    ;;
  *)
    echo "run.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
"$work/build/consumer"
