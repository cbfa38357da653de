# Debian packages with CPack (`cpack -G DEB` in a build tree configured with
# CMAKE_INSTALL_PREFIX=/usr; scripts/package.sh does all of it):
#   varnel-workstation  every install rule of the component "workstation":
#                       the examiner's programs, the coordinator's unit,
#                       the manual pages and the documentation
#   varnel-subject      the reference subject agent, its unit, its defaults
#                       file (a conffile) and its manual page
# Depends come from the programs' shared libraries (dpkg-shlibdeps) plus
# the programs they run.

set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VENDOR "Varnel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Varnel maintainers <maintainers@varnel.example.org>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE varnel)
# Control files (conffiles) with the modes dpkg expects, 0644.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_WORKSTATION_PACKAGE_NAME varnel-workstation)
set(CPACK_DEBIAN_WORKSTATION_PACKAGE_DEPENDS "fuse3")
set(CPACK_COMPONENT_WORKSTATION_DESCRIPTION
  "read-only network access to the disks of remote machines (workstation)
Varnel gives a forensic examiner read-only access, over the network, to
the disks of remote machines. This package holds the examiner's side:
 - vn_coord, the coordinator that subject agents register with;
 - vn_exa, which exports a subject's disk read-only through FUSE;
 - vn_console, the desktop console;
 - vn_img, vn_ace, vn_ssh and vn_win, the imaging, subject access and
   deployment tools the console runs.
vn_ssh deploys a statically linked agent shipped in this package; the
varnel-subject package is for installing the agent by hand.")

set(CPACK_DEBIAN_SUBJECT_PACKAGE_NAME varnel-subject)
set(CPACK_COMPONENT_SUBJECT_DESCRIPTION
  "read-only network access to the disks of remote machines (agent)
Varnel gives a forensic examiner read-only access, over the network, to
the disks of remote machines. This package holds the subject agent,
vn_subject, which serves the machine's disks and disk images read-only to
examiners and registers with the examiner's coordinator. It needs a copy
of the workstation's /etc/varnel/settings.json.")
set(CPACK_DEBIAN_SUBJECT_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/subject/conffiles)

include(CPack)
