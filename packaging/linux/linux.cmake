# Installs the programs as a desktop application in the XDG places, and packs
# them as a Debian package with `cpack -G DEB` (which installs under /usr).

include(GNUInstallDirs)
include(${PROJECT_SOURCE_DIR}/packaging/icons.cmake)

set(VESK_APP_ID org.quarn.VeskUSB)
set(VESK_HOMEPAGE_URL "https://quarn.org/vesk/" CACHE STRING "Project homepage in the AppStream metainfo")
set(VESK_SCREENSHOT_URL "https://quarn.org/vesk/usb-screenshot.png" CACHE STRING
  "Screenshot address in the AppStream metainfo")
set(VESK_PACKAGE_CONTACT "Project Quarn <vesk-usb@quarn.org>" CACHE STRING "Maintainer of the Debian package")
set(_pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(_pkg_bin ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS vesk-usb vesk-usb-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${_pkg_src}/${VESK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${_pkg_src}/${VESK_APP_ID}.metainfo.xml.in ${_pkg_bin}/${VESK_APP_ID}.metainfo.xml @ONLY)
install(FILES ${_pkg_bin}/${VESK_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(_icon_svg ${PROJECT_SOURCE_DIR}/frontend/favicon.svg)
install(FILES ${_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${VESK_APP_ID}.svg)
set(VESK_ICON_SIZES 16 22 24 32 48 64 128 256 512)
vesk_render_icon_pngs(_icon_pngs SVG ${_icon_svg} DIR ${_pkg_bin}/icons SIZES ${VESK_ICON_SIZES})
if(_icon_pngs)
  add_custom_target(vesk_icons ALL DEPENDS ${_icon_pngs})
  foreach(px IN LISTS VESK_ICON_SIZES)
    install(FILES ${_pkg_bin}/icons/${px}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${px}x${px}/apps RENAME ${VESK_APP_ID}.png)
  endforeach()
endif()

# pkexec matches the policy's exec path as an exact string, and the prefix is
# only known when installing: `cmake --install --prefix` and CPack (DESTDIR
# staging under /usr) both change it after configuring. So the policy is
# filled in by the install step itself, one copy per prefix.
set(_policy_in ${_pkg_src}/${VESK_APP_ID}.policy.in)
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(CMAKE_INSTALL_FULL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  else()
    set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  endif()
  string(MD5 _vesk_prefix_key \"\${CMAKE_INSTALL_FULL_BINDIR}\")
  set(_vesk_policy \"${_pkg_bin}/policy/\${_vesk_prefix_key}/${VESK_APP_ID}.policy\")
  configure_file(\"${_policy_in}\" \"\${_vesk_policy}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/polkit-1/actions\"
    TYPE FILE FILES \"\${_vesk_policy}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk-usb)
set(CPACK_PACKAGE_VENDOR "Project Quarn")
set(CPACK_PACKAGE_CONTACT "${VESK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prepares Vesk Local USB sticks")
set(CPACK_PACKAGE_DESCRIPTION "Vesk USB downloads the Vesk Local installer, or takes a local ISO image,
and writes it onto a USB stick with a boot partition and a data partition for
oven backups, logs and certificates. Erasing and writing the stick is done by
a privileged helper behind a polkit password prompt.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VESK_HOMEPAGE_URL}")
# Libraries the programs link (Qt, libcurl, OpenSSL...) come from dpkg-shlibdeps;
# what they only start as processes is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qt6-qpa-plugins, pkexec | policykit-1, util-linux, mount, fdisk, dosfstools, exfatprogs, eject")
# Where the kernel has no vfat or exfat driver, the partitions are mounted through FUSE.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fusefat, exfat-fuse, xdg-utils")
include(CPack)
