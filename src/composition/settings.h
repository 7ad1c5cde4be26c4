#pragma once

#include <QtGlobal>
#include <optional>

namespace picunite {

class PictureBox;

// The three composition settings of the window, 16-bit signed as the commands read them.
// PosX and PosY: the foreground's top-left corner in twips of the result pane's drawing area.
// UniteMode: 1 AND, 2 XOR, 3 cover; 0 only before the Load initialisation.
struct CompositionSettings
{
    qint16 PosX = 0;
    qint16 PosY = 0;
    qint16 UniteMode = 0;
};

struct SliderMaxima
{
    std::optional<qint32> x; // empty where the pane's size does not fit 32 bits
    std::optional<qint32> y;
};

// Single precision to 32-bit integer: nearest, exact halves to the even neighbour (3224.5 -> 3224,
// 3225.5 -> 3226); empty for NaN and values outside the 32-bit range.
std::optional<qint32> roundToInt32(float value);
// 32 to 16 bits: the value itself, or empty outside -32768..32767 (never wrapped or cut).
std::optional<qint16> narrowToInt16(qint32 value);

// The window's Load: slider maxima from Picture1's width and height, then UniteMode = 1.
SliderMaxima loadInitialisation(CompositionSettings &settings, const PictureBox &Picture1);

// Click on a mode button: the button's mode is taken only if the button is selected.
void optionClick(CompositionSettings &settings, qint16 mode, bool selected);

// Scroll of a slider: the position is stored if it fits 16 bits, else the setting keeps its value.
void sliderScroll(qint16 &setting, qint32 position);

} // namespace picunite
