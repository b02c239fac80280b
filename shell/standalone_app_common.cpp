#include "standalone_app_common.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyleOption>
#include <QVBoxLayout>
#include <mutex>

namespace {

bool is_file(const QString& path) { return QFileInfo(path).isFile(); }

QString bold(const QString& text) { return "<b>" + text.toHtmlEscaped() + "</b>"; }

// The platform's style, with a frame of its own colour around each check box:
// the frame the style draws itself is the window colour darkened, all but
// invisible on a dark window.
class ThemeStyle : public QProxyStyle {
public:
    explicit ThemeStyle(const QColor& frame) : _frame(frame) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element != PE_IndicatorCheckBox) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setPen(_frame);
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }

private:
    QColor _frame;
};

}  // namespace

void apply_rendering_defaults() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* name : {"QT_OPENGL", "QT_QUICK_BACKEND", "QT_ANGLE_PLATFORM"}) {
            // IsSet, not IsEmpty: a variable set to "" is the user's choice too.
            if (!qEnvironmentVariableIsSet(name)) qputenv(name, "software");
        }
    });
}

int run_standalone_app(int argc, char** argv, const QString& app_name,
                       const std::function<QWidget*()>& panel_factory, int width, int height) {
    apply_rendering_defaults();
    // argc lives in this frame, which outlives the application object that keeps a reference.
    QApplication app(argc, argv);
    _apply_dark_theme(app);
    // The executable's own folder, so the images are found whatever the working directory.
    const QString logo_path = QDir(QCoreApplication::applicationDirPath()).filePath("logo.png");
    // Declared after app, so the window (and with it the panel) is destroyed first.
    StandaloneMainWindow window(app_name, logo_path, panel_factory());
    // No larger than the screen's free area: a 1080p laptop at 150% offers
    // 1280 x 720, less its panels.
    window.resize(QSize(width, height).boundedTo(window.screen()->availableGeometry().size()));
    window.show();
    return app.exec();
}

void _apply_dark_theme(QApplication& app) {
    const QColor BG_WINDOW("#0b1c33");
    const QColor BG_BASE("#0e2340");
    const QColor BG_BUTTON("#12294a");
    const QColor TEXT_COLOR("#e8eaed");
    const QColor ACCENT("#6a6ef6");

    QPalette palette;
    palette.setColor(QPalette::Window, BG_WINDOW);
    palette.setColor(QPalette::WindowText, TEXT_COLOR);
    palette.setColor(QPalette::Base, BG_BASE);
    palette.setColor(QPalette::AlternateBase, BG_WINDOW);
    palette.setColor(QPalette::Text, TEXT_COLOR);
    palette.setColor(QPalette::Button, BG_BUTTON);
    palette.setColor(QPalette::ButtonText, TEXT_COLOR);
    palette.setColor(QPalette::Highlight, ACCENT);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, BG_BUTTON);
    palette.setColor(QPalette::ToolTipText, TEXT_COLOR);
    // The toolkit's default link blue can hardly be read on the navy window;
    // this light blue has a contrast ratio of about 8.1:1 against BG_WINDOW
    // (at least 4.5:1 is needed for body text).
    const QColor LINK("#8ab4f8");
    palette.setColor(QPalette::Link, LINK);
    palette.setColor(QPalette::LinkVisited, LINK);
    // With the text roles above set for every group, a disabled button would
    // look clickable and a placeholder would be dark grey on navy: both get
    // a dimmed text colour of their own.
    const QColor DIMMED_TEXT("#7d8aa3");
    palette.setColor(QPalette::PlaceholderText, DIMMED_TEXT);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, DIMMED_TEXT);
    }
    // Check boxes framed in the dimmed text colour, about 4.9:1 against the
    // window (at least 3:1 is needed for a control's outline). Before the
    // palette, since a new style brings its own.
    app.setStyle(new ThemeStyle(DIMMED_TEXT));
    app.setPalette(palette);

    app.setStyleSheet(
        QStringLiteral(
            "QPushButton { background-color: %3; border: 1px solid #2a4570;"
            " border-radius: 4px; padding: 5px 12px; }\n"
            "QPushButton:hover { background-color: #1a3a6c; }\n"
            "QPushButton:pressed { background-color: %1; }\n"
            "QPushButton:default { background-color: %5; border: 1px solid %5; color: white; }\n"
            "QTabBar::tab { background: %1; color: %4; padding: 6px 14px; }\n"
            "QTabBar::tab:selected { background: %2; border-bottom: 2px solid %5; }\n"
            "QTabWidget::pane { border: 1px solid #2a4570; }\n"
            "QLineEdit, QTextEdit, QListWidget, QTreeView { background-color: %2;"
            " border: 1px solid #2a4570; }\n"
            "QHeaderView::section { background-color: %3; color: %4; border: none;"
            " border-right: 1px solid #2a4570; border-bottom: 1px solid #2a4570;"
            " padding: 3px 6px; }\n")
            .arg(BG_WINDOW.name(), BG_BASE.name(), BG_BUTTON.name(), TEXT_COLOR.name(),
                 ACCENT.name()));
}

StandaloneMainWindow::StandaloneMainWindow(const QString& app_name, const QString& logo_path,
                                           QWidget* panel_widget, QWidget* parent)
    : QMainWindow(parent), _app_name(app_name), _logo_path(logo_path) {
    setWindowTitle(app_name + "  (" + WEBSITE + ")");

    const QString icon_path = QFileInfo(logo_path).dir().filePath("icon.ico");
    if (is_file(icon_path)) {
        setWindowIcon(QIcon(icon_path));
    } else if (is_file(logo_path)) {
        setWindowIcon(QIcon(logo_path));
    }

    auto* header = new QHBoxLayout;
    if (is_file(logo_path)) {
        auto* logo = new QLabel;
        logo->setObjectName("header_logo");
        logo->setPixmap(QPixmap(logo_path).scaledToHeight(40, Qt::SmoothTransformation));
        header->addWidget(logo);
    }
    auto* name = new QLabel(bold(app_name));
    name->setObjectName("header_name");
    name->setTextFormat(Qt::RichText);
    header->addWidget(name);
    header->addStretch();
    auto* about = new QPushButton("About");
    about->setObjectName("about_btn");
    connect(about, &QPushButton::clicked, this, &StandaloneMainWindow::_show_about);
    header->addWidget(about);

    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->addLayout(header);
    if (panel_widget) layout->addWidget(panel_widget);  // reparented: the window owns it now
    setCentralWidget(central);
}

void StandaloneMainWindow::_show_about() {
    AboutDialog dialog(_app_name, _logo_path, this);
    dialog.exec();
}

AboutDialog::AboutDialog(const QString& app_name, const QString& logo_path, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle("About " + app_name);
    auto* layout = new QVBoxLayout(this);

    const auto add_label = [&](const QString& object_name, const QString& text) {
        auto* label = new QLabel(text);
        label->setObjectName(object_name);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        return label;
    };

    if (is_file(logo_path)) {
        add_label("about_logo", {})
            ->setPixmap(QPixmap(logo_path).scaledToWidth(160, Qt::SmoothTransformation));
    }
    add_label("about_name", bold(app_name))->setTextFormat(Qt::RichText);
    // The program's version, where the program has set one.
    if (const QString version = QCoreApplication::applicationVersion(); !version.isEmpty()) {
        add_label("about_version", "Version " + version);
    }
    auto* contact = add_label("about_contact", QString("Website: <a href=\"https://%1\">%1</a>"
                                                       "<br>WhatsApp: %2")
                                                   .arg(WEBSITE, WHATSAPP));
    contact->setTextFormat(Qt::RichText);
    contact->setOpenExternalLinks(true);
#ifdef Q_OS_WIN
    add_label("about_requirements", "Requires Windows 10 / Windows Server 2019 or later (64-bit).")
        ->setStyleSheet("color: #888888;");
#endif

    // A vertical layout stretches the button over its full width.
    auto* ok = new QPushButton("OK");
    ok->setObjectName("about_ok");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok);
}
