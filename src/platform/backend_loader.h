#pragma once
// Loadable back ends. Libraries with large dependency trees or large relocated data that most
// processes never use (the media libraries, the metafile converters, the camera raw decoder) are
// not linked into the programs: each is wrapped by a small module of our own (src/backends),
// loaded on first use, so that a process that only decodes local files does not pay for mapping
// and relocating them at start-up. The transfer library, whose interface is a few C calls, is
// opened directly (LoadSystemLibrary).
#include <string>

// Loads the back-end module Name ("media", "metafile", "raw") once per process and returns its
// function table: the result of its entry point BrimovaBackend_<Name>(), whose first member is
// its interface version. Null when the module is missing, cannot be loaded or has another
// version; Error (when given) then says why. Modules are searched in $BRIMOVA_BACKEND_DIR, then
// next to the program (../lib/brimova, the installed layout), then in the build tree. Modules
// stay loaded until the process ends. Thread-safe.
const void* LoadBackendModule(const char* Name, int Version, std::string* Error = nullptr);

// Loads a shared library of the system by its versioned name (e.g. "libcurl.so.4") once per
// process and returns its handle for ResolveSymbol, or null (Error says why).
void* LoadSystemLibrary(const char* SoName, std::string* Error = nullptr);
void* ResolveSymbol(void* Library, const char* Symbol);
