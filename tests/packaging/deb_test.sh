#!/bin/bash
# Builds the Debian package from the build directory with cpack and checks its
# control data and contents: every shared library the executable links is
# covered by a dependency, and the package holds the executable, the three
# completions and the manual page, which run and read from the unpacked tree.
#
#   deb_test.sh BUILD_DIR VERSION EXECUTABLE
set -euo pipefail
build=$1 version=$2 built_exe=$3
source "$(dirname "$0")/render_man.sh"

for tool in dpkg-deb dpkg cpack objdump ldd; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed; the Debian package cannot be built or read here"
        exit 77
    fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$tmp/cpack.log")"
deb=$tmp/out/zembrant_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $(basename "$deb"); cpack wrote: $(ls "$tmp/out")"

field() {
    dpkg-deb -f "$deb" "$1"
}
[[ $(field Package) == zembrant ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', want $version"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ $(field Description) == "Control your compute fleet at scale"* ]] || fail "Description: $(field Description)"
grep -q '^ Depends: ' <<<"$(dpkg-deb -I "$deb")" || fail "dpkg-deb -I shows no Depends line"

# Each shared library the executable needs belongs to a package that the
# package depends on. With merged /usr, dpkg may know the file under either
# /lib or /usr/lib.
depends=$(field Depends)
mapfile -t packages < <(tr ',' '\n' <<<"$depends" | sed -E 's/^ *//; s/[ (].*//')
# The fleet commands' module is loaded at run time, so only its own list of
# libraries (libcurl, OpenSSL, protobuf, ...) names what those need.
module=$(find "$build/lib" -name zembrant-fleet.so | head -n 1)
[[ -f $module ]] || fail "no fleet module under $build/lib"
for object in "$built_exe" "$module"; do
    mapfile -t needed < <(objdump -p "$object" | awk '$1 == "NEEDED" { print $2 }')
    ((${#needed[@]} > 0)) || fail "cannot list the shared libraries of $object"
    libraries=$(ldd "$object")
    for lib in "${needed[@]}"; do
        [[ $lib == ld-linux* ]] && continue
        path=$(awk -v lib="$lib" '$1 == lib && $2 == "=>" { print $3 }' <<<"$libraries")
        [[ -n $path ]] || fail "ldd does not resolve $lib of $object"
        owner=
        for p in "$path" "/usr$path" "${path#/usr}"; do
            owner=$(dpkg -S "$p" 2>/dev/null | awk -F : 'NR == 1 { print $1 }') && [[ -n $owner ]] && break
        done
        [[ -n $owner ]] || fail "no package owns $path"
        grep -qxF "$owner" <<<"$(printf '%s\n' "${packages[@]}")" ||
            fail "$lib (of $(basename "$object")) is in $owner, which Depends ($depends) misses"
    done
done
grep -qw libcurl4 <<<"$depends" || fail "Depends ($depends) lacks libcurl4, which the listing loads"
[[ $(field Recommends) == *bash-completion* ]] || fail "Recommends is '$(field Recommends)', want bash-completion"

contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for f in ./usr/bin/zembrant ./usr/share/bash-completion/completions/zembrant \
    ./usr/share/zsh/vendor-completions/_zembrant ./usr/share/fish/vendor_completions.d/zembrant.fish \
    ./usr/share/man/man1/zembrant.1.gz "./usr${module#"$build"}" \
    ./usr/share/doc/zembrant/copyright ./usr/share/doc/zembrant/changelog.gz; do
    grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done

# apt resolves the dependencies (a dry run changes nothing on the machine).
# --reinstall: with the package installed already, apt would otherwise say
# "is already the newest version" and plan nothing.
if command -v apt-get >/dev/null; then
    simulation=$(apt-get install --simulate --reinstall -q "$deb" 2>&1) || fail "apt-get cannot install the package: $simulation"
    grep -q '^Inst zembrant ' <<<"$simulation" || fail "apt-get would not install zembrant: $simulation"
fi

dpkg-deb -x "$deb" "$tmp/root"
out=$(HOME=$tmp "$tmp/root/usr/bin/zembrant" --version)
[[ $out == "zembrant version $version, commit: "* ]] || fail "the packaged executable says: $out"
# A fleet command loads the packaged module and gets as far as the listing.
out=$(HOME=$tmp LD_BIND_NOW=1 "$tmp/root/usr/bin/zembrant" run uptime --insecure 2>&1)
[[ $out == *"missing Google Cloud project ID"* ]] || fail "a packaged fleet command says: $out"
status=0
page=$(render_man "$tmp/root/usr/share/man/man1/zembrant.1.gz") || status=$?
if ((status == 0)); then
    grep -qx 'EXIT STATUS' <<<"$page" || fail "the packaged manual page does not render"
fi
echo "ok: $(basename "$deb"), Depends: $depends"
