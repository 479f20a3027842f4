# Every library the build links, found once; scripts/setup installs them from Debian.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ETPAN REQUIRED IMPORTED_TARGET libetpan)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# The update helper unpacks downloaded updates (zip, gzip'd tar).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo pangocairo pangoft2 fontconfig)
# GLPK solves constraint layouts; it ships no pkg-config file.
find_path(GLPK_INCLUDE_DIR glpk.h REQUIRED)
find_library(GLPK_LIBRARY glpk REQUIRED)
add_library(Corvane::glpk INTERFACE IMPORTED)
set_target_properties(Corvane::glpk PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${GLPK_INCLUDE_DIR} INTERFACE_LINK_LIBRARIES ${GLPK_LIBRARY})
pkg_check_modules(LIBICAL REQUIRED IMPORTED_TARGET libical)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# Distributed notifications travel on the D-Bus session bus.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Threads REQUIRED)
# litehtml lays out web pages for the headless web view; its packaged CMake files give no include path.
find_path(LITEHTML_INCLUDE_DIR litehtml.h PATH_SUFFIXES litehtml REQUIRED)
find_library(LITEHTML_LIBRARY litehtml REQUIRED)
find_library(GUMBO_LIBRARY gumbo REQUIRED)
add_library(Corvane::litehtml INTERFACE IMPORTED)
set_target_properties(Corvane::litehtml PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${LITEHTML_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "${LITEHTML_LIBRARY};${GUMBO_LIBRARY}")
