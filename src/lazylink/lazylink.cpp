// Deferred binding of lcms2, jxrlib and libm for the command-line tools. Debian ships these only as
// shared libraries; linked as usual they are mapped and relocated at every start, though most
// runs never manage colour, meet an HD Photo file or call a transcendental function. A tool
// links this file in their place: each function the library calls is defined here and opens the
// real library the first time it is called, then calls through. A function added to the
// library's use of lcms2 or jxrlib fails the tool's link until it is listed here; one of libm
// that is not listed binds libm at start again (the link takes it from the math library).
#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <mutex>

#include <lcms2.h>

#include <JXRGlue.h>

#include "lazylink_rounding.h"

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

#ifndef BRIMOVA_LIBM_SONAME
#define BRIMOVA_LIBM_SONAME "libm.so.6"
#endif

TLazyLib gLcms{BRIMOVA_LCMS2_SONAME, {}};
TLazyLib gLibm{BRIMOVA_LIBM_SONAME, {}};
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

// ---- libm ------------------------------------------------------------------------------------

// The rounding functions are computed here (lazylink_rounding.h): the decodes call them, and
// they alone would bind libm at start.
extern "C" {
double floor(double x) noexcept { return lazylink::Floor(x); }
double ceil(double x) noexcept { return lazylink::Ceil(x); }
double round(double x) noexcept { return lazylink::Round(x); }
long lround(double x) noexcept { return long(lazylink::RoundToInt64(x)); }
long long llround(double x) noexcept { return lazylink::RoundToInt64(x); }
double nearbyint(double x) noexcept { return lazylink::NearbyInt(x); }
long lrint(double x) noexcept { return long(lazylink::RintToInt64(x)); }
long lrintf(float x) noexcept { return long(lazylink::RintToInt64(x)); }
double sqrt(double x) noexcept { return lazylink::Sqrt(x); }
}

// The others come from libm, opened on first use; frexp, ldexp and modf, which libc exports as
// well, from libc (the definition after ours), so that libm stays out. Each set is looked up at
// once, and before a fork (below): a child must not run the dynamic loader.
namespace {

struct TMathFunctions {
  double (*Pow)(double, double);
  double (*Sin)(double);
  void (*SinCos)(double, double*, double*);
  double (*Cbrt)(double);
  double (*Fmod)(double, double);
};

const TMathFunctions& Math() {
  static const TMathFunctions m = [] {
    TMathFunctions r;
    r.Pow = Sym<decltype(r.Pow)>(gLibm, "pow");
    r.Sin = Sym<decltype(r.Sin)>(gLibm, "sin");
    r.SinCos = Sym<decltype(r.SinCos)>(gLibm, "sincos");
    r.Cbrt = Sym<decltype(r.Cbrt)>(gLibm, "cbrt");
    r.Fmod = Sym<decltype(r.Fmod)>(gLibm, "fmod");
    return r;
  }();
  return m;
}

struct TLibcMathFunctions {
  double (*Frexp)(double, int*);
  double (*Ldexp)(double, int);
  double (*Modf)(double, double*);
};

const TLibcMathFunctions& LibcMath() {
  static const TLibcMathFunctions m = [] {
    TLibcMathFunctions r;
    r.Frexp = reinterpret_cast<decltype(r.Frexp)>(::dlsym(RTLD_NEXT, "frexp"));
    r.Ldexp = reinterpret_cast<decltype(r.Ldexp)>(::dlsym(RTLD_NEXT, "ldexp"));
    r.Modf = reinterpret_cast<decltype(r.Modf)>(::dlsym(RTLD_NEXT, "modf"));
    return r;
  }();
  return m;
}

}  // namespace

extern "C" {
double pow(double x, double y) noexcept { return Math().Pow ? Math().Pow(x, y) : __builtin_nan(""); }
double sin(double x) noexcept { return Math().Sin ? Math().Sin(x) : __builtin_nan(""); }
void sincos(double x, double* s, double* c) noexcept {
  if (Math().SinCos) {
    Math().SinCos(x, s, c);
  } else {
    *s = *c = __builtin_nan("");
  }
}
double cbrt(double x) noexcept { return Math().Cbrt ? Math().Cbrt(x) : __builtin_nan(""); }
double fmod(double x, double y) noexcept { return Math().Fmod ? Math().Fmod(x, y) : __builtin_nan(""); }
double frexp(double x, int* e) noexcept { return LibcMath().Frexp(x, e); }
double ldexp(double x, int e) noexcept { return LibcMath().Ldexp(x, e); }
double modf(double x, double* whole) noexcept { return LibcMath().Modf(x, whole); }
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

// HD Photo runs the codec in a forked helper. The library (and the math functions, which the
// helper's own code may call first) is opened in the parent before any fork, so that a child
// never runs the dynamic loader (another thread may hold its lock at the moment of the fork).
[[maybe_unused]] const int gJxrBeforeFork = pthread_atfork(
    [] {
      Open(gJxr);
      Math();
      LibcMath();
    },
    nullptr, nullptr);

}  // namespace
