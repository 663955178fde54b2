// Start-up and shut-down of the I/O core: the colour converter, the format modules (each
// installing its own codec hooks), the registry's rows and the URL back end.
#include <mutex>

#include "imageio/format_module.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/urlload.h"
#include "platform/settings.h"

namespace {
std::mutex gInitMutex;
int gInitCount = 0;
}  // namespace

void UnloadIOPlugins() {
  // No external format library is ever loaded: nothing registers one.
}

void ImageIOInitialize() {
  std::lock_guard<std::mutex> lock(gInitMutex);
  if (gInitCount++ > 0) return;
  IEGlobalSettings().ConvertColorFunction = DefaultConvertColor;
  InstallBuiltinFormatModules();
  RegisterInternalFormats();  // after the modules: a row's existence may depend on one
  StartFormatModules();
  LoadWinInet();
}

void ImageIOFinalize() {
  std::lock_guard<std::mutex> lock(gInitMutex);
  if (gInitCount == 0 || --gInitCount > 0) return;
  UnloadIOPlugins();
  FreeFileFormats();
  FreeWinInet();
  StopFormatModules();
  RemoveAllFormatModules();
}
