# Run by CPack on the package's staged files: Debian looks for a package's license in
# /usr/share/doc/<package>/copyright, so the installed LICENSE takes that name there.
set(doc_dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(RENAME "${doc_dir}/LICENSE" "${doc_dir}/copyright")
