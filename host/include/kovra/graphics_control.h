// What tests and benchmarks see of the host's drawing beyond the API:
// the drawing engine's own state of a context, the font configuration, and
// counters of what externals asked of the host. Externals never use it.
#pragma once

#include "kovra/host_control.h"

#include <string>

namespace kovra::host {

// The drawing engine's status of the context: "no error" while it draws
// normally; anything else means a call left it in an error state and it
// draws nothing more.
KOVRA_CONTROL_API std::string graphicsStatus(t_jgraphics* g);
KOVRA_CONTROL_API std::string surfaceStatus(t_jsurface* s);
// The font configuration file every picture uses (DejaVu fonts only, no
// hinting, no subpixel rendering).
KOVRA_CONTROL_API std::string fontConfigFile();
// How often jbox_invalidate_layer was called for the box and layer name.
KOVRA_CONTROL_API long layerInvalidations(t_object* box, t_symbol* name);
// How often locatefile_extended has been called in this process.
KOVRA_CONTROL_API long fileLookups();

}  // namespace kovra::host
