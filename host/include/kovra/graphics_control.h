// What tests and benchmarks see of the host's drawing beyond the API:
// the drawing engine's own state of a context, the font configuration,
// counters of what externals asked of the host, and the patcher view that
// boxes paint into (painted, read and clicked). Externals never use it.
#pragma once

#include "kovra/host_control.h"

#include <functional>
#include <string>
#include <string_view>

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
// The pixels of every layer image the boxes keep (drawn or being drawn).
KOVRA_CONTROL_API long layerImagePixels();
// How often the host has read a font's metrics from the font itself
// (jfont_extents keeps them per font description).
KOVRA_CONTROL_API long fontMetricsLoads();
// How often locatefile_extended has been called in this process.
KOVRA_CONTROL_API long fileLookups();
// Test mode: called with the name looked up at the start of every
// locatefile_extended, on the caller's thread and outside the host's locks,
// so a test can hold a lookup (and the edit that makes it) where it wants;
// an empty function removes it.
KOVRA_CONTROL_API void setFileLookupHook(std::function<void(std::string_view name)> hook);

// ------------------------------------------------------------ the patcher view
// The one patcher has a view of 640 x 480 pixels until told otherwise; it
// lasts as long as the process, so a test that changes it puts it back.
// Sets the view's size (each side 1..32767; false and no change otherwise);
// gives the patcher a view again after removeView. The picture is cleared.
KOVRA_CONTROL_API bool setViewSize(int width, int height);
// Takes the view away: jpatcher_get_firstview answers null, nothing paints.
KOVRA_CONTROL_API void removeView();
KOVRA_CONTROL_API t_object* patcherObject();
KOVRA_CONTROL_API t_object* viewObject();  // null without a view
// Paints the whole view now: white, then every box in creation order, each
// clipped to its rectangle. Main thread only; false (nothing painted) on
// another thread, inside a paint, or without a view. Pumping the main loop
// paints too, whenever a box asked for a redraw.
KOVRA_CONTROL_API bool paintView();
// A copy of the view's picture as it is (not painted first); null without a
// view. Release it with jgraphics_surface_destroy.
KOVRA_CONTROL_API t_jsurface* viewImage();
// Paints the view (as paintView) and writes it as a PNG file at 72 dpi;
// false when it cannot paint or write.
KOVRA_CONTROL_API bool writeViewPng(const std::string& file);
// True while a repaint asked for by jbox_redraw has not run yet.
KOVRA_CONTROL_API bool redrawPending();

// ------------------------------------------------------------ boxes
enum class MouseEvent { Move, Drag, Down, Up, Enter, Leave };
// Calls the box's mouse routine for the event with the point in box
// coordinates and the modifier word. Main thread only. Not delivered (false):
// not a box or being freed, "ignoreclick" set, no such routine, a drag or up
// without a down before it, or another thread.
KOVRA_CONTROL_API bool mouseEvent(t_object* box, MouseEvent event, double x, double y,
                                  long modifiers = 0);
// How often the host has called the box's paint routine.
KOVRA_CONTROL_API long paintCount(t_object* box);
// How often jbox_start_layer gave the box a fresh context for the name.
KOVRA_CONTROL_API long layerRedraws(t_object* box, t_symbol* name);

}  // namespace kovra::host
