# ICU for full Unicode case mapping, libblkid for the machine's volume facts, libmagic for MIME
# types from leading bytes.
pkg_check_modules(KAVRO_ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(KAVRO_BLKID REQUIRED IMPORTED_TARGET blkid)
pkg_check_modules(KAVRO_MAGIC REQUIRED IMPORTED_TARGET libmagic)
target_link_libraries(${target} PUBLIC PkgConfig::KAVRO_ICU PkgConfig::KAVRO_BLKID
  PkgConfig::KAVRO_MAGIC)
