# Installation layout and packages (deb and rpm, through CPack).
#
# Two components: "app" (the desktop program, its launcher entry, AppStream data,
# icons and manual) and "server" (the sync server, its account pages, its systemd
# unit and settings). Each becomes a package of its own, so installing the server
# never pulls in GTK or WebKit.
include(GNUInstallDirs)

set(ZENTRA_APP_ID "zentra.pass.desktop")
set(ZENTRA_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZENTRA_PKG_OUT ${PROJECT_BINARY_DIR}/packaging)

# Debian and RPM versions: the semantic version's pre-release part sorts before the
# release, which "~" expresses in both ("1.0.0-build.33" becomes "1.0.0~build.33").
string(REPLACE "-" "~" ZENTRA_PACKAGE_VERSION "${ZENTRA_VERSION}")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP ZENTRA_RELEASE_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP ZENTRA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
else()
  string(TIMESTAMP ZENTRA_RELEASE_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP ZENTRA_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
endif()

# Debian keeps systemd units under /lib on this release; RPM distributions under /usr/lib.
if(ZENTRA_PACKAGE_KIND STREQUAL "deb")
  set(ZENTRA_SYSTEMD_UNIT_DIR /lib/systemd/system)
else()
  set(ZENTRA_SYSTEMD_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(ZENTRA_SERVER_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zentra-pass-server)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ZENTRA_SERVER_CONF_DIR /etc/zentra-pass-server)
endif()
set(ZENTRA_SERVER_CONF ${ZENTRA_SERVER_CONF_DIR}/server.conf)
set(ZENTRA_SERVER_BIN ${CMAKE_INSTALL_FULL_BINDIR}/zentra-pass-server)

# ---- app ---------------------------------------------------------------------------
configure_file(${ZENTRA_PKG_DIR}/${ZENTRA_APP_ID}.metainfo.xml.in ${ZENTRA_PKG_OUT}/${ZENTRA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${ZENTRA_PKG_DIR}/${ZENTRA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)
install(FILES ${ZENTRA_PKG_OUT}/${ZENTRA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/web/icons/mark.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${ZENTRA_APP_ID}.svg COMPONENT app)

# Menu icons at every size desktops ask for, drawn from the same mark the page shows.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_outputs "")
foreach(size 16 32 48 64 128 256 512)
  set(png ${ZENTRA_PKG_OUT}/icons/${size}x${size}/${ZENTRA_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZENTRA_PKG_OUT}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${PROJECT_SOURCE_DIR}/web/icons/mark.svg
    DEPENDS ${PROJECT_SOURCE_DIR}/web/icons/mark.svg VERBATIM)
  list(APPEND icon_outputs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT app)
endforeach()

# Manual pages, compressed as distributions ship them.
set(man_outputs "")
foreach(page zentra-pass.1 zentra-pass-server.8)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  add_custom_command(OUTPUT ${ZENTRA_PKG_OUT}/${page}.gz
    COMMAND sh -c "gzip -9n -c '${ZENTRA_PKG_DIR}/${page}' > '${ZENTRA_PKG_OUT}/${page}.gz'"
    DEPENDS ${ZENTRA_PKG_DIR}/${page} VERBATIM)
  list(APPEND man_outputs ${ZENTRA_PKG_OUT}/${page}.gz)
  if(page STREQUAL "zentra-pass.1")
    set(component app)
  else()
    set(component server)
  endif()
  install(FILES ${ZENTRA_PKG_OUT}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# ---- server ------------------------------------------------------------------------
configure_file(${ZENTRA_PKG_DIR}/server/zentra-pass-server.service.in ${ZENTRA_PKG_OUT}/zentra-pass-server.service @ONLY)
install(FILES ${ZENTRA_PKG_OUT}/zentra-pass-server.service DESTINATION ${ZENTRA_SYSTEMD_UNIT_DIR} COMPONENT server)
install(FILES ${ZENTRA_PKG_DIR}/server/server.conf DESTINATION ${ZENTRA_SERVER_CONF_DIR} COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/server/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zentra-pass-server COMPONENT server)

# ---- package documents -------------------------------------------------------------
set(changelog_outputs "")
foreach(pkg zentra-pass zentra-pass-server)
  if(pkg STREQUAL "zentra-pass")
    set(component app)
  else()
    set(component server)
  endif()
  install(FILES ${ZENTRA_PKG_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${component})
  if(ZENTRA_PACKAGE_KIND STREQUAL "deb")
    file(CONFIGURE OUTPUT ${ZENTRA_PKG_OUT}/${pkg}/changelog.Debian CONTENT
"${pkg} (${ZENTRA_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${ZENTRA_VERSION}.

 -- The Zentra Pass developers <packages@zentrapass.invalid>  ${ZENTRA_CHANGELOG_DATE}
")
    add_custom_command(OUTPUT ${ZENTRA_PKG_OUT}/${pkg}/changelog.Debian.gz
      COMMAND sh -c "gzip -9n -c '${ZENTRA_PKG_OUT}/${pkg}/changelog.Debian' > '${ZENTRA_PKG_OUT}/${pkg}/changelog.Debian.gz'"
      DEPENDS ${ZENTRA_PKG_OUT}/${pkg}/changelog.Debian VERBATIM)
    list(APPEND changelog_outputs ${ZENTRA_PKG_OUT}/${pkg}/changelog.Debian.gz)
    # A package without a Debian revision is a native one, whose changelog is changelog.gz.
    install(FILES ${ZENTRA_PKG_OUT}/${pkg}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg}
            RENAME changelog.gz COMPONENT ${component})
  endif()
endforeach()

add_custom_target(zentra_package_files ALL DEPENDS ${icon_outputs} ${man_outputs} ${changelog_outputs})

# ---- CPack -------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME zentra-pass)
set(CPACK_PACKAGE_VENDOR "The Zentra Pass developers")
set(CPACK_PACKAGE_CONTACT "The Zentra Pass developers <packages@zentrapass.invalid>")
set(CPACK_PACKAGE_VERSION ${ZENTRA_PACKAGE_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://zentrapass.invalid/")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL app server)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENT_APP_DESCRIPTION
"password manager with encrypted, synchronised vaults
Zentra Pass keeps logins, payment cards, identities and secure notes, with
their verification codes, in vaults that are encrypted on this computer and
synchronised through a Zentra Pass server. Vaults can be shared with a team.")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
"sync and account server of Zentra Pass
The server a team runs for Zentra Pass: it keeps the accounts' encrypted
vaults in one SQLite database and serves the account pages. It never receives
an account password or a key that opens a vault. Runs as a systemd service.")

# deb
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_APP_PACKAGE_NAME zentra-pass)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION utils)
# xdg-open for web links; pkexec for installing updates with one prompt.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_APP_DESCRIPTION "${CPACK_COMPONENT_APP_DESCRIPTION}")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zentra-pass-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "sqlite3")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "${CPACK_COMPONENT_SERVER_DESCRIPTION}")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${ZENTRA_PKG_OUT}/deb/postinst ${ZENTRA_PKG_OUT}/deb/prerm ${ZENTRA_PKG_OUT}/deb/postrm ${ZENTRA_PKG_OUT}/deb/conffiles)
foreach(script postinst prerm postrm conffiles)
  if(script STREQUAL "conffiles")
    set(perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  else()
    set(perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
  file(COPY ${ZENTRA_PKG_DIR}/deb/server-${script} DESTINATION ${ZENTRA_PKG_OUT}/deb FILE_PERMISSIONS ${perms})
  file(RENAME ${ZENTRA_PKG_OUT}/deb/server-${script} ${ZENTRA_PKG_OUT}/deb/${script})
endforeach()

# rpm
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_URL "https://zentrapass.invalid/")
set(CPACK_RPM_SPEC_MORE_DEFINE "Packager: ${CPACK_PACKAGE_CONTACT}")
set(CPACK_RPM_APP_PACKAGE_NAME zentra-pass)
set(CPACK_RPM_APP_PACKAGE_SUMMARY "Password manager with encrypted, synchronised vaults")
set(CPACK_RPM_APP_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_APP_PACKAGE_REQUIRES "xdg-utils")
set(CPACK_RPM_SERVER_PACKAGE_NAME zentra-pass-server)
set(CPACK_RPM_SERVER_PACKAGE_SUMMARY "Sync and account server of Zentra Pass")
set(CPACK_RPM_SERVER_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_RPM_SERVER_PACKAGE_REQUIRES_PRE "shadow-utils")
set(CPACK_RPM_SERVER_PRE_INSTALL_SCRIPT_FILE ${ZENTRA_PKG_DIR}/rpm/server-pre.sh)
set(CPACK_RPM_SERVER_POST_INSTALL_SCRIPT_FILE ${ZENTRA_PKG_DIR}/rpm/server-post.sh)
set(CPACK_RPM_SERVER_PRE_UNINSTALL_SCRIPT_FILE ${ZENTRA_PKG_DIR}/rpm/server-preun.sh)
set(CPACK_RPM_SERVER_USER_FILELIST "%config(noreplace) ${ZENTRA_SERVER_CONF}")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /etc /usr/lib/systemd /usr/lib/systemd/system /usr/share/applications /usr/share/metainfo
    /usr/share/icons /usr/share/icons/hicolor /usr/share/man /usr/share/man/man1 /usr/share/man/man8
    /usr/share/doc)
foreach(size 16 32 48 64 128 256 512)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/icons/hicolor/${size}x${size} /usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
     /usr/share/icons/hicolor/scalable /usr/share/icons/hicolor/scalable/apps)

include(CPack)
cpack_add_component(app DISPLAY_NAME "Zentra Pass")
cpack_add_component(server DISPLAY_NAME "Zentra Pass server")
