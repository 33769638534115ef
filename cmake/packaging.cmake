# Installation and the Debian package. `cmake --install build` puts the
# stripped binary, the manual page and the docs under the usual prefixes;
# `scripts/package.sh` (CPack's DEB generator) packs the same files for /usr.
include(GNUInstallDirs)

install(TARGETS ferrowain RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripped as installed even without --strip: the debug sections triple the
# binary's size and an operator's host has no use for them.
if(CMAKE_STRIP)
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ferrowain\")")
endif()

# Debian wants manual pages compressed; -n keeps the archive reproducible.
set(FERROWAIN_MANPAGE_GZ ${CMAKE_BINARY_DIR}/ferrowain.1.gz)
add_custom_command(OUTPUT ${FERROWAIN_MANPAGE_GZ}
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/docs/ferrowain.1 > ${FERROWAIN_MANPAGE_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/ferrowain.1 VERBATIM)
add_custom_target(ferrowain_manpage ALL DEPENDS ${FERROWAIN_MANPAGE_GZ})
install(FILES ${FERROWAIN_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md docs/architecture.md docs/performance.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# A native package's changelog, compressed as Debian wants it.
set(FERROWAIN_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${FERROWAIN_CHANGELOG_GZ}
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/debian/changelog > ${FERROWAIN_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/debian/changelog VERBATIM)
add_custom_target(ferrowain_changelog ALL DEPENDS ${FERROWAIN_CHANGELOG_GZ})
install(FILES ${FERROWAIN_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrowain)
set(CPACK_PACKAGE_VERSION ${FERROWAIN_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "verified copy of a velmoria SQLite database into PostgreSQL")
# Debian wants the extended description in lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "ferrowain freezes a live SQLite database into a snapshot, reports on it,
and migrates it into PostgreSQL table by table, proving every table by row
count and a chained SHA-256 on both sides; a stopped run resumes.")
set(CPACK_PACKAGE_CONTACT "ferrowain developers <ferrowain@velmoria.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is computed from the binary by dpkg-shlibdeps (the C and C++
# runtimes among it), with the lowest versions that have what the tool
# calls on top: libpq's pipeline mode (14), SQLite's sqlite3_filename_wal
# (3.31), OpenSSL 3.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5 (>= 14), libsqlite3-0 (>= 3.31), libssl3 (>= 3.0.0)")
include(CPack)
