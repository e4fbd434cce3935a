# Runs in CPack once the files are staged, before the .deb is written: what
# Debian asks of a package but a plain `cmake --install` has no use for.
file(GLOB_RECURSE staged_manuals "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/*.[0-9]")
foreach(page ${staged_manuals})
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_TESSARIN_LICENSE}" "${doc}/copyright")

# A native package's changelog, one entry for this release.
execute_process(COMMAND date -u -R -d "${CPACK_TESSARIN_RELEASE_DATE} 00:00"
  OUTPUT_VARIABLE release_time OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${doc}/changelog" "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${release_time}
")
execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
