# The Debian package (scripts/package): `cpack -B DIR` in a build folder writes
# DIR/velkor-compression_<version>_<arch>.deb from what `cmake --install` puts in /usr, with
# the dependencies that dpkg-shlibdeps finds in the programs.
set(VELKOR_PACKAGE_MAINTAINER "The Velkor Compression developers <packaging@velkor.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkor-compression)
set(CPACK_PACKAGE_VENDOR "The Velkor Compression developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELKOR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file compressor with Zstandard, ZIP, encryption and splitting")
set(CPACK_PACKAGE_DESCRIPTION
    "Velkor Compression packs files and folders into Zstandard or ZIP archives,
extracts them and ordinary ZIP archives again, protects archives with a
password (scrypt key, AES-256-GCM) and splits large files into parts that it
joins later. Each archive records the name of its input, so that extraction
restores it under that name.

The package holds the window, velkor-compression, and the console program
velkor, with its man page and bash completion; the engines' own driver
programs compression, encryption and splitmerge are in
/usr/libexec/velkor-compression.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
