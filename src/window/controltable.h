#pragma once

#include <QColor>
#include <QtGlobal>
#include <optional>
#include <span>

namespace picunite {

enum class ControlKind { CommandButton, FileDialog, PictureBox, Slider, Frame, OptionButton, Label };

enum class FontRole {
    Window, // the window's interface font
    ForumName, // "宋体", 15.75 pt (21 px), bold
    ForumAddress // "宋体", 12 pt (16 px), normal
};

// A colour written as on the old platform, &H00BBGGRR&: red in the lowest byte.
constexpr QRgb fromBgr(quint32 bgr)
{
    return 0xFF000000u | ((bgr & 0xFFu) << 16) | (bgr & 0xFF00u) | ((bgr >> 16) & 0xFFu);
}

// One control of Form1: design name, kind, container, caption, place and size in twips, tab index,
// colours and font. The rows stand in the order in which the controls are created.
struct ControlRow
{
    const char *name;
    ControlKind kind;
    const char *container; // "Form1" or "Frame1"
    const char16_t *caption;
    int left, top, width, height; // twips; none for the dialog component
    int tabIndex; // -1: none
    std::optional<QRgb> backColor = std::nullopt; // none: the control's own
    std::optional<QRgb> textColor = std::nullopt; // none: the system's
    FontRole font = FontRole::Window;
};

struct PaneRow
{
    const char *name;
    bool autoSize;
    bool autoRedraw;
};

struct WindowRow
{
    const char16_t *caption;
    int innerWidth, innerHeight; // twips
    QRgb backColor;
};

const WindowRow &form1Row();
std::span<const ControlRow> controlTable();
std::span<const PaneRow> paneTable();

} // namespace picunite
