#!/usr/bin/env bash
# The Debian packages, built from debian/ as Debian builds its own:
#   run.sh build SOURCE_DIR BUILD_DIR VERSION          dpkg-buildpackage on a copy of the
#       tree; the packages, .changes and .buildinfo land in BUILD_DIR/packages
#   run.sh contents SOURCE_DIR BUILD_DIR VERSION       each package holds exactly its files
#       and control members; hardened, stripped, no RUNPATH; its fields and dependencies
#   run.sh lintian SOURCE_DIR BUILD_DIR VERSION        lintian --pedantic, info tags
#       included, finds nothing in the .changes
#   run.sh symbols SOURCE_DIR BUILD_DIR VERSION        the symbols file names the ABI
#       baseline's symbols; a consumer depends on libmy-socket1 (>= the newest it uses)
#   run.sh install SOURCE_DIR BUILD_DIR VERSION        as root: apt-get installs them with
#       their dependencies, a consumer builds through find_package and pkg-config and runs,
#       dgram and both man pages answer; then all that came with them is purged
#   run.sh changelog SOURCE_DIR BUILD_DIR VERSION      debian/changelog is at the version
#   run.sh build_depends SOURCE_DIR BUILD_DIR VERSION  debian/control's Build-Depends
#       against scripts/packages (the rule is written there)
set -euo pipefail
# A pipe ends in grep >/dev/null, not grep -q: grep -q stops reading at the
# first match, and the writer's SIGPIPE would then fail the pipe.
mode=$1 source_dir=$2 build_dir=$3 version=$4
debs=$build_dir/packages
packages=(libmy-socket1 libmy-socket-dev dgram)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
symbols_file=$source_dir/debian/libmy-socket1.symbols
work=$(mktemp -d)

# The packages installed now, as dpkg names them.
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
# Purges whatever was installed since $work/before was taken.
purge_new() {
  [[ -f $work/before ]] || return 0
  local new
  mapfile -t new < <(installed | comm -13 "$work/before" -)
  ((${#new[@]} == 0)) || apt-get purge -y -q "${new[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; return 1; }
}
cleanup() {
  purge_new
  rm -rf "$work"
}
trap cleanup EXIT

deb() { echo "$debs/$1_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"; }
fail() {
  echo "$*" >&2
  exit 1
}
# The files of package $1, one a line, without the directories.
files() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort; }
# Package $1 holds exactly the files on standard input.
same_files() { diff -u --label "$1: wanted" --label "$1: in the package" - <(files "$1"); }
# The control members of package $1, on one line; and its field $2.
members() { dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -t | sed 's|^\./||' | grep . | sort | paste -sd' '; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
# The newest version, in the symbols file, of the library's symbols that binary $1 calls.
needed_version() {
  nm -D --undefined-only "$1" | awk '{ print $2 }' | LC_ALL=C sort -u >"$work/used"
  awk '/^ / { name = $1; sub(/@.*/, "", name); print name, $2 }' "$symbols_file" | LC_ALL=C sort >"$work/versions"
  LC_ALL=C join "$work/used" "$work/versions" | awk '{ print $2 }' | sort -V | tail -n 1
}
# The package names of FIELD in every paragraph of debian/control, versions and profiles dropped.
control_field() {
  awk -v want="$1" '
    /^[^ \t#]/ { on = substr($0, 1, index($0, ":") - 1) == want; if (on) print substr($0, index($0, ":") + 1); next }
    /^[ \t]/ && on { print }' "$source_dir/debian/control" |
    tr ',' '\n' | sed -E 's/[[(<].*//; s/^[[:space:]]+//; s/[[:space:]]+$//' | grep . | sort -u
}

case $mode in
  build)
    copy=$work/my-socket-$version
    mkdir "$copy"
    # The tree as a fresh clone has it, with the work in progress: no VCS, no build trees.
    tar -C "$source_dir" --exclude=./.git --exclude=./build -cf - . | tar -C "$copy" -xf -
    # dpkg-buildpackage writes its results beside the tree it builds, here in $work.
    (cd "$copy" && dpkg-buildpackage -us -uc -b --jobs-try=auto) >"$work/build.log" 2>&1 ||
      { tail -n 100 "$work/build.log"; fail "dpkg-buildpackage failed; the last 100 lines of its log are above"; }
    rm -rf "$debs"
    mkdir -p "$debs"
    mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$debs"/
    ls "$debs"
    ;;
  contents)
    same_files libmy-socket1 <<LIST
usr/lib/$multiarch/libmy_socket.so.1
usr/lib/$multiarch/libmy_socket.so.$version
usr/share/doc/libmy-socket1/changelog.gz
usr/share/doc/libmy-socket1/copyright
LIST
    same_files libmy-socket-dev <<LIST
usr/include/my_socket.h
usr/lib/$multiarch/cmake/my_socket/my_socketConfig.cmake
usr/lib/$multiarch/cmake/my_socket/my_socketConfigVersion.cmake
usr/lib/$multiarch/cmake/my_socket/my_socketTargets-none.cmake
usr/lib/$multiarch/cmake/my_socket/my_socketTargets.cmake
usr/lib/$multiarch/libmy_socket.so
usr/lib/$multiarch/pkgconfig/my_socket.pc
usr/share/doc/libmy-socket-dev/changelog.gz
usr/share/doc/libmy-socket-dev/copyright
usr/share/man/man3/my_socket.3.gz
LIST
    same_files dgram <<LIST
usr/bin/dgram
usr/share/bash-completion/completions/dgram
usr/share/doc/dgram/changelog.gz
usr/share/doc/dgram/copyright
usr/share/man/man1/dgram.1.gz
LIST
    for p in libmy-socket1 libmy-socket-dev dgram; do dpkg-deb -x "$(deb "$p")" "$work/root"; done
    # Each -dbgsym package holds the debug file of its binary, under that binary's build ID.
    for pair in libmy-socket1:usr/lib/$multiarch/libmy_socket.so.$version dgram:usr/bin/dgram; do
      p=${pair%%:*} binary=$work/root/${pair#*:}
      id=$(readelf -n "$binary" | awk '/Build ID:/ { print $3 }')
      same_files "$p-dbgsym" <<LIST || fail "$p-dbgsym does not hold the debug file of ${pair#*:} (build ID $id)"
usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
usr/share/doc/$p-dbgsym
LIST
      # Hardened (bind-now, fortified calls), stripped of the .comment section, no RUNPATH.
      readelf -d "$binary" | grep 'FLAGS.*BIND_NOW' >/dev/null || fail "${pair#*:} is not linked with -z now"
      nm -D --undefined-only "$binary" | grep '__.*_chk' >/dev/null || fail "${pair#*:} calls no fortified function"
      ! readelf -S "$binary" | grep '\.comment' >/dev/null || fail "${pair#*:} still has a .comment section"
      ! readelf -d "$binary" | grep -E 'RPATH|RUNPATH' || fail "${pair#*:} has a RUNPATH"
    done
    # The loader cache is refreshed by debhelper's ldconfig trigger; no maintainer script.
    [[ $(members libmy-socket1) == "control md5sums shlibs symbols triggers" ]] ||
      fail "libmy-socket1's control members: $(members libmy-socket1)"
    for p in libmy-socket-dev dgram; do
      [[ $(members "$p") == "control md5sums" ]] || fail "$p's control members: $(members "$p")"
    done
    dpkg-deb --ctrl-tarfile "$(deb libmy-socket1)" | tar -xO ./triggers | grep -x 'activate-noawait ldconfig' >/dev/null
    for p in libmy-socket1 libmy-socket-dev; do
      [[ $(field "$p" Multi-Arch) == same ]] || fail "$p is not Multi-Arch: same"
    done
    field libmy-socket-dev Depends | grep -F "libmy-socket1 (= $version)" >/dev/null ||
      fail "libmy-socket-dev depends on: $(field libmy-socket-dev Depends)"
    wanted="libmy-socket1 (>= $(needed_version "$work/root/usr/bin/dgram"))"
    field dgram Depends | grep -F "$wanted" >/dev/null || fail "dgram depends on: $(field dgram Depends); wanted $wanted"
    [[ $(field dgram Recommends) == bash-completion ]] || fail "dgram recommends: $(field dgram Recommends)"
    # The pkg-config file names the system directories plainly, so that pkg-config drops them.
    pc=$work/root/usr/lib/$multiarch/pkgconfig/my_socket.pc
    grep -qx 'prefix=/usr' "$pc" && grep -qxF "libdir=\${prefix}/lib/$multiarch" "$pc" &&
      grep -qxF 'includedir=${prefix}/include' "$pc" || { cat "$pc"; fail "my_socket.pc names other directories"; }
    ;;
  lintian)
    lintian --pedantic --display-info --info --tag-display-limit 0 --fail-on error,warning,info,pedantic \
      "$debs"/*.changes || fail "lintian reported the tags above"
    ;;
  symbols)
    baseline=$(ls "$source_dir"/abi/libmy_socket.so.*.abi)
    diff -u --label "$baseline" --label "$symbols_file" \
      <(grep -o "elf-symbol name='[^']*'" "$baseline" | cut -d"'" -f2 | LC_ALL=C sort) \
      <(awk '/^ / { sub(/@.*/, "", $1); print $1 }' "$symbols_file" | LC_ALL=C sort) ||
      fail "the symbols file and the ABI baseline name different symbols"
    # A consumer built against the packages, and the dependency dpkg-shlibdeps gives it
    # from the library's package tree, as in the build of a package of its own.
    for p in libmy-socket1 libmy-socket-dev; do dpkg-deb -x "$(deb "$p")" "$work/root"; done
    consumer=$work/consumer/debian/consumer/usr/bin/consumer
    mkdir -p "$(dirname "$consumer")" "$work/consumer/debian/consumer/DEBIAN"
    dpkg-deb -R "$(deb libmy-socket1)" "$work/consumer/debian/libmy-socket1"
    printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' >"$work/consumer/debian/control"
    g++ -std=c++17 -I"$work/root/usr/include" -o "$consumer" "$source_dir/tests/consumers/consumer.cpp" \
      -L"$work/root/usr/lib/$multiarch" -lmy_socket
    depends=$(cd "$work/consumer" && dpkg-shlibdeps -O -l"$work/consumer/debian/libmy-socket1/usr/lib/$multiarch" \
      "${consumer#"$work/consumer/"}")
    echo "$depends"
    wanted="libmy-socket1 (>= $(needed_version "$consumer"))"
    grep -qF "$wanted" <<<"$depends" || fail "the consumer does not depend on $wanted"
    ;;
  install)
    ((EUID == 0)) || { echo "skipped: installing packages needs root"; exit 0; }
    for p in "${packages[@]}"; do
      if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null; then
        echo "skipped: $p is installed on this machine already"
        exit 0
      fi
    done
    installed >"$work/before"
    # apt takes their dependencies from the archive and fails when one does not resolve.
    apt-get install -y -q "$(deb libmy-socket1)" "$(deb libmy-socket-dev)" "$(deb dgram)" >"$work/apt.log" 2>&1 ||
      { cat "$work/apt.log"; fail "apt-get could not install the packages"; }
    apt-get check -q >/dev/null
    here=$source_dir/tests/consumers
    cmake -S "$here/find_package" -B "$work/find_package" >/dev/null
    cmake --build "$work/find_package" >/dev/null
    "$work/find_package/consumer"
    # The system directories are left out: no -I, no -L.
    read -ra flags < <(pkg-config --cflags --libs my_socket)
    [[ ${flags[*]} == -lmy_socket ]] || fail "pkg-config --cflags --libs: ${flags[*]}"
    g++ -std=c++17 -o "$work/pkg_config_consumer" "$here/consumer.cpp" "${flags[@]}"
    "$work/pkg_config_consumer"
    [[ $(dgram --version) == "dgram $version (my_socket $version)" ]]
    man -w dgram my_socket >/dev/null
    purge_new
    for p in "${packages[@]}"; do
      [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null) != ii* ]] || fail "$p is still installed"
    done
    [[ ! -e /usr/lib/$multiarch/libmy_socket.so.1 && ! -e /usr/bin/dgram ]] || fail "files are left after the purge"
    ;;
  changelog)
    changelog_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
    [[ $changelog_version == "$version" ]] ||
      fail "debian/changelog is at $changelog_version, project() in CMakeLists.txt at $version:" \
        "add an entry for $version at the top of debian/changelog"
    ;;
  build_depends)
    control_field Build-Depends | sed 's/^debhelper-compat$/debhelper/' >"$work/build-depends"
    "$source_dir/scripts/install-packages" --list build | sort -u >"$work/build"
    grep -v '^#' /usr/share/lintian/data/fields/build-essential-packages | grep . >"$work/essential"
    control_field Recommends >"$work/recommends"
    { comm -23 "$work/build" <(sort -u "$work/essential" "$work/recommends"); echo debhelper; } | sort -u >"$work/expected"
    diff -u --label "scripts/packages: build, less build-essential and Recommends, plus debhelper" \
      --label "debian/control: Build-Depends" "$work/expected" "$work/build-depends" ||
      fail "debian/control's Build-Depends and scripts/packages disagree"
    "$source_dir/scripts/install-packages" --list check | grep -x debhelper >/dev/null || fail "debhelper is not in the check group"
    ;;
  *)
    echo "run.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "$mode: ok"
