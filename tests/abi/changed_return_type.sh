#!/usr/bin/env bash
# changed_return_type.sh SOURCE_DIR BASELINE CXX: builds a copy of the library
# in which one function returns long instead of int (its symbol name stays the
# same), and expects abidiff to report an ABI change against the baseline.
set -euo pipefail
source_dir=$1 baseline=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src="$source_dir/src/support/socket/src"
sed 's/^MY_SOCKET_API int recv_unix_socket_recv(/MY_SOCKET_API long recv_unix_socket_recv(/' "$src/my_socket.h" >"$work/my_socket.h"
sed 's/^int recv_unix_socket_recv(/long recv_unix_socket_recv(/' "$src/my_socket.cpp" >"$work/my_socket.cpp"
grep -q '^long recv_unix_socket_recv(' "$work/my_socket.cpp" || { echo "the copy was not changed"; exit 1; }
"$cxx" -std=c++17 -g -O2 -fPIC -shared -fvisibility=hidden -fno-exceptions -fno-rtti -I"$work" \
  -Wl,-soname,libmy_socket.so.1 -Wl,--version-script="$src/my_socket.map" -o "$work/libmy_socket.so.1" "$work/my_socket.cpp"
# The symbol set is the same: only the types tell the change.
diff <(nm -D --defined-only "$work/libmy_socket.so.1" | awk '{print $3}' | sort) \
  <(grep -o "elf-symbol name='[^']*'" "$baseline" | cut -d"'" -f2 | sort)
set +e
abidiff "$baseline" "$work/libmy_socket.so.1" >"$work/report"
status=$?
set -e
cat "$work/report"
# abidiff's status is a bit field; 4 is an ABI change, 8 an incompatible one.
((status & 12)) || { echo "abidiff did not report the changed return type (status $status)"; exit 1; }
grep -q "recv_unix_socket_recv" "$work/report"
