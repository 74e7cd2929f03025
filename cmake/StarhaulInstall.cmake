# Install rules and packaging: the tool and the disc generator with their man
# pages, the catalog library with its public header and version header, an
# exported CMake package, a pkg-config file, and CPack settings for two Debian
# packages (starhaul and starhaul-dev).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(STARHAUL_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(STARHAUL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/starhaul)

# Installed library names that cannot clash with other packages' libraries.
set_target_properties(gsc PROPERTIES OUTPUT_NAME starhaul-gsc EXPORT_NAME gsc)
target_include_directories(gsc PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The tool and the disc generator, their man pages (each carrying the
# project's version) and the license (as Debian's copyright file).
install(TARGETS starhaul RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
if(TARGET starhaul-serve)
  install(TARGETS starhaul-serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()
if(TARGET starhaul-samp)
  install(TARGETS starhaul-samp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()
# The cone-search service's systemd unit, installed but not enabled.
install(FILES ${STARHAUL_PACKAGING_DIR}/starhaul.service DESTINATION lib/systemd/system COMPONENT Runtime)
set(STARHAUL_MAN_PAGES starhaul.1)
if(TARGET gscgen)
  install(TARGETS gscgen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  list(APPEND STARHAUL_MAN_PAGES gscgen.1)
endif()
foreach(page IN LISTS STARHAUL_MAN_PAGES)
  # The page carries the version itself, so that it reads right from the
  # source tree (man ./doc/starhaul.1); a page left behind a new version
  # stops the configure step.
  file(STRINGS doc/${page} page_title REGEX "^\\.TH ")
  if(NOT page_title MATCHES "\"starhaul ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "doc/${page}: its .TH line must name \"starhaul ${PROJECT_VERSION}\", not: ${page_title}")
  endif()
  configure_file(doc/${page} ${CMAKE_CURRENT_BINARY_DIR}/man/${page} COPYONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT Runtime)
endforeach()
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE STARHAUL_LICENSE_TEXT)
configure_file(${STARHAUL_PACKAGING_DIR}/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${STARHAUL_PACKAGING_DIR}/changelog
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/starhaul COMPONENT Runtime)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${STARHAUL_PACKAGING_DIR}/changelog
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/starhaul-dev COMPONENT Development)

# The library: its one static archive, the header, the exported target and
# the package's config and version files.
install(TARGETS gsc EXPORT starhaulTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES gsc/include/starhaul/gsc.h ${STARHAUL_GENERATED_DIR}/gsc_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/starhaul COMPONENT Development)
install(EXPORT starhaulTargets NAMESPACE starhaul:: DESTINATION ${STARHAUL_CMAKE_PACKAGE_DIR}
        COMPONENT Development)
configure_package_config_file(${STARHAUL_PACKAGING_DIR}/starhaulConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/starhaulConfig.cmake
  INSTALL_DESTINATION ${STARHAUL_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/starhaulConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/starhaulConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/starhaulConfigVersion.cmake
        DESTINATION ${STARHAUL_CMAKE_PACKAGE_DIR} COMPONENT Development)

# The pkg-config file names the prefix that the install really uses (a
# --prefix given to cmake --install, or /usr inside a package), so it is
# written at install time, staged under a name of its own for each
# destination so that installs from one build tree may run side by side.
install(CODE "
  set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  string(MD5 pc_key \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(pc_staged \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${pc_key}/starhaul-gsc.pc\")
  configure_file(\"${STARHAUL_PACKAGING_DIR}/starhaul-gsc.pc.in\" \"\${pc_staged}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"\${pc_staged}\")
  " COMPONENT Development)

# Debian packages: `cpack -G DEB` in a Release build makes starhaul (the tool,
# the disc generator and their man pages) and starhaul-dev (the library,
# headers, CMake package and pkg-config file). Configure that build with
# -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in Debian's multiarch
# directory.
set(CPACK_PACKAGE_NAME starhaul)
set(CPACK_PACKAGE_VENDOR "the starhaul developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each component's description starts with its own one-line summary. CPack
# would put the package-wide summary in front of both unless that is CPack's
# own default text, so the default is kept.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "starhaul developers <maintainers@users.noreply.c-seed-a76a6b71.example>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARGET starhaul_python)
  list(APPEND CPACK_COMPONENTS_ALL Python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PRE_BUILD_SCRIPTS ${STARHAUL_PACKAGING_DIR}/compress-docs.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME starhaul)
# The tool loads cairo only to draw a chart (--chart) and CFITSIO only to
# write a FITS file (--format=fits), so no shared library dependency shows them.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libcairo2, libcfitsio10")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME starhaul-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Guide Star Catalog field extractor and cache loader
starhaul extracts the stars of one field of sky from the Guide Star Catalog
as published on CD-ROM: given a field centre, a diameter in degrees and a
faintest magnitude, it prints the number of catalog stars in the field or
lists them one per line. Every region it reads from the disc is kept in a
compact binary cache, so that later runs need no disc; one command loads a
whole hemisphere of the catalog into the cache. gscgen writes synthetic
discs in the catalog's file layout, to try starhaul without the CD-ROMs.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Guide Star Catalog field access library for C and C++ (static)
The catalog module of starhaul as a static library with one public header,
<starhaul/gsc.h>, usable from C and C++: GSCSetup names the disc mount point
and the cache directory, GSCFetch returns the stars of a field and
GSCFetchEach hands them over one at a time. Ships a CMake package
(find_package(starhaul CONFIG), target starhaul::gsc) and the pkg-config
module starhaul-gsc.")
if(TARGET starhaul_python)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${STARHAUL_PACKAGING_DIR}/changelog
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-starhaul COMPONENT Python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-starhaul)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${STARHAUL_PYTHON_NEXT_MINOR}), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-astropy)
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Guide Star Catalog fields as numpy arrays and astropy tables (Python 3)
The Python module starhaul answers Guide Star Catalog fields from the
catalog's CD-ROM region files and starhaul's local cache, without the
network: Catalog.cone() returns the stars of a cone as a numpy structured
array (degrees, magnitudes, distances in arc minutes), cone_table() the same
as an astropy QTable with units, count() only their number, and load() reads
a whole disc into the cache. Fetches release the interpreter lock and may run
in many threads at once.")
endif()
include(CPack)
