#pragma once
// The layer model shared by the PSD reader and writer, the layered-image file and the front
// end's layered loads and saves lives with the view model in platform.
#include "platform/viewlayers.h"
