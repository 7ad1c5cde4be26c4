#include "form1.h"

#include "busycursor.h"
#include "commands.h"
#include "controls.h"
#include "controltable.h"
#include "pictureboxwidget.h"
#include "twips.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <algorithm>
#include <vector>

namespace picunite {

namespace {

QRect pixelGeometry(const ControlRow &row)
{
    return QRect(twipsToPixels(row.left), twipsToPixels(row.top), twipsToPixels(row.width), twipsToPixels(row.height));
}

QString captionOf(const ControlRow &row)
{
    return row.caption ? QString::fromUtf16(row.caption) : QString();
}

QFont fontFor(FontRole role, const QFont &windowFont)
{
    switch (role) {
    case FontRole::ForumName: {
        QFont font(QStringLiteral("宋体"));
        font.setPixelSize(21);
        font.setWeight(QFont::Bold);
        return font;
    }
    case FontRole::ForumAddress: {
        QFont font(QStringLiteral("宋体"));
        font.setPixelSize(16);
        font.setWeight(QFont::Normal);
        return font;
    }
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
        widget.setAutoFillBackground(true);
    }
    if (row.textColor)
        palette.setColor(QPalette::WindowText, QColor::fromRgb(*row.textColor));
    widget.setPalette(palette);
    if (row.font != FontRole::Window)
        widget.setFont(fontFor(row.font, widget.font()));
}

PictureBox::Settings paneSettings(const ControlRow &row)
{
    const auto panes = paneTable();
    const auto pane
        = std::find_if(panes.begin(), panes.end(), [&](const PaneRow &p) { return qstrcmp(p.name, row.name) == 0; });
    return PictureBox::Settings{float(row.width), float(row.height), pane != panes.end() && pane->autoSize,
        pane != panes.end() && pane->autoRedraw, DefaultPaneBackColor};
}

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
    Form_Load();
}

Form1::~Form1() = default;

void Form1::createControls()
{
    for (const ControlRow &row : controlTable()) {
        QWidget *parent = qstrcmp(row.container, "Frame1") == 0 ? m_controls.at("Frame1") : this;
        QWidget *widget = nullptr;
        switch (row.kind) {
        case ControlKind::FileDialog:
            continue; // CmnDlg1 has no place or look in the window: it is m_dialog
        case ControlKind::CommandButton: {
            auto *button = new QPushButton(captionOf(row), parent);
            button->setAutoDefault(false);
            widget = button;
            break;
        }
        case ControlKind::PictureBox: {
            auto box = std::make_unique<PictureBox>(paneSettings(row));
            box->setObjectName(QString::fromLatin1(row.name));
            widget = new PictureBoxWidget(*box, parent);
            const std::string name = row.name;
            (name == "Picture1" ? m_picture1 : name == "Picture2" ? m_picture2 : m_picture3) = std::move(box);
            break;
        }
        case ControlKind::Slider: {
            auto *slider = new QSlider(Qt::Horizontal, parent);
            slider->setRange(0, 10);
            slider->setSingleStep(1);
            slider->setPageStep(5);
            slider->setTickPosition(QSlider::TicksBelow);
            slider->setTickInterval(1);
            widget = slider;
            break;
        }
        case ControlKind::Frame:
            widget = new EtchedFrame(captionOf(row), parent);
            break;
        case ControlKind::OptionButton:
            widget = new ModeButton(captionOf(row), parent);
            break;
        case ControlKind::Label: {
            auto *label = new ClickLabel(captionOf(row), parent);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setFocusPolicy(Qt::NoFocus);
            widget = label;
            break;
        }
        }
        widget->setObjectName(QString::fromLatin1(row.name));
        if (!takesFocus(row.kind))
            widget->setFocusPolicy(Qt::NoFocus);
        applyLook(*widget, row);
        widget->move(pixelGeometry(row).topLeft());
        if (row.kind != ControlKind::PictureBox)
            widget->resize(pixelGeometry(row).size());
        m_controls.emplace(row.name, widget);
    }
    static_cast<QAbstractButton *>(m_controls.at("Option1"))->setChecked(true);
}

void Form1::stackControls()
{
    // Of two overlapping controls the one created earlier lies on top, and labels lie beneath
    // everything else: raise labels first, then the rest, each group from the last created to the first.
    const auto rows = controlTable();
    for (const bool labels : {true, false}) {
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            if ((row->kind == ControlKind::Label) != labels)
                continue;
            if (QWidget *widget = control(row->name))
                widget->raise();
        }
    }
}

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
    auto button = [this](const char *name) { return static_cast<QAbstractButton *>(control(name)); };
    auto label = [this](const char *name) { return static_cast<ClickLabel *>(control(name)); };

    connect(button("CmdFore"), &QAbstractButton::clicked, this, &Form1::CmdFore_Click);
    connect(button("CmdBack"), &QAbstractButton::clicked, this, &Form1::CmdBack_Click);
    connect(button("Cmdunite"), &QAbstractButton::clicked, this, &Form1::Cmdunite_Click);
    connect(button("CmdCls"), &QAbstractButton::clicked, this, &Form1::CmdCls_Click);
    connect(button("CmdSave"), &QAbstractButton::clicked, this, &Form1::CmdSave_Click);
    connect(button("Option1"), &QAbstractButton::clicked, this, &Form1::Option1_Click);
    connect(button("Option2"), &QAbstractButton::clicked, this, &Form1::Option2_Click);
    connect(button("Option3"), &QAbstractButton::clicked, this, &Form1::Option3_Click);
    // valueChanged sees every move: drag, arrow, Page, Home and End keys, track clicks, the wheel.
    connect(slider("SliderX"), &QSlider::valueChanged, this, &Form1::SliderX_Scroll);
    connect(slider("SliderY"), &QSlider::valueChanged, this, &Form1::SliderY_Scroll);
    connect(label("Label3"), &ClickLabel::clicked, this, &Form1::Label3_Click);
    connect(label("Label4"), &ClickLabel::clicked, this, &Form1::Label4_Click);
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

QSlider *Form1::slider(const char *name) const
{
    return static_cast<QSlider *>(control(name));
}

CommandFeedback Form1::feedback()
{
    return CommandFeedback{[this](const QString &message) { warn(message); }, &BusyCursor::set};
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
    const SliderMaxima maxima = loadInitialisation(m_settings, Picture1());
    if (maxima.x)
        slider("SliderX")->setMaximum(*maxima.x);
    if (maxima.y)
        slider("SliderY")->setMaximum(*maxima.y);
}

void Form1::CmdFore_Click()
{
    loadCommand(m_dialog, Picture1(), feedback());
}

void Form1::CmdBack_Click()
{
    loadCommand(m_dialog, Picture2(), feedback());
}

void Form1::Cmdunite_Click()
{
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
    optionClick(m_settings, 1, static_cast<QAbstractButton *>(control("Option1"))->isChecked());
}

void Form1::Option2_Click()
{
    optionClick(m_settings, 2, static_cast<QAbstractButton *>(control("Option2"))->isChecked());
}

void Form1::Option3_Click()
{
    optionClick(m_settings, 3, static_cast<QAbstractButton *>(control("Option3"))->isChecked());
}

void Form1::SliderX_Scroll()
{
    sliderScroll(m_settings.PosX, slider("SliderX")->value());
}

void Form1::SliderY_Scroll()
{
    sliderScroll(m_settings.PosY, slider("SliderY")->value());
}

void Form1::Label3_Click()
{
    openForum(m_services.openUrl ? m_services.openUrl : desktopUrlOpener());
}

void Form1::Label4_Click()
{
    openForum(m_services.openUrl ? m_services.openUrl : desktopUrlOpener());
}

} // namespace picunite
