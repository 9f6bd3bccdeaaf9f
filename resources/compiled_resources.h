// Installs the resource table compiled from this folder (product description, texts, settings).
#pragma once
#include "platform/resources.h"

namespace orb {
void InstallCompiledResources();
}
