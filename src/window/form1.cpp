/*
 * Builds the main window from the control table and joins its widgets to the composition, file and
 * link commands. The constructor creates the controls, stacks them, sets the tab order, connects
 * the signals and then loads the initial settings; each step relies on the controls made in the
 * first. After that a signal reaches a short handler, which passes the shared settings, the panes'
 * models or the one file dialog to a command function. Load and save commands report back through
 * feedback(), whose working state drives the wait cursor, the input filter and the refusal to
 * close.
 */
#include "window/form1.h"

#include "composition/commands.h"
#include "picturebox/twips.h"
#include "window/busycursor.h"
#include "window/controls.h"
#include "window/controltable.h"
#include "window/pictureboxwidget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QWindow>
#include <algorithm>
#include <vector>

namespace picunite {

namespace {

// Positions are relative to the container. At 15 twips to the pixel Option2's 840, 240, 975, 375
// become 56, 16, 65, 25 inside Frame1.
QRect pixelGeometry(const ControlRow &row)
{
    return QRect(twipsToPixels(row.left), twipsToPixels(row.top), twipsToPixels(row.width), twipsToPixels(row.height));
}

// Rows without a caption hold a null pointer, which becomes an empty string here.
QString captionOf(const ControlRow &row)
{
    return row.caption ? QString::fromUtf16(row.caption) : QString();
}

// The Song faces drawn unhinted: AR PL UMing's bytecode hinting of a single Han glyph reads some
// 3 MiB of the font file into memory, which the window would then hold for as long as it runs;
// the advances at these sizes are whole pixels either way.
QFont songFont(int pixelSize, QFont::Weight weight)
{
    QFont font(QStringLiteral("宋体"));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// Pixel sizes follow from the points at 96 dpi: 15.75 * 96 / 72 = 21 and 12 * 96 / 72 = 16.
QFont fontFor(FontRole role, const QFont &windowFont)
{
    switch (role) {
    case FontRole::ForumName:
        return songFont(21, QFont::Bold);
    case FontRole::ForumAddress:
        return songFont(16, QFont::Normal);
    case FontRole::Window:
        break;
    }
    return windowFont;
}

void applyLook(QWidget &widget, const ControlRow &row)
{
    QPalette palette = widget.palette();
    if (row.backColor) {
        // Buttons fill with their Button role; paint every control that has a colour of its own with it.
        palette.setColor(QPalette::Window, QColor::fromRgb(*row.backColor));
        widget.setBackgroundRole(QPalette::Window);
        // Without this Qt would not fill the widget's background with the palette colour set
        // above.
        widget.setAutoFillBackground(true);
    }
    if (row.textColor)
        palette.setColor(QPalette::WindowText, QColor::fromRgb(*row.textColor));
    widget.setPalette(palette);
    if (row.font != FontRole::Window)
        widget.setFont(fontFor(row.font, widget.font()));
}

// The size goes to the model in twips, unconverted, unlike the pixel geometry used for the other
// controls. A pane missing from the pane table gets false for both flags.
PictureBox::Settings paneSettings(const ControlRow &row)
{
    const auto panes = paneTable();
    const auto pane
        = std::find_if(panes.begin(), panes.end(), [&](const PaneRow &p) { return qstrcmp(p.name, row.name) == 0; });
    return PictureBox::Settings{float(row.width), float(row.height), pane != panes.end() && pane->autoSize,
        pane != panes.end() && pane->autoRedraw, DefaultPaneBackColor};
}

// Where each control of a kind is kept, by design name.
template <class T>
using Slot = std::pair<const char *, T * Form1::Controls::*>;

// Stores a new control in the member that its design name selects through a pointer to member. A
// name without a slot changes nothing, so that member stays null and its later uses in
// connectEvents or the handlers would fail: a new row needs a slot too.
template <class T, std::size_t N>
void keep(Form1::Controls &controls, const Slot<T> (&places)[N], const char *name, T *control)
{
    for (const Slot<T> &slot : places)
        if (qstrcmp(slot.first, name) == 0)
            controls.*(slot.second) = control;
}

// The one rule on focus, shared by createControls, orderTabs and focusAtStart, so that the tab
// chain and the widgets' focus policies agree.
bool takesFocus(ControlKind kind)
{
    switch (kind) {
    case ControlKind::CommandButton:
    case ControlKind::PictureBox:
    case ControlKind::Slider:
    case ControlKind::OptionButton:
        return true;
    case ControlKind::FileDialog:
    case ControlKind::Frame:
    case ControlKind::Label:
        break;
    }
    return false;
}

} // namespace

// m_services must stay declared before m_dialog: members are initialised in declaration order, and
// m_dialog is built from the chooser already moved into m_services. The chooser is dereferenced
// unchecked, so it must not be null.
Form1::Form1(Services services)
    : QWidget(nullptr)
    , m_services(std::move(services))
    , m_dialog(*m_services.chooser)
{
    const WindowRow &window = form1Row();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromUtf16(window.caption));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(window.backColor));
    setPalette(palette);
    setAutoFillBackground(true);
    resize(twipsToPixels(window.innerWidth), twipsToPixels(window.innerHeight));

    createControls();
    stackControls();
    orderTabs();
    connectEvents();
    // Comes last because it needs Picture1's model and both sliders.
    Form_Load();
}

// The controls go first, while everything their events could reach is still whole.
Form1::~Form1()
{
    // Direct children only: Frame1 deletes its own option buttons, and a recursive list would hold
    // them as well and delete them twice.
    qDeleteAll(findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
}

// This and the next two accessors reach through a widget pointer, so they work only once
// createControls has run and until the destructor deletes the panes.
PictureBox &Form1::Picture1()
{
    return m_ctl.Picture1->box();
}

PictureBox &Form1::Picture2()
{
    return m_ctl.Picture2->box();
}

PictureBox &Form1::Picture3()
{
    return m_ctl.Picture3->box();
}

void Form1::createControls()
{
    using C = Controls;
    // These tables tie each design name to its member, one table for each widget class, so keep()
    // is type-checked.
    static const Slot<CommandButton> buttons[] = {{"CmdCls", &C::CmdCls}, {"CmdSave", &C::CmdSave},
        {"Cmdunite", &C::Cmdunite}, {"CmdBack", &C::CmdBack}, {"CmdFore", &C::CmdFore}};
    static const Slot<PictureBoxWidget> panes[]
        = {{"Picture3", &C::Picture3}, {"Picture2", &C::Picture2}, {"Picture1", &C::Picture1}};
    static const Slot<FocusSlider> sliders[] = {{"SliderY", &C::SliderY}, {"SliderX", &C::SliderX}};
    static const Slot<EtchedFrame> frames[] = {{"Frame1", &C::Frame1}};
    static const Slot<ModeButton> options[]
        = {{"Option3", &C::Option3}, {"Option2", &C::Option2}, {"Option1", &C::Option1}};
    static const Slot<ClickLabel> labels[] = {{"Label5", &C::Label5}, {"Label4", &C::Label4}, {"Label3", &C::Label3},
        {"Label2", &C::Label2}, {"Label1", &C::Label1}};

    for (const ControlRow &row : controlTable()) {
        // Frame1's row has to come before those of its buttons; otherwise the parent would still
        // be null here and they would become separate windows.
        QWidget *parent = qstrcmp(row.container, "Frame1") == 0 ? static_cast<QWidget *>(m_ctl.Frame1) : this;
        QWidget *widget = nullptr;
        switch (row.kind) {
        case ControlKind::FileDialog:
            continue; // CmnDlg1 has no place or look in the window: it is m_dialog
        case ControlKind::CommandButton: {
            auto *button = new CommandButton(captionOf(row), parent);
            button->setAutoDefault(false);
            keep(m_ctl, buttons, row.name, button);
            widget = button;
            break;
        }
        case ControlKind::PictureBox: {
            auto *pane = new PictureBoxWidget(paneSettings(row), parent);
            // The model carries the design name as well as the widget, which gets it below.
            pane->box().setObjectName(QString::fromLatin1(row.name));
            keep(m_ctl, panes, row.name, pane);
            widget = pane;
            break;
        }
        case ControlKind::Slider: {
            auto *slider = new FocusSlider(parent);
            // A starting range of 11 positions, 0 to 10; Form_Load may replace the maximum.
            slider->setRange(0, 10);
            slider->setSingleStep(1);
            slider->setPageStep(5);
            slider->setTickPosition(QSlider::TicksBelow);
            slider->setTickInterval(1);
            keep(m_ctl, sliders, row.name, slider);
            widget = slider;
            break;
        }
        case ControlKind::Frame: {
            auto *frame = new EtchedFrame(captionOf(row), parent);
            keep(m_ctl, frames, row.name, frame);
            widget = frame;
            break;
        }
        case ControlKind::OptionButton: {
            auto *option = new ModeButton(captionOf(row), parent);
            keep(m_ctl, options, row.name, option);
            widget = option;
            break;
        }
        case ControlKind::Label: {
            auto *label = new ClickLabel(captionOf(row), parent);
            // Stops QLabel from guessing at rich text, so captions appear exactly as written.
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setFocusPolicy(Qt::NoFocus);
            keep(m_ctl, labels, row.name, label);
            widget = label;
            break;
        }
        }
        widget->setObjectName(QString::fromLatin1(row.name));
        // Only takes focus away; the kinds that accept it keep the policy of their own class.
        if (!takesFocus(row.kind))
            widget->setFocusPolicy(Qt::NoFocus);
        applyLook(*widget, row);
        widget->move(pixelGeometry(row).topLeft());
        // A pane is only moved: its size already went to its model through paneSettings.
        if (row.kind != ControlKind::PictureBox)
            widget->resize(pixelGeometry(row).size());
        // The map holds plain pointers; the widgets belong to their Qt parents.
        m_controls.emplace(row.name, widget);
    }
    // setChecked does not emit clicked, so Option1_Click does not run and m_settings keeps its
    // initial mode.
    m_ctl.Option1->setChecked(true);
}

// Option1 spans 120 to 1695 twips across and Option2 begins at 840, so they overlap. Option2 has
// the earlier row, is raised later and lies on top, and so takes the clicks in the shared part,
// since a ModeButton answers over its whole rectangle.
void Form1::stackControls()
{
    // Of two overlapping controls the one created earlier lies on top, and labels lie beneath
    // everything else: raise labels first, then the rest, each group from the last created to the first.
    const auto rows = controlTable();
    for (const bool labels : {true, false}) {
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            if ((row->kind == ControlKind::Label) != labels)
                continue;
            // Null for CmnDlg1, which has a row but no widget.
            if (QWidget *widget = control(row->name))
                widget->raise();
        }
    }
}

// Links the focusable controls in pairs by tab index, each to its successor. Frame1's index 4 is
// skipped, so CmdBack (3) is followed by Option1 (5).
void Form1::orderTabs()
{
    std::vector<const ControlRow *> focusable;
    for (const ControlRow &row : controlTable())
        if (takesFocus(row.kind))
            focusable.push_back(&row);
    std::sort(focusable.begin(), focusable.end(),
        [](const ControlRow *a, const ControlRow *b) { return a->tabIndex < b->tabIndex; });
    for (std::size_t i = 1; i < focusable.size(); ++i)
        QWidget::setTabOrder(control(focusable[i - 1]->name), control(focusable[i]->name));
}

// Picks the lowest tab index among the kinds that take focus; with the present table that is
// Picture1, index 0.
QWidget *Form1::focusAtStart() const
{
    const ControlRow *first = nullptr;
    for (const ControlRow &row : controlTable())
        if (takesFocus(row.kind) && (!first || row.tabIndex < first->tabIndex))
            first = &row;
    return first ? control(first->name) : nullptr;
}

void Form1::connectEvents()
{
    // clicked reports the user's action and the click() of CommandButton's Enter key, but not a
    // setChecked from code.
    connect(m_ctl.CmdFore, &QAbstractButton::clicked, this, &Form1::CmdFore_Click);
    connect(m_ctl.CmdBack, &QAbstractButton::clicked, this, &Form1::CmdBack_Click);
    connect(m_ctl.Cmdunite, &QAbstractButton::clicked, this, &Form1::Cmdunite_Click);
    connect(m_ctl.CmdCls, &QAbstractButton::clicked, this, &Form1::CmdCls_Click);
    connect(m_ctl.CmdSave, &QAbstractButton::clicked, this, &Form1::CmdSave_Click);
    connect(m_ctl.Option1, &QAbstractButton::clicked, this, &Form1::Option1_Click);
    connect(m_ctl.Option2, &QAbstractButton::clicked, this, &Form1::Option2_Click);
    connect(m_ctl.Option3, &QAbstractButton::clicked, this, &Form1::Option3_Click);
    // valueChanged sees every move: drag, arrow, Page, Home and End keys, track clicks, the wheel.
    connect(m_ctl.SliderX, &QSlider::valueChanged, this, &Form1::SliderX_Scroll);
    connect(m_ctl.SliderY, &QSlider::valueChanged, this, &Form1::SliderY_Scroll);
    connect(m_ctl.Label3, &ClickLabel::clicked, this, &Form1::Label3_Click);
    connect(m_ctl.Label4, &ClickLabel::clicked, this, &Form1::Label4_Click);
}

void Form1::start()
{
    show();
    if (QWidget *first = focusAtStart())
        first->setFocus(Qt::OtherFocusReason);
}

QWidget *Form1::control(const char *name) const
{
    const auto found = m_controls.find(name);
    return found == m_controls.end() ? nullptr : found->second;
}

// Both callbacks capture this window, so the result must not be kept beyond its life.
CommandFeedback Form1::feedback()
{
    return CommandFeedback{
        [this](const QString &message) { warn(message); }, [this](bool working) { setWorking(working); }};
}

// While a file loads, the window's events run (it draws, and the decoder's deadline can pass) but
// it takes no input, as under a modal dialog: clicks, keys and the wheel are dropped before any
// control sees them, so no button, mode, slider or focus changes, and closing waits for the load's
// end.
void Form1::setWorking(bool working)
{
    // Repeated calls with the same state stop here: a second true would push another wait cursor,
    // and one false would then not remove both.
    if (working == m_working)
        return;
    m_working = working;
    BusyCursor::set(working);
    // Installed on the application, the filter sees events for other windows too; eventFilter
    // sorts out which belong to this one.
    if (working)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

bool Form1::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::ContextMenu:
        break;
    // Painting, timers and everything else not listed pass through, so the window stays alive
    // during a load.
    default:
        return false;
    }
    // Input reaches the window's QWindow first, where it is dropped before Qt gives a clicked
    // control the focus; what is sent to a control directly is dropped there.
    if (watched == windowHandle())
        return m_working;
    // A dialog or message box is its own window() even when this form is its parent, so it keeps
    // its input.
    const auto *widget = qobject_cast<const QWidget *>(watched);
    return m_working && widget && widget->window() == this;
}

void Form1::closeEvent(QCloseEvent *event)
{
    // The request is refused and not remembered; the window has to be asked again after the work.
    if (m_working)
        event->ignore();
    else
        QWidget::closeEvent(event);
}

void Form1::warn(const QString &message)
{
    if (m_services.warn)
        m_services.warn(message);
    else
        QMessageBox::warning(this, windowTitle(), message);
}

void Form1::Form_Load()
{
    // Only a maximum that is present replaces the one set in createControls; each axis is decided
    // on its own.
    const SliderMaxima maxima = loadInitialisation(m_settings, Picture1());
    if (maxima.x)
        m_ctl.SliderX->setMaximum(*maxima.x);
    if (maxima.y)
        m_ctl.SliderY->setMaximum(*maxima.y);
}

void Form1::CmdFore_Click()
{
    // Both load handlers and the save handler share m_dialog, so what one command leaves in it is
    // there for the next.
    loadCommand(m_dialog, Picture1(), feedback(), m_services.load);
}

void Form1::CmdBack_Click()
{
    loadCommand(m_dialog, Picture2(), feedback(), m_services.load);
}

void Form1::Cmdunite_Click()
{
    // Bound to the scope, so the cursor is restored however the command ends. No input filter is
    // installed here, unlike under setWorking.
    const BusyCursor busy;
    compositeCommand(m_settings, Picture1(), Picture2(), Picture3());
}

void Form1::CmdCls_Click()
{
    clearCommand(Picture3());
}

void Form1::CmdSave_Click()
{
    saveCommand(m_dialog, Picture3(), feedback());
}

void Form1::Option1_Click()
{
    // The mode number is the button's own: 1, 2 or 3. The checked state is read from the button at
    // the time of the click.
    optionClick(m_settings, 1, m_ctl.Option1->isChecked());
}

void Form1::Option2_Click()
{
    optionClick(m_settings, 2, m_ctl.Option2->isChecked());
}

void Form1::Option3_Click()
{
    optionClick(m_settings, 3, m_ctl.Option3->isChecked());
}

void Form1::SliderX_Scroll()
{
    // The slot takes no argument, so the value carried by valueChanged is dropped and read again
    // from the slider.
    sliderScroll(m_settings.PosX, m_ctl.SliderX->value());
}

void Form1::SliderY_Scroll()
{
    sliderScroll(m_settings.PosY, m_ctl.SliderY->value());
}

void Form1::Label3_Click()
{
    // Both link labels do the same; the desktop's opener is created only when no opener was
    // supplied.
    openForum(m_services.openUrl ? m_services.openUrl : desktopUrlOpener());
}

void Form1::Label4_Click()
{
    openForum(m_services.openUrl ? m_services.openUrl : desktopUrlOpener());
}

} // namespace picunite
