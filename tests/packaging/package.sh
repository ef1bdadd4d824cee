#!/usr/bin/env bash
# Checks what `cmake --install` and `cpack -G DEB` deliver, with the desktop's
# own validators. Usage: package.sh CHECK BUILD_DIR WORK_DIR VERSION
#   build     packs the build tree into WORK_DIR and unpacks it into WORK_DIR/root
#   files     the package's file list, owners, modes, fields and icon sizes
#   desktop   desktop-file-validate on the packaged desktop entry
#   metainfo  appstreamcli validate on the packaged metainfo
#   policy    the packaged polkit policy against polkit's DTD, naming /usr/bin/vesk-usb
#   prefix    `cmake --install` elsewhere writes that place into the policy
set -euo pipefail
check=$1 build=$2 work=$3 version=$4
id=org.quarn.VeskUSB
root=$work/root

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 is missing (install $2)"; }
deb() {
  local debs=("$work"/vesk-usb_*.deb)
  [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $work, found: ${debs[*]}"
  echo "${debs[0]}"
}
execPath() {
  xmllint --xpath "string(//action[@id='$id.prepare']/annotate[@key='org.freedesktop.policykit.exec.path'])" "$1"
}

case $check in
build)
  need dpkg-deb dpkg
  rm -rf "$work"
  mkdir -p "$work"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
  dpkg-deb -x "$(deb)" "$root"
  ;;

files)
  pkg=$(deb)
  expected=(
    ./usr/bin/vesk-usb
    ./usr/bin/vesk-usb-cli
    ./usr/share/applications/$id.desktop
    ./usr/share/icons/hicolor/scalable/apps/$id.svg
    ./usr/share/metainfo/$id.metainfo.xml
    ./usr/share/polkit-1/actions/$id.policy
  )
  sizes=(16 22 24 32 48 64 128 256 512)
  for px in "${sizes[@]}"; do expected+=("./usr/share/icons/hicolor/${px}x${px}/apps/$id.png"); done
  listing=$(dpkg-deb -c "$pkg")
  # Everything outside /usr, and any stray file (a library, a test), is a fault.
  diff <(printf '%s\n' "${expected[@]}" | sort) \
    <(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort) ||
    fail "the package's files differ from the expected list (< expected, > packaged)"
  awk '$2 != "root/root" {print; bad=1} END {exit bad}' <<<"$listing" || fail "files not owned by root"
  for prog in vesk-usb vesk-usb-cli; do
    grep -qE "^-rwxr-xr-x .* \./usr/bin/$prog\$" <<<"$listing" || fail "/usr/bin/$prog is not mode 0755"
  done
  grep -qE '^-rw-r--r-- .* \./usr/share/polkit-1/actions/' <<<"$listing" || fail "the policy is not mode 0644"

  [ "$(dpkg-deb -f "$pkg" Package)" = vesk-usb ] || fail "package name"
  [ "$(dpkg-deb -f "$pkg" Version)" = "$version" ] || fail "package version is not $version"
  depends=$(dpkg-deb -f "$pkg" Depends)
  recommends=$(dpkg-deb -f "$pkg" Recommends)
  echo "Depends: $depends"
  echo "Recommends: $recommends"
  # Linked libraries (found by dpkg-shlibdeps) and the tools the programs start.
  for want in libqt6webenginecore6 libqt6webenginecore6-bin qt6-qpa-plugins libcurl4 libssl3 \
    'pkexec | policykit-1' util-linux mount fdisk dosfstools exfatprogs eject; do
    grep -qE "(^|, )${want//|/\\|}( \(|,|\$)" <<<"$depends" || fail "Depends lacks $want"
  done
  for want in fusefat exfat-fuse; do
    grep -qE "(^|, )$want(,|\$)" <<<"$recommends" || fail "Recommends lacks $want"
  done

  # The stripped program still runs and is the version the package claims.
  info=$("$root/usr/bin/vesk-usb-cli" Info) || fail "the packaged vesk-usb-cli does not run"
  grep -qF "\"version\":\"usb-v$version\"" <<<"$info" || fail "the packaged program says $info"

  # hicolor takes an icon only at the size its folder names.
  for px in "${sizes[@]}"; do
    png=$root/usr/share/icons/hicolor/${px}x${px}/apps/$id.png
    # PNG: signature, IHDR length and type, then width and height as 32-bit big-endian.
    read -r w h < <(od -An -tu1 -j16 -N8 "$png" |
      awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
    [ "$w" = "$px" ] && [ "$h" = "$px" ] || fail "$png is ${w}x$h, not ${px}x$px"
  done
  ;;

desktop)
  need desktop-file-validate desktop-file-utils
  file=$root/usr/share/applications/$id.desktop
  desktop-file-validate "$file" || fail "desktop-file-validate"
  # The entry must start the packaged program and find the packaged icon.
  grep -qx 'Exec=vesk-usb' "$file" || fail "Exec is not vesk-usb"
  grep -qx "Icon=$id" "$file" || fail "Icon is not $id"
  [ -x "$root/usr/bin/vesk-usb" ] || fail "the program the entry starts is not in the package"
  ;;

metainfo)
  need appstreamcli appstream
  file=$root/usr/share/metainfo/$id.metainfo.xml
  appstreamcli validate --no-net "$file" || fail "appstreamcli validate"
  [ "$(xmllint --xpath 'string(//releases/release[1]/@version)' "$file")" = "$version" ] ||
    fail "the newest release in the metainfo is not $version"
  [ -n "$(xmllint --xpath 'string(//screenshot/caption)' "$file")" ] || fail "no screenshot caption"
  ;;

policy)
  need xmllint libxml2-utils
  file=$root/usr/share/polkit-1/actions/$id.policy
  dtd=/usr/share/polkit-1/policyconfig-1.dtd
  if [ -f "$dtd" ]; then
    xmllint --noout --dtdvalid "$dtd" "$file" || fail "the policy does not follow polkit's DTD"
  else
    echo "polkit's DTD is not installed; checking that the policy is well-formed only"
    xmllint --noout "$file" || fail "the policy is not well-formed XML"
  fi
  [ "$(execPath "$file")" = /usr/bin/vesk-usb ] || fail "exec path is '$(execPath "$file")', not /usr/bin/vesk-usb"
  [ -x "$root/usr/bin/vesk-usb" ] || fail "the policy names a program the package lacks"
  ;;

prefix)
  need xmllint libxml2-utils
  rm -rf "$work"
  # prefix given at install time | staging folder | where the policy must point
  cases=(
    "$work/opt/vesk||$work/opt/vesk/bin/vesk-usb"
    "/opt/vesk|$work/stage|/opt/vesk/bin/vesk-usb"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r prefix destdir want <<<"$c"
    DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" >"$work.log" 2>&1 ||
      { cat "$work.log"; fail "cmake --install --prefix $prefix failed"; }
    file=$destdir$prefix/share/polkit-1/actions/$id.policy
    [ "$(execPath "$file")" = "$want" ] || fail "prefix $prefix: exec path is '$(execPath "$file")', not $want"
    [ -x "$destdir$want" ] || fail "prefix $prefix: $destdir$want is not installed"
  done
  rm -f "$work.log"
  ;;

*) fail "unknown check $check" ;;
esac
echo "ok: $check"
