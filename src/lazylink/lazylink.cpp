// Deferred binding of lcms2 and jxrlib for the command-line tools. Debian ships these two only as
// shared libraries; linked as usual they are mapped and relocated (with libm behind lcms2) at
// every start, though most runs never manage colour or meet an HD Photo file. A tool links this
// file in their place: each function the library calls is defined here and opens the real
// library the first time it is called, then calls through. A function added to the library's
// use of lcms2 or jxrlib fails the tool's link until it is listed here.
#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <mutex>

#include <lcms2.h>

#include <JXRGlue.h>

#ifndef BRIMOVA_LCMS2_SONAME
#define BRIMOVA_LCMS2_SONAME "liblcms2.so.2"
#endif
#ifndef BRIMOVA_JXRGLUE_SONAME
#define BRIMOVA_JXRGLUE_SONAME "libjxrglue.so.0"
#endif

namespace {

struct TLazyLib {
  const char* SoName;
  std::once_flag Once;
  void* Handle = nullptr;
};

TLazyLib gLcms{BRIMOVA_LCMS2_SONAME, {}};
TLazyLib gJxr{BRIMOVA_JXRGLUE_SONAME, {}};

bool JxrGuidsMatch(void* handle);

void* Open(TLazyLib& lib) {
  std::call_once(lib.Once, [&lib] {
    void* h = ::dlopen(lib.SoName, RTLD_NOW | RTLD_LOCAL);
    // The pixel-format GUIDs below are compared by value with the library's: a library whose
    // values differ is not used (HD Photo then fails cleanly instead of mislabelling pixels).
    if (h && &lib == &gJxr && !JxrGuidsMatch(h)) {
      ::dlclose(h);
      h = nullptr;
    }
    lib.Handle = h;
  });
  return lib.Handle;
}

template <typename F>
F Sym(TLazyLib& lib, const char* name) {
  void* h = Open(lib);
  return h ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

}  // namespace

// ---- lcms2 ----------------------------------------------------------------------------------

#define BRIMOVA_LAZY(lib, ret, name, params, args, fail)  \
  ret name params {                                      \
    static const auto f = Sym<decltype(&name)>(lib, #name); \
    if (!f) return fail;                                 \
    return f args;                                       \
  }
#define BRIMOVA_LAZY_VOID(lib, name, params, args)          \
  void name params {                                        \
    static const auto f = Sym<decltype(&name)>(lib, #name); \
    if (f) f args;                                          \
  }

extern "C" {
BRIMOVA_LAZY(gLcms, cmsHPROFILE, cmsOpenProfileFromMem, (const void* MemPtr, cmsUInt32Number dwSize), (MemPtr, dwSize),
             nullptr)
BRIMOVA_LAZY(gLcms, cmsBool, cmsCloseProfile, (cmsHPROFILE hProfile), (hProfile), FALSE)
BRIMOVA_LAZY(gLcms, cmsHPROFILE, cmsCreate_sRGBProfile, (void), (), nullptr)
BRIMOVA_LAZY(gLcms, cmsHTRANSFORM, cmsCreateTransform,
             (cmsHPROFILE Input, cmsUInt32Number InputFormat, cmsHPROFILE Output, cmsUInt32Number OutputFormat,
              cmsUInt32Number Intent, cmsUInt32Number dwFlags),
             (Input, InputFormat, Output, OutputFormat, Intent, dwFlags), nullptr)
BRIMOVA_LAZY_VOID(gLcms, cmsDeleteTransform, (cmsHTRANSFORM hTransform), (hTransform))
BRIMOVA_LAZY_VOID(gLcms, cmsDoTransform,
                  (cmsHTRANSFORM Transform, const void* InputBuffer, void* OutputBuffer, cmsUInt32Number Size),
                  (Transform, InputBuffer, OutputBuffer, Size))
BRIMOVA_LAZY(gLcms, cmsColorSpaceSignature, cmsGetColorSpace, (cmsHPROFILE hProfile), (hProfile),
             cmsColorSpaceSignature(0))
BRIMOVA_LAZY(gLcms, int, _cmsLCMScolorSpace, (cmsColorSpaceSignature ProfileSpace), (ProfileSpace), -1)
BRIMOVA_LAZY(gLcms, cmsBool, cmsSaveProfileToMem, (cmsHPROFILE hProfile, void* MemPtr, cmsUInt32Number* BytesNeeded),
             (hProfile, MemPtr, BytesNeeded), FALSE)
}

// ---- jxrlib ---------------------------------------------------------------------------------

// The pixel formats the HD Photo code names (one family; the last byte tells them apart).
#define BRIMOVA_PK_FORMAT(name, last) \
  const PKPixelFormatGUID name = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, last}};
#define BRIMOVA_PK_FORMATS(X)                  \
  X(GUID_PKPixelFormatBlackWhite, 0x05)        \
  X(GUID_PKPixelFormat8bppGray, 0x08)          \
  X(GUID_PKPixelFormat16bppGray, 0x0b)         \
  X(GUID_PKPixelFormat24bppBGR, 0x0c)          \
  X(GUID_PKPixelFormat24bppRGB, 0x0d)          \
  X(GUID_PKPixelFormat32bppBGR, 0x0e)          \
  X(GUID_PKPixelFormat32bppBGRA, 0x0f)         \
  X(GUID_PKPixelFormat32bppPBGRA, 0x10)        \
  X(GUID_PKPixelFormat48bppRGB, 0x15)          \
  X(GUID_PKPixelFormat64bppRGBA, 0x16)         \
  X(GUID_PKPixelFormat32bppCMYK, 0x1c)

extern "C" {
BRIMOVA_PK_FORMATS(BRIMOVA_PK_FORMAT)
BRIMOVA_LAZY(gJxr, ERR, PKImageDecode_Create_WMP, (PKImageDecode * *ppID), (ppID), WMP_errFail)
BRIMOVA_LAZY(gJxr, ERR, PKImageEncode_Create_WMP, (PKImageEncode * *ppIE), (ppIE), WMP_errFail)
}

namespace {

bool JxrGuidsMatch(void* handle) {
#define BRIMOVA_PK_CHECK(name, last)                                                    \
  {                                                                                     \
    const void* theirs = ::dlsym(handle, #name);                                        \
    if (!theirs || std::memcmp(theirs, &name, sizeof(PKPixelFormatGUID)) != 0) return false; \
  }
  BRIMOVA_PK_FORMATS(BRIMOVA_PK_CHECK)
#undef BRIMOVA_PK_CHECK
  return true;
}

// HD Photo runs the codec in a forked helper. The library is opened in the parent before any
// fork, so that a child never runs the dynamic loader (another thread may hold its lock at the
// moment of the fork).
[[maybe_unused]] const int gJxrBeforeFork = pthread_atfork([] { Open(gJxr); }, nullptr, nullptr);

}  // namespace
