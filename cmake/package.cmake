# CPack settings for the Debian package. The package holds what `cmake --install`
# installs, under /usr; cmake/package_stage.cmake adds what Debian asks of a
# package alone (compressed manual page, copyright, changelog).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessarin)
set(CPACK_PACKAGE_VENDOR "The Tessarin developers")
set(CPACK_PACKAGE_CONTACT "The Tessarin developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "clip manager that files selected text under tags")
set(CPACK_PACKAGE_DESCRIPTION [=[
Tessarin lives in the system tray. Select text in any application and press
Ctrl+Enter: the text becomes a clip in the inbox, where two keystrokes and a
name file it under a tag.

Filed clips are browsed by tag and searched by text and date. Every clip keeps
notes that save themselves, and each change is kept as a version with a
coloured diff; any version can be restored. Clips can be exported to JSON or
Markdown and synchronised between computers through a shared folder.

It works on X11 and Wayland desktops.]=])
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/package_stage.cmake")
set(CPACK_TESSARIN_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# The release date comes from the AppStream release entry of this version, so a
# version that is not listed there does not configure.
file(READ "${PROJECT_SOURCE_DIR}/data/${TESSARIN_APP_ID}.metainfo.xml" metainfo)
string(REGEX MATCH "<release version=\"${PROJECT_VERSION}\" date=\"([0-9-]+)\"" release "${metainfo}")
if(NOT release)
  message(FATAL_ERROR "data/${TESSARIN_APP_ID}.metainfo.xml has no <release> for ${PROJECT_VERSION}")
endif()
set(CPACK_TESSARIN_RELEASE_DATE "${CMAKE_MATCH_1}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian wants an address; a distribution that takes the package sets its own.
set(TESSARIN_PACKAGE_MAINTAINER "The Tessarin developers <tessarin@users.noreply.github.com>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSARIN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/tessarin/tessarin")
# Linked libraries are found by dpkg-shlibdeps; the list below is what it cannot
# see: libgit2, opened on the first diff, the programs run by name (wl-paste and
# wl-copy on Wayland, notify-send, xdg-open; X11 selections are read in-process)
# and Qt's Wayland platform, loaded as a plug-in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(REGEX MATCH "^[0-9]+\\.[0-9]+" tessarin_libgit2_abi "${LIBGIT2_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libgit2-${tessarin_libgit2_abi}, wl-clipboard, libnotify-bin, xdg-utils, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, fonts-noto-color-emoji")

include(CPack)
