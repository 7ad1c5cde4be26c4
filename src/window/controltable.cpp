/*
 * The window's design as constant data: one row for the window, one for each control and one for
 * each picture pane. Form1 walks the control rows to create, place, stack and tab-order its
 * widgets, so a change of layout is made here. The design names join the tables to each other and
 * to Form1's members, and must match exactly.
 */
#include "window/controltable.h"

#include "links/forumlinks.h"

#include <array>

namespace picunite {

namespace {

// fromBgr swaps the outer bytes and makes the colour opaque: 0x00FF0000 becomes 0xFF0000FF, which
// is blue, and 0x000000FF becomes 0xFFFF0000, red.
constexpr QRgb WindowGreen = fromBgr(0x00C0FFC0);
constexpr QRgb LinkBlue = fromBgr(0x00FF0000);
constexpr QRgb NoteRed = fromBgr(0x000000FF);

// Inner size in twips, without the title bar: at 15 twips to the pixel (96 dpi) it is 619 by 569
// pixels.
constexpr WindowRow Form1{u"图片合成软件(澄枫资源专用版)", 9285, 8535, WindowGreen};

using K = ControlKind;

// clang-format off
constexpr std::array<ControlRow, 20> Controls{{
//   name        kind              container  caption                                  left  top   width height tab  back         text
    {"CmdCls",   K::CommandButton, "Form1",   u"清除当前",                               1200, 6840,  855,  495,  12},
    {"CmnDlg1",  K::FileDialog,    "Form1",   nullptr,                                     0,    0,    0,    0,  -1},
    {"CmdSave",  K::CommandButton, "Form1",   u"保存",                                   2040, 6840, 1095,  495,  11},
    {"Cmdunite", K::CommandButton, "Form1",   u"点击合成",                                240, 6840,  975,  495,  10},
    {"Picture3", K::PictureBox,    "Form1",   nullptr,                                  3720, 4920, 5295, 3375,   9},
    {"SliderY",  K::Slider,        "Form1",   nullptr,                                   960, 6240, 1935,  255,   8},
    {"SliderX",  K::Slider,        "Form1",   nullptr,                                   960, 5880, 1935,  255,   7},
    {"Frame1",   K::Frame,         "Form1",   u"合成方式",                                240, 4560, 2655, 1095,   4, WindowGreen},
    {"Option3",  K::OptionButton,  "Frame1",  u"覆盖",                                    120,  600, 1455,  255,  13, WindowGreen},
    {"Option2",  K::OptionButton,  "Frame1",  u"异或",                                    840,  240,  975,  375,   6, WindowGreen},
    {"Option1",  K::OptionButton,  "Frame1",  u"与",                                      120,  240, 1575,  375,   5, WindowGreen},
    {"CmdBack",  K::CommandButton, "Form1",   u"加入背景图",                             1560, 3960, 1215,  375,   3},
    {"CmdFore",  K::CommandButton, "Form1",   u"加入前景图",                              120, 3960, 1215,  375,   2},
    {"Picture2", K::PictureBox,    "Form1",   nullptr,                                  3840,  240, 5175, 4335,   1},
    {"Picture1", K::PictureBox,    "Form1",   nullptr,                                   120,  240, 3225, 3120,   0},
    {"Label5",   K::Label,         "Form1",   u"注:如需进入交流论坛直接点击上方网址",      120, 8280, 3375,  255,  18, WindowGreen, NoteRed},
    {"Label4",   K::Label,         "Form1",   ForumAddress,                              480, 7920, 2655,  375,  17, WindowGreen, LinkBlue, FontRole::ForumAddress},
    {"Label3",   K::Label,         "Form1",   u"澄枫资源交流论坛",                         360, 7560, 2655,  375,  16, WindowGreen, LinkBlue, FontRole::ForumName},
    {"Label2",   K::Label,         "Form1",   u"上下移动",                                120, 6240,  735,  255,  15, WindowGreen},
    {"Label1",   K::Label,         "Form1",   u"左右移动",                                120, 5880,  735,  255,  14, WindowGreen},
}};

// Joined to the control rows by name; Form1 gives a pane without a row here false for both flags.
constexpr std::array<PaneRow, 3> Panes{{
//   name        AutoSize AutoRedraw
    {"Picture1", true,    false},
    {"Picture2", true,    false},
    {"Picture3", false,   true},
}};
// clang-format on

} // namespace

const WindowRow &form1Row()
{
    return Form1;
}
// The order of the rows carries meaning. Frame1 must precede the option buttons, which take it as
// their parent, and an earlier row lies above a later one where they overlap. Tab indexes run from
// 0 to 18 without repeats; Frame1 and the labels have one too, though they take no focus.
std::span<const ControlRow> controlTable()
{
    return Controls;
}
// Like the control rows, these live in static storage, so the span stays valid for the whole run.
std::span<const PaneRow> paneTable()
{
    return Panes;
}

} // namespace picunite
