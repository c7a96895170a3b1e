# Third-party libraries, all from Debian packages (see scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(TBB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)

# Howard Hinnant's date is header-only here.
add_library(zuruver_date INTERFACE)
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
target_include_directories(zuruver_date SYSTEM INTERFACE ${DATE_INCLUDE_DIR})
