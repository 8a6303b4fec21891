// Pixel sizes of the window's design, made for an 8-point sans-serif font
// of 5 x 13 pixels, in proportion to the desktop's font: widths by its
// average character width, heights by its line height.
#pragma once

int FormScaleX(int designPixels);
int FormScaleY(int designPixels);
