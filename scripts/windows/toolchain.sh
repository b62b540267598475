#!/usr/bin/env bash
# The Windows (x86_64-w64-mingw32) toolchain prefix: static Qt, OpenSSL, libcurl and zlib built from
# Debian bookworm's source packages, a CMake toolchain file and VERSIONS.txt naming the sources.
#   scripts/windows/toolchain.sh [PREFIX [STAGE...]]   build into PREFIX (default: the cache below)
#       stages, in order: fetch zlib toolchain openssl curl qt stamp (default: all). Sources and build
#       folders go to PREFIX.work; about 6 min OpenSSL, 5 min curl and 35 min Qt on 2 cores.
#   scripts/windows/toolchain.sh --print-prefix   print a usable prefix, or fail (exit 3) saying how to get one
#   scripts/windows/toolchain.sh --check          exit 0 when a usable prefix exists
# A prefix named by ZENTROVA_WIN64_PREFIX is used as it is when its VERSIONS.txt names the same source
# versions as this script. The cache is ${XDG_CACHE_HOME:-~/.cache}/zentrova-win64/built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/zentrova-win64/built

# The source packages (Debian bookworm) and their versions; a prefix whose VERSIONS.txt names others
# is not used.
sources=(
  "qt6-base 6.4.2+dfsg-10"
  "openssl 3.0.20-1~deb12u2"
  "curl 7.88.1-10+deb12u15"
)
binaries=(libz-mingw-w64-dev libwine-dev) # zlib for mingw; Wine's LGPL wintab.h for Qt's windows plugin

matches() { # prefix
  local p=$1 line
  [[ -f "$p/VERSIONS.txt" && -f "$p/toolchain.cmake" ]] || return 1
  for line in "${sources[@]}"; do
    grep -qxF "$line" "$p/VERSIONS.txt" || return 1
  done
}

usable_prefix() {
  if [[ -n "${ZENTROVA_WIN64_PREFIX:-}" ]] && matches "$ZENTROVA_WIN64_PREFIX"; then
    echo "$ZENTROVA_WIN64_PREFIX"; return 0
  fi
  matches "$cache" && { echo "$cache"; return 0; }
  return 1
}

case "${1:-}" in
  --print-prefix)
    usable_prefix && exit 0
    echo "windows toolchain: none found; set ZENTROVA_WIN64_PREFIX to a prefix (e.g. \$(../shared/win64/unpack.sh))" \
         "or run scripts/windows/toolchain.sh (about 50 min on 2 cores)" >&2
    exit 3 ;;
  --check) usable_prefix >/dev/null; exit $? ;;
esac


prefix=$(realpath -m "${1:-$cache}")
(($#)) && shift
stages=("$@")
((${#stages[@]})) || stages=(fetch zlib toolchain openssl curl qt stamp)
work="$prefix.work"
triple=x86_64-w64-mingw32
jobs=${ZENTROVA_JOBS:-$(nproc)}
qt_host=/usr
qt_host_cmake=/usr/lib/x86_64-linux-gnu/cmake
if [[ " ${stages[*]} " == *" fetch "* ]] && ((${#stages[@]} == 7)) && matches "$prefix"; then
  echo "windows toolchain: $prefix is ready"; exit 0
fi

# Debian's source packages through a private list: the system's apt configuration stays untouched.
archive=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
[[ -n "$archive" ]] || archive=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
[[ -n "$archive" ]] || archive=http://deb.debian.org/debian
apt_dir="$work/apt"
apt_options=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=-
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
src="$work/src" debs="$work/debs" builds="$work/build"
log() { printf '[%(%T)T] toolchain: %s\n' -1 "$*" >&2; }
source_dir() { cat "$src/$1.dir"; }

stage_fetch() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src" "$debs"
  printf 'deb-src %s bookworm main\ndeb %s bookworm main\n' "$archive" "$archive" >"$apt_dir/sources.list"
  apt-get "${apt_options[@]}" update -q
  local entry package version dsc dir
  for entry in "${sources[@]}"; do
    package=${entry%% *} version=${entry#* }
    dsc="${package}_${version}.dsc"
    (cd "$debs" && { [[ -f "$dsc" ]] || apt-get "${apt_options[@]}" source --download-only "$package=$version"; })
    dir="$src/$package-$version"
    if [[ ! -d "$dir" ]]; then
      rm -rf "$dir.tmp"; (cd "$debs" && dpkg-source -x "$dsc" "$dir.tmp" >/dev/null); mv "$dir.tmp" "$dir"
    fi
    echo "$dir" >"$src/$package.dir"
  done
  for package in "${binaries[@]}"; do
    (cd "$debs" && { ls "${package}"_*.deb >/dev/null 2>&1 || apt-get "${apt_options[@]}" download "$package"; })
  done
}

stage_zlib() {
  local x="$builds/zlib"
  rm -rf "$x"; mkdir -p "$x" "$prefix/lib/pkgconfig" "$prefix/include"
  dpkg-deb -x "$(ls "$debs"/libz-mingw-w64-dev_*.deb | sort -V | tail -1)" "$x"
  cp "$x/usr/$triple/lib/libz.a" "$prefix/lib/"
  cp "$x/usr/$triple/include/zlib.h" "$x/usr/$triple/include/zconf.h" "$prefix/include/"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\nName: zlib\nDescription: zlib\nVersion: %s\nLibs: -L${libdir} -lz\nCflags: -I${includedir}\n' \
    "$prefix" "$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$prefix/include/zlib.h")" >"$prefix/lib/pkgconfig/zlib.pc"
}

stage_toolchain() { # a toolchain file that finds the prefix from its own place, so the prefix can move
  mkdir -p "$prefix"
  cat >"$prefix/toolchain.cmake" <<TC
# CMake toolchain file: 64-bit Windows with Debian's mingw-w64 (posix threads), static libraries from
# this prefix. Use: cmake -DCMAKE_TOOLCHAIN_FILE=<prefix>/toolchain.cmake -DCMAKE_PREFIX_PATH=<prefix>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER   $triple-gcc-posix)
set(CMAKE_CXX_COMPILER $triple-g++-posix)
set(CMAKE_RC_COMPILER  $triple-windres)
set(CMAKE_AR     /usr/bin/$triple-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/$triple-gcc-ranlib-posix CACHE FILEPATH "")
get_filename_component(W64_PREFIX "\${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
list(APPEND CMAKE_FIND_ROOT_PATH "\${W64_PREFIX}" /usr/$triple)
list(APPEND CMAKE_PREFIX_PATH "\${W64_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Everything static, the GCC runtime too: an .exe needs no DLL beside it.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "\${W64_PREFIX}")
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# Debian's own Qt of the same version supplies moc, rcc and uic.
if(NOT DEFINED QT_HOST_PATH)
  set(QT_HOST_PATH "$qt_host" CACHE PATH "host Qt prefix")
endif()
if(NOT DEFINED QT_HOST_PATH_CMAKE_DIR)
  set(QT_HOST_PATH_CMAKE_DIR "$qt_host_cmake" CACHE PATH "host Qt CMake packages")
endif()
TC
}

stage_openssl() {
  local b="$builds/openssl" ssldir="C:/Program Files/Common Files/SSL"
  mkdir -p "$b"
  (cd "$b" && env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u LDFLAGS \
     perl "$(source_dir openssl)/Configure" mingw64 --cross-compile-prefix="$triple-" \
       --prefix="$prefix" --libdir=lib no-shared no-module no-tests \
   && make -j"$jobs" OPENSSLDIR="$ssldir" ENGINESDIR="$ssldir/engines-3" MODULESDIR="$ssldir/ossl-modules" build_libs \
   && make OPENSSLDIR="$ssldir" ENGINESDIR="$ssldir/engines-3" MODULESDIR="$ssldir/ossl-modules" install_dev)
}

stage_curl() { # Schannel: Windows' own certificate store checks the server
  local b="$builds/curl"
  cmake -G Ninja -S "$(source_dir curl)" -B "$b" \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/toolchain.cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DPICKY_COMPILER=OFF -DCURL_ENABLE_EXPORT_TARGET=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=ON -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNICODE=ON
  cmake --build "$b" --parallel "$jobs"
  cmake --install "$b"
}

stage_qt() {
  local s b="$builds/qtbase" w x
  s=$(source_dir qt6-base)
  w="$s/src/3rdparty/wintab"
  if [[ ! -f "$w/wintab.h" ]]; then # Debian's +dfsg source lacks it; Wine's LGPL header stands in
    x="$builds/wine-deb"; rm -rf "$x"; mkdir -p "$x" "$w"
    dpkg-deb -x "$(ls "$debs"/libwine-dev_*.deb | sort -V | tail -1)" "$x"
    cp "$x/usr/include/wine/wine/windows/wintab.h" "$w/wintab_wine.h"
    cp "$x/usr/include/wine/wine/windows/pktdef.h" "$w/pktdef.h"
    cat >"$w/wintab.h" <<'WT'
/* wintab.h for Qt's windows plugin: Wine's wintab.h on mingw-w64's headers, with the two Wine-only
   macros it uses and the API macro Qt expects. */
#ifndef ZENTROVA_WINTAB_H
#define ZENTROVA_WINTAB_H
#include <windows.h>
#ifndef WINELIB_NAME_AW
#  define WINELIB_NAME_AW(name) __MINGW_NAME_AW(name)
#endif
#ifndef DECL_WINELIB_TYPE_AW
#  define DECL_WINELIB_TYPE_AW(type) typedef WINELIB_NAME_AW(type) type;
#endif
#include "wintab_wine.h"
#ifndef API
#  define API WINAPI
#endif
#endif
WT
  fi
  # direct2d stays on: without it Qt 6.4's windows plugin lacks its DirectWrite font database.
  cmake -G Ninja -S "$s" -B "$b" \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/toolchain.cmake" \
    -DQT_HOST_PATH="$qt_host" -DQT_HOST_PATH_CMAKE_DIR="$qt_host_cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DQT_BUILD_MANUAL_TESTS=OFF -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF \
    -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_network=ON -DFEATURE_concurrent=ON -DFEATURE_testlib=ON \
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF \
    -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF -DFEATURE_androiddeployqt=OFF \
    -DFEATURE_direct2d=ON -DFEATURE_directwrite=ON \
    -DINPUT_openssl=no -DFEATURE_openssl=OFF -DFEATURE_schannel=ON \
    -DFEATURE_system_zlib=ON -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF -DFEATURE_icu=OFF \
    -DFEATURE_freetype=ON -DFEATURE_system_freetype=OFF -DFEATURE_fontconfig=OFF \
    -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF
  cmake --build "$b" --parallel "$jobs"
  cmake --install "$b"
}

stage_stamp() { # written last: a prefix without it is not used
  local entry package
  {
    echo "# win64 static toolchain prefix, built $(date -u +%FT%TZ) by scripts/windows/toolchain.sh"
    echo "script toolchain.sh sha256 $(sha256sum "$0" | cut -d' ' -f1)"
    echo "compiler $("$triple-g++-posix" --version | head -1)"
    echo "host Qt $(dpkg-query -W -f '${Version}' qt6-base-dev 2>/dev/null || echo '?') at $qt_host"
    for entry in "${sources[@]}"; do echo "$entry"; done
    for package in "${binaries[@]}"; do
      echo "$package $(dpkg-deb -f "$(ls "$debs/${package}"_*.deb | sort -V | tail -1)" Version) (binary)"
    done
  } >"$prefix/VERSIONS.txt"
}

for stage in "${stages[@]}"; do
  declare -F "stage_$stage" >/dev/null || { echo "toolchain: unknown stage $stage" >&2; exit 2; }
  log "$stage"; started=$SECONDS
  "stage_$stage"
  log "$stage done in $((SECONDS - started)) s"
done
echo "windows toolchain: $prefix"
