# Every system library the build uses, found once (all are Debian packages
# that scripts/setup.sh installs). llama.cpp and ggml come from cmake/llama.cmake.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)

# The shell: windows, web view, main loop, D-Bus; the asset table.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)

# Guarded memory and vault crypto; the Secret Service; host names in URLs;
# Unicode case mapping (scope keys, tokenizers).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# The engines' files: tokenizer patterns, pictures.
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(PICTURE_LIBS REQUIRED IMPORTED_TARGET libpng libjpeg libwebp libwebpdemux)

if(QUILLMARK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The drop tests' second X client drives the pointer through XTest.
  pkg_check_modules(XTST REQUIRED IMPORTED_TARGET x11 xtst)
endif()
