# What `cmake --install` puts besides the programs (their own rules live
# with their targets): manual pages, systemd units, the agent's defaults
# file and the documentation. Everything goes to the GNU directories of
# CMAKE_INSTALL_PREFIX and honours DESTDIR. Components: "workstation"
# (the examiner's programs) and "subject" (the agent).

# Units: Debian 12 keeps packaged units in /lib/systemd/system; a build
# installed elsewhere uses PREFIX/lib/systemd/system, which systemd also
# searches for /usr/local.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VN_SYSTEMD_DEFAULT_DIR /lib/systemd/system)
else()
  set(VN_SYSTEMD_DEFAULT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(VN_SYSTEMD_UNIT_DIR ${VN_SYSTEMD_DEFAULT_DIR} CACHE PATH "Directory of the systemd units")
set(VN_SUBJECT_DEFAULTS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/vn_subject)

# Manual pages: written in roff under docs/man, installed compressed.
# name:section:component
set(VN_MANUAL_PAGES
  vn_exa:1:workstation
  vn_console:1:workstation
  vn_img:1:workstation
  vn_fs:1:workstation
  vn_ace:1:workstation
  vn_ssh:1:workstation
  varnel-settings:5:workstation
  vn_coord:8:workstation
  vn_subject:8:subject)

set(VN_MAN_SOURCE_DIR ${PROJECT_SOURCE_DIR}/docs/man)
set(VN_MAN_BINARY_DIR ${PROJECT_BINARY_DIR}/man)
set(compressed_pages)
foreach(entry IN LISTS VN_MANUAL_PAGES)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 name)
  list(GET entry 1 section)
  list(GET entry 2 component)
  set(source ${VN_MAN_SOURCE_DIR}/${name}.${section})
  set(output ${VN_MAN_BINARY_DIR}/${name}.${section}.gz)
  # -n leaves out the name and time stamp, so a page compresses the same
  # on every build.
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VN_MAN_BINARY_DIR}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${source} ${output}
    DEPENDS ${source}
    COMMENT "Compressing manual page ${name}(${section})"
    VERBATIM)
  list(APPEND compressed_pages ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(manual-pages ALL DEPENDS ${compressed_pages})

# vn_win shares the page of vn_ssh: a symbolic link, as Debian prefers.
file(MAKE_DIRECTORY ${VN_MAN_BINARY_DIR})
file(CREATE_LINK vn_ssh.1.gz ${VN_MAN_BINARY_DIR}/vn_win.1.gz SYMBOLIC)
install(FILES ${VN_MAN_BINARY_DIR}/vn_win.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT workstation)

# systemd units, with the installed program paths.
configure_file(systemd/vn_coord.service.in ${PROJECT_BINARY_DIR}/systemd/vn_coord.service @ONLY)
configure_file(systemd/vn_subject.service.in ${PROJECT_BINARY_DIR}/systemd/vn_subject.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/systemd/vn_coord.service
        DESTINATION ${VN_SYSTEMD_UNIT_DIR} COMPONENT workstation)
install(FILES ${PROJECT_BINARY_DIR}/systemd/vn_subject.service
        DESTINATION ${VN_SYSTEMD_UNIT_DIR} COMPONENT subject)
install(FILES systemd/vn_subject.default RENAME vn_subject
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default COMPONENT subject)

# Documentation, one directory per package. The changelog and copyright
# texts are what a Debian package must carry.
set(VN_WORKSTATION_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnel-workstation)
set(VN_SUBJECT_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnel-subject)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/docs/changelog
          ${PROJECT_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/changelog
  VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.gz)

install(FILES README.md docs/vn_exa.md docs/vn_coord.md docs/vn_console.md docs/tools.md
              docs/imaging.md docs/performance.md docs/protocol.md
              docs/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${VN_WORKSTATION_DOC_DIR} COMPONENT workstation)
install(FILES docs/vn_subject.md docs/protocol.md docs/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${VN_SUBJECT_DOC_DIR} COMPONENT subject)
