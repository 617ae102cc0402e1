// Commands that change the pen, the colours and the font, write text and draw
// SVG pictures and raster images.
#pragma once

#include "host_resources.h"
#include "shape.h"

namespace kovra::canvas {

class Font final : public virtual Shape {
public:
    // Options "italic", "bold" and "underline" in any order; other words are ignored.
    Font(t_symbol* name, double size, long optionCount, const t_atom* options);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;

private:
    FontHandle font_;
    bool underline_ = false;
    double size_;
};

class FontSize final : public virtual Shape {
public:
    explicit FontSize(double size) : size_(size) {}
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;

private:
    double size_;
};

class Underline final : public virtual Shape {
public:
    // On for "yes", "true" or a number that is not 0.
    explicit Underline(const t_atom& on);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
    bool isOn() const { return on_; }

private:
    bool on_;
};

// Text on the baseline at the current point, which then moves to its end.
class Write final : public virtual Shape {
public:
    Write(long argc, const t_atom* argv);
    void bounds(DrawState& s) override;
    void boundsTransformed(DrawState& s, const t_jmatrix& inverse) override;
    void paint(DrawState& s) override;

private:
    TextLayoutHandle layout_;
    TextHandle text_;
};

class Color final : public virtual Shape {
public:
    Color(double red, double green, double blue, double alpha);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;

private:
    t_jrgba colour_;
};

class TextColor final : public virtual Shape {
public:
    TextColor(double red, double green, double blue, double alpha);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;

private:
    t_jrgba colour_;
};

class PenSize final : public virtual Shape {
public:
    explicit PenSize(double size) : size_(size) {}
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;

private:
    double size_;
};

// An SVG picture with its top-left corner at the layer origin: from a file in
// the search path (kept by name for reloading) or from the text as markup.
class SVG final : public virtual Shape {
public:
    SVG(long argc, const t_atom* argv);
    // True when the text names a file the host finds; the picture is then
    // made again from it. False, changing nothing, otherwise.
    bool loadFile();
    void bounds(DrawState& s) override;
    void boundsTransformed(DrawState& s, const t_jmatrix& inverse) override;
    void paint(DrawState& s) override;
    void paintTransformed(DrawState& s, const t_jmatrix& m) override;

    bool hasPicture() const { return svg_ != nullptr; }
    bool keepsName() const { return text_ != nullptr; }
    double width() const { return width_; }
    double height() const { return height_; }

private:
    void updateSize();

    SvgHandle svg_;
    TextHandle text_;
    double height_ = 0;
    double width_ = 0;
    double halfHeight_ = 0;
    double halfWidth_ = 0;
};

// An image file at its natural size with its top-left corner at the current point.
class Raster final : public virtual Shape {
public:
    explicit Raster(t_symbol* fileName);
    bool loadFile();
    void bounds(DrawState& s) override;
    void boundsTransformed(DrawState& s, const t_jmatrix& inverse) override;
    void paint(DrawState& s) override;

    bool hasImage() const { return image_ != nullptr; }
    double width() const { return width_; }
    double height() const { return height_; }

private:
    SurfaceHandle image_;
    t_symbol* fileName_;
    double height_ = 0;
    double width_ = 0;
    double halfHeight_ = 0;
    double halfWidth_ = 0;
};

// Copies a text that can name a file into the buffer for a search-path
// lookup; false for one that cannot (too long for the buffer, or holding
// '<', '>' or a control character such as a line break).
bool fileNameForLookup(const char* text, char (&buffer)[MAX_PATH_CHARS]);

}  // namespace kovra::canvas
