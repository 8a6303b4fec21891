#include "common/ui/FormScale.h"

#include <QApplication>
#include <QFontMetricsF>
#include <cmath>

namespace {
// Average character width and height of the font the sizes were made for.
constexpr double DesignCharWidth = 5.0;
constexpr double DesignCharHeight = 13.0;

int Scaled(int pixels, double ratio) {
    return int(std::lround(pixels * ratio));
}
} // namespace

int FormScaleX(int designPixels) {
    const QFontMetricsF fm(QApplication::font());
    return Scaled(designPixels, fm.averageCharWidth() / DesignCharWidth);
}

int FormScaleY(int designPixels) {
    const QFontMetricsF fm(QApplication::font());
    return Scaled(designPixels, fm.height() / DesignCharHeight);
}
