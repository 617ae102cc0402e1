// Boxes in a patcher: the box header of user-interface externals, the
// patcher and its one offscreen view, the paint, cached layer images and the
// mouse routines. docs/host-boxes.md says what the host does around them.
//
// Routines a box class binds with A_CANT and the host calls with exactly
// these signatures (always on the main thread):
//   paint          void fn(Obj* x, t_object* patcherview)
//   getdrawparams  void fn(Obj* x, t_object* patcherview, t_jboxdrawparams* params)
//   mousemove, mousedrag, mousedown, mouseup, mouseenter, mouseleave
//                  void fn(Obj* x, t_object* patcherview, t_pt pt, long modifiers)
//                  pt in box coordinates (0, 0 is the box's top left corner),
//                  modifiers a word of the flags below (eShiftKey = 2).
//   notify         t_max_err fn(Obj* x, t_symbol* s, t_symbol* msg, void* sender, void* data)
//                  for an attribute change: s the attribute's name, msg
//                  "attr_modified", sender the box, data the attribute; any
//                  thread (the one that set the attribute).
#pragma once

// Included from max.h; the types it uses come from there and graphics.h.

// The header a box's record begins with (in place of t_object). The host
// owns the fields after b_ob: the standard box attributes live here.
struct t_jbox {
    t_object b_ob;
    t_object* b_firstin;      // the first inlet's receiver; the external sets it to itself
    t_rect b_patching_rect;   // "patching_rect": x, y, width, height in the view
    t_jrgba b_color;          // "color"
    t_symbol* b_fontname;     // "fontname"
    double b_fontsize;        // "fontsize"
    t_atom_long b_fontface;   // "fontface": 0 plain, 1 bold, 2 italic, 3 bold italic
    char b_ignoreclick;       // "ignoreclick": no mouse routine is called
};

// What the host draws under a box before its paint (getdrawparams may change
// it): the box filled with d_boxfillcolor, then a border of d_borderthickness
// pixels inside the box's edge in d_bordercolor. Host values: no fill
// (transparent), border 0 (none), border colour (0.5, 0.5, 0.5, 1).
struct t_jboxdrawparams {
    float d_borderthickness;
    float d_cornersize;
    t_jrgba d_bordercolor;
    t_jrgba d_boxfillcolor;
};

// Modifier word of the mouse routines.
enum : long {
    eShiftKey = 2,
};

// ---------------------------------------------------------------- box class and life
// Gives the class the standard box attributes: "fontname" (symbol, default
// "DejaVu Sans"), "fontsize" (64-bit float, 12), "fontface" (long, 0; bit 0
// bold, bit 1 italic: the weight and slant), "color" (4 doubles, "0. 0. 0. 1.",
// setter as jgraphics_attr_setrgba), "ignoreclick" (char, 0) and
// "patching_rect" (4 doubles, "0. 0. 100. 100."), each with its default
// property. Every flag word is accepted; all classes get all six attributes.
KOVRA_HOST_API t_max_err jbox_initclass(t_class* c, long flags);
// Makes the object a box of the patcher: applies the standard attributes'
// defaults, then the values the dictionary holds for them (null: none). The
// flag word is accepted and kept. Returns MAX_ERR_INVALID_PTR for a null box.
KOVRA_HOST_API t_max_err jbox_new(t_jbox* b, long flags, t_dictionary* d);
// The box is complete: from now on attribute changes send "attr_modified"
// to its notify routine and repaint it. Queues a first paint.
KOVRA_HOST_API void jbox_ready(t_jbox* b);
// Takes the box out of the patcher and releases every cached layer image;
// call it from the free routine before the record's fields are torn down.
KOVRA_HOST_API void jbox_free(t_jbox* b);
// Asks for a repaint (any thread; never paints before returning): the
// view is painted on the main thread when it next runs queued work.
KOVRA_HOST_API void jbox_redraw(t_jbox* b);
// The host's answer to notifications a box passes on (returns 0).
KOVRA_HOST_API t_max_err jbox_notify(t_jbox* b, t_symbol* s, t_symbol* msg, void* sender,
                                     void* data);
// The box's rectangle in the view (its patching_rect). MAX_ERR_GENERIC and
// nothing written when b is not a box.
KOVRA_HOST_API t_max_err jbox_get_rect_for_view(t_object* b, t_object* patcherview,
                                                t_rect* rect);
// The patcher the box belongs to (there is one); null when b is not a box.
KOVRA_HOST_API t_object* jbox_get_patcher(t_object* b);

// ---------------------------------------------------------------- patcher and view
// The patcher's view, or null when the patcher has none (the control side
// can take it away).
KOVRA_HOST_API t_object* jpatcher_get_firstview(t_object* p);
// Inside a box's paint: the context that draws into the view, with user
// space in box coordinates and everything outside the box clipped. Null
// outside a paint or for another view.
KOVRA_HOST_API t_jgraphics* patcherview_get_jgraphics(t_object* patcherview);
// The view answers object_method(view, gensym("getimage"), &rect) with a new
// ARGB32 image surface of the rectangle of the view (view coordinates,
// rounded outwards to whole pixels; a null rectangle: the whole view). On the
// main thread, outside a paint, the view is painted first. Parts of the
// rectangle outside the view are transparent. Null for a rectangle that is
// not finite, has no area (a width or height not above 0) or is larger than
// 32767 pixels a side, and without a view. The caller releases the surface
// (jgraphics_surface_destroy).

// ---------------------------------------------------------------- layer images
// Cached images per (box, layer name), for use inside the box's paint.
//
// jbox_start_layer: returns a fresh context on a transparent image of
// width × height pixels (each rounded up to a whole pixel) when the layer has
// no image, was invalidated since its image was drawn, or had another size;
// the caller draws and then calls jbox_end_layer. It returns null when the
// cached image is valid (draw it with jbox_paint_layer) -- and also when it
// refuses the request: a width or height that is not finite, below 1, above
// JBOX_LAYER_MAX_SIDE, or an image of more than JBOX_LAYER_MAX_PIXELS
// pixels, or a call outside a paint of that box. A refused request drops the
// cached image, so the jbox_paint_layer that follows returns MAX_ERR_GENERIC
// and draws nothing; that result is how a refusal shows (a valid image paints
// and returns 0).
#define JBOX_LAYER_MAX_SIDE 32767
#define JBOX_LAYER_MAX_PIXELS (16L * 1024 * 1024)
KOVRA_HOST_API t_jgraphics* jbox_start_layer(t_object* b, t_object* view, t_symbol* name,
                                             double width, double height);
// Keeps what the context drew as the layer's image and destroys the context.
// The image counts as valid unless the layer was invalidated after its
// jbox_start_layer. MAX_ERR_GENERIC when no layer of that name is being drawn.
KOVRA_HOST_API t_max_err jbox_end_layer(t_object* b, t_object* view, t_symbol* name);
// Draws the layer's last completed image with its top left corner at (x, y)
// in box coordinates (whatever the paint context's matrix is) inside the
// current paint of the box. MAX_ERR_GENERIC and nothing drawn without an
// image (none drawn yet, refused, or between start and end) or outside a paint.
KOVRA_HOST_API t_max_err jbox_paint_layer(t_object* b, t_object* view, t_symbol* name, double x,
                                          double y);
// Marks the layer's image stale (any view when view is null): the next
// jbox_start_layer returns a fresh context. Any thread, also inside a paint;
// an invalidation between start and end keeps the new image stale. Outside
// that, the stale image is freed at once (jbox_paint_layer then draws
// nothing), so invalidating a layer that is gone gives its memory back.
// jbox_invalidate_layer is declared in graphics.h.
