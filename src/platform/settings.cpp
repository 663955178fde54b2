/*
 * Creates the one shared settings object on its first use.
 */
#include "platform/settings.h"

TIEImageGlobalSettings& IEGlobalSettings() {
  static TIEImageGlobalSettings settings;
  return settings;
}
