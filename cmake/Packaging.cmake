# What `cmake --install` puts where, and the Debian package made from it
# (`cpack -G DEB` in the build directory).
include(GNUInstallDirs)

# The man page is written by hand (docs/tessary.1) and installed compressed,
# as Debian's policy asks; -n keeps the archive free of a time stamp.
set(TESSARY_MAN_PAGE ${CMAKE_BINARY_DIR}/docs/tessary.1.gz)
add_custom_command(OUTPUT ${TESSARY_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/docs
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${TESSARY_MAN_PAGE} -P ${CMAKE_SOURCE_DIR}/cmake/RunToFile.cmake --
          gzip -9 -n -c ${CMAKE_SOURCE_DIR}/docs/tessary.1
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/tessary.1
  VERBATIM)

# The completion scripts come from the built program, so they always know
# its current commands and flags.
set(TESSARY_COMPLETIONS)
foreach(shell bash zsh fish)
  set(script ${CMAKE_BINARY_DIR}/completions/tessary.${shell})
  add_custom_command(OUTPUT ${script}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/completions
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${script} -P ${CMAKE_SOURCE_DIR}/cmake/RunToFile.cmake --
            $<TARGET_FILE:tessary> completion ${shell}
    DEPENDS tessary
    VERBATIM)
  list(APPEND TESSARY_COMPLETIONS ${script})
endforeach()
add_custom_target(tessary_install_files ALL DEPENDS ${TESSARY_MAN_PAGE} ${TESSARY_COMPLETIONS})

install(TARGETS tessary RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TESSARY_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/completions/tessary.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tessary)
install(FILES ${CMAKE_BINARY_DIR}/completions/tessary.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# zsh on Debian reads packaged completions from /usr/share/zsh/vendor-completions
# and local ones from /usr/local/share/zsh/site-functions; the prefix is known
# only when installing (cpack installs into /usr, `cmake --install` anywhere).
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(TESSARY_ZSH_COMPLETION_DIR share/zsh/vendor-completions)
  else()
    set(TESSARY_ZSH_COMPLETION_DIR share/zsh/site-functions)
  endif()
]])
install(FILES ${CMAKE_BINARY_DIR}/completions/tessary.zsh
        DESTINATION "\${TESSARY_ZSH_COMPLETION_DIR}" RENAME _tessary)
install(FILES ${CMAKE_SOURCE_DIR}/docs/report.schema.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian's policy asks every package for one, in the machine-readable format.
install(FILES ${CMAKE_SOURCE_DIR}/docs/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME tessary)
set(CPACK_PACKAGE_VERSION ${TESSARY_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "report how much of an artifact was verifiably built from source by Orvane")
set(CPACK_PACKAGE_DESCRIPTION
    "tessary analyzes Java archives, Python wheels, ZIP and TAR archives, APK packages, directories,
container images and remote artifacts, gathers the evidence that they were built from source by the
vendor Orvane (signatures, checksums, SBOM documents), and reports a coverage percentage as text,
JSON, YAML or CSV.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tessary developers <tessary@orvane.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries it links decide Depends (dpkg-shlibdeps), with the two
# it loads only when first used named here; tar unpacks image layers, and
# cosign and orvcli are not Debian packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.80), libarchive13 (>= 3.6)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS tar)
include(CPack)
