# libcurl for the download engine: CURL::libcurl.
#
# By default the engine carries its own static libcurl, built from Debian's source of the
# distribution's curl (its patches and security fixes included) with only what the engine
# speaks: HTTP/1.x and HTTPS through OpenSSL, zlib, proxies (HTTP, CONNECT, SOCKS) with their
# authentication, IPv4 and IPv6, the threaded resolver. The distribution's shared libcurl
# brings some twenty libraries the engine never calls (GnuTLS and p11-kit through librtmp and
# LDAP, Kerberos, SASL, SSH, IDN, PSL, HTTP/2, brotli, zstd), each mapped and initialised in
# every process that downloads.
#
# The source is fetched and built once per build tree (in _curl/) on the first build;
# ORB_CURL_SOURCE_DIR names an unpacked curl source to build instead (no network needed).
# ORB_SYSTEM_CURL=ON links the system's shared libcurl as before.
option(ORB_SYSTEM_CURL "Link the system's shared libcurl instead of the engine's own static build" OFF)
set(ORB_CURL_SOURCE_DIR "" CACHE PATH "An unpacked curl source tree to build (empty: Debian's source, fetched)")

if(ORB_SYSTEM_CURL)
  find_package(CURL REQUIRED)
  return()
endif()

include(ExternalProject)
set(_orb_curl_root ${CMAKE_BINARY_DIR}/_curl)
set(_orb_curl_install ${_orb_curl_root}/install)
set(_orb_curl_lib ${_orb_curl_install}/lib/libcurl.a)

if(ORB_CURL_SOURCE_DIR)
  set(_orb_curl_src ${ORB_CURL_SOURCE_DIR})
  set(_orb_curl_download DOWNLOAD_COMMAND "")
else()
  set(_orb_curl_src ${_orb_curl_root}/curl)
  set(_orb_curl_download DOWNLOAD_COMMAND
      bash ${CMAKE_CURRENT_LIST_DIR}/debian_source.sh curl ${_orb_curl_src} ${_orb_curl_root}/debian)
endif()

# The distribution's hardening; sections of their own so optimised links drop what nobody calls.
set(_orb_curl_cflags "-O2 -g0 -fPIC -ffunction-sections -fdata-sections -fstack-protector-strong -D_FORTIFY_SOURCE=2")

ExternalProject_Add(orb_curl_build
  PREFIX ${_orb_curl_root}
  SOURCE_DIR ${_orb_curl_src}
  ${_orb_curl_download}
  INSTALL_DIR ${_orb_curl_install}
  CMAKE_ARGS
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_C_FLAGS_RELEASE=${_orb_curl_cflags}
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF
    -DPICKY_COMPILER=OFF
    -DHTTP_ONLY=ON
    -DCURL_DISABLE_LDAP=ON
    -DCURL_DISABLE_LDAPS=ON
    -DCURL_USE_OPENSSL=ON
    -DCURL_ZLIB=ON
    -DENABLE_IPV6=ON
    -DENABLE_THREADED_RESOLVER=ON
    -DENABLE_ARES=OFF
    -DUSE_NGHTTP2=OFF
    -DUSE_LIBIDN2=OFF
    -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
    -DENABLE_WEBSOCKETS=OFF
    # The distribution's trust store, as its own libcurl has it built in.
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
    -DCURL_CA_PATH=/etc/ssl/certs
  BUILD_BYPRODUCTS ${_orb_curl_lib}
  LOG_DOWNLOAD ON
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON
  USES_TERMINAL_DOWNLOAD ON
)

# The imported target's folders must exist when the build is generated.
file(MAKE_DIRECTORY ${_orb_curl_install}/include)
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${_orb_curl_lib}
  INTERFACE_INCLUDE_DIRECTORIES ${_orb_curl_install}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
add_dependencies(CURL::libcurl orb_curl_build)
