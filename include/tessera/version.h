// tessera: the version of the headers a host compiles against. The build reads its project
// version from here, so the library and its headers always agree. The ABI is append-only within
// a major version, which is also the SONAME's number (libtessera.so.1).
#pragma once

#define TESSERA_VERSION_MAJOR 1
#define TESSERA_VERSION_MINOR 0
#define TESSERA_VERSION_PATCH 0
#define TESSERA_VERSION_STRING "1.0.0"

// One number that orders versions: 10203 for 1.2.3.
#define TESSERA_VERSION (TESSERA_VERSION_MAJOR * 10000 + TESSERA_VERSION_MINOR * 100 + TESSERA_VERSION_PATCH)
