/*
 * Tests the application shell at two levels. Most slots build the main window, the dialogs or the
 * theme inside the test process and inspect widgets, palette and rendered pixels. What depends on
 * process start, such as the rendering variables and the executable's folder, is tested by
 * starting this same binary again with CHILD_ARG: main then runs the real shell, a zero timer
 * prints "key=value" lines, and start_child reads them back into a ChildRun. The theme is set on
 * the one application object, so once a slot has applied it, it stays in force for the slots that
 * run later.
 */
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "contrast_ratio.h"
#include "standalone_app_common.h"

namespace {

// With this argument the binary runs the whole shell and prints what it saw.
constexpr char CHILD_ARG[] = "--run-shell";
// Neither 0, which a loop ended in the ordinary way returns, nor the -1 a ChildRun starts with, so
// reading 7 proves that the report ran to its end.
constexpr int CHILD_EXIT_CODE = 7;
// Printed for a variable that is not set, which keeps that case apart from one set to the empty
// string, printed as nothing after the "=".
constexpr char UNSET[] = "<unset>";
// rendering_defaults compares its expected values by index, so its rows list them in this order.
const char* const RENDERING_VARS[] = {"QT_OPENGL", "QT_QUICK_BACKEND", "QT_ANGLE_PLATFORM"};

// Neither of the two project headers included here defines SHELL_ASSETS_DIR, so the build has to
// supply it as a string.
const QString ASSETS_DIR = SHELL_ASSETS_DIR;

// The child: runs the shell with a panel that reports "key=value" lines once
// the loop runs, then ends the loop with CHILD_EXIT_CODE.
int run_child(int argc, char** argv) {
    // The loop's code is returned through main and so becomes the exit code the parent process
    // reads.
    return run_standalone_app(
        argc, argv, "Child App",
        [] {
            auto* panel = new QLabel("panel");
            // The factory runs before the window exists, and panel->window() would give the panel
            // itself at that point. The timer fires once app.exec() runs, when the panel has been
            // placed in the window and the window has been shown.
            QTimer::singleShot(0, panel, [panel] {
                for (const char* name : RENDERING_VARS) {
                    // Held in a local variable so that the pointer constData() gives stays valid
                    // through the printf.
                    const QByteArray value =
                        qEnvironmentVariableIsSet(name) ? qgetenv(name) : UNSET;
                    std::printf("%s=%s\n", name, value.constData());
                }
                QWidget* window = panel->window();
                std::printf("title=%s\n", qPrintable(window->windowTitle()));
                std::printf("size=%dx%d\n", window->width(), window->height());
                std::printf("logo=%d\n", window->findChild<QLabel*>("header_logo") != nullptr);
                std::printf("hosted=%d\n", qobject_cast<StandaloneMainWindow*>(window) != nullptr);
                std::fflush(stdout);
                // Makes app.exec() return this code, after which the window and the application
                // object are destroyed in the usual order.
                QCoreApplication::exit(CHILD_EXIT_CODE);
            });
            return panel;
        },
        320, 240);
}

// The outcome of one child process. A child that did not start, crashed or ran out of time leaves
// exit_code at -1 and the report empty, so the callers' comparison with CHILD_EXIT_CODE fails.
struct ChildRun {
    int exit_code = -1;
    QMap<QString, QString> report;
};

// Runs program with CHILD_ARG as its one argument, blocks until it ends, and turns its standard
// output into a map from key to value.
ChildRun start_child(const QString& program, const QString& working_dir,
                     const QProcessEnvironment& env) {
    QProcess child;
    child.setProgram(program);
    child.setArguments({CHILD_ARG});
    child.setWorkingDirectory(working_dir);
    child.setProcessEnvironment(env);
    child.start();
    ChildRun run;
    // The wait gives up after 30 seconds. If the child still runs then, the QProcess destructor
    // kills it on return, so no stray window stays open.
    if (!child.waitForFinished(30000) || child.exitStatus() != QProcess::NormalExit) {
        qWarning("child failed: %s", child.readAllStandardError().constData());
        return run;
    }
    run.exit_code = child.exitCode();
#ifdef Q_OS_WIN
    const QString line_end = "\r\n";  // what a child's standard output ends lines with there
#else
    const QString line_end = "\n";
#endif
    // Output ending in a line end makes split() yield a last, empty string; it has no "=" and is
    // passed over below.
    for (const QString& line : QString::fromUtf8(child.readAllStandardOutput()).split(line_end)) {
        const qsizetype eq = line.indexOf('=');
        // The first "=" separates, so a value may hold more of them. "QT_QUICK_BACKEND=" has eq at
        // 16 and is stored with an empty value, while a line that starts with "=" has no key and
        // is dropped.
        if (eq > 0) run.report.insert(line.left(eq), line.mid(eq + 1));
    }
    return run;
}

// The environment of this test without the three rendering variables.
QProcessEnvironment clean_environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The shell keeps values that are already set, so one inherited from the tester's environment
    // would reach the child and fail the rows that expect "software".
    for (const char* name : RENDERING_VARS) env.remove(name);
    return env;
}

// QFile::copy does not overwrite: it returns false if the target exists, so callers copy into
// fresh temporary folders and check the result.
bool copy_asset(const QString& name, const QString& to_dir) {
    return QFile::copy(ASSETS_DIR + "/" + name, QDir(to_dir).filePath(name));
}

QList<QSize> square_sizes(std::initializer_list<int> edges) {
    QList<QSize> sizes;
    for (int edge : edges) sizes << QSize(edge, edge);
    return sizes;
}

// Width alone is enough to order the sizes, as the images compared are square.
bool by_width(QSize a, QSize b) { return a.width() < b.width(); }

// In ascending order, because the tests sort the sizes they find by width before comparing them
// with this list.
const QList<QSize> ICO_SIZES = square_sizes({16, 24, 32, 48, 64, 128, 256});

}  // namespace

// Qt Test runs the private slots in the order of their declaration. A slot with a partner named
// with _data runs once for each row the partner adds, and QFETCH reads that row's columns.
class StandaloneAppCommonTest : public QObject {
    Q_OBJECT

private slots:
    void images_load() {
        QImageReader ico(ASSETS_DIR + "/icon.ico");
        QCOMPARE(ico.format(), QByteArray("ico"));
        QList<QSize> sizes;
        // Each image is decoded, not just counted, so a damaged one fails here with the reader's
        // own message.
        for (int i = 0; i < ico.imageCount(); ++i) {
            QVERIFY(ico.jumpToImage(i));
            const QImage image = ico.read();
            QVERIFY2(!image.isNull(), qPrintable(ico.errorString()));
            sizes << image.size();
        }
        std::sort(sizes.begin(), sizes.end(), by_width);
        QCOMPARE(sizes, ICO_SIZES);
        // A missing or unreadable file gives a null image, whose size differs, so this covers
        // loading too. The "logo only" row of main_window relies on the 512.
        QCOMPARE(QImage(ASSETS_DIR + "/logo.png").size(), QSize(512, 512));
    }

    void theme() {
        _apply_dark_theme(*qApp);
        const QPalette palette = QApplication::palette();
        // Written out as literals, not taken from the theme's code, so a colour changed in
        // _apply_dark_theme has to be changed here as well.
        const std::pair<QPalette::ColorRole, const char*> roles[] = {
            {QPalette::Window, "#0b1c33"},
            {QPalette::WindowText, "#e8eaed"},
            {QPalette::Base, "#0e2340"},
            {QPalette::AlternateBase, "#0b1c33"},
            {QPalette::Text, "#e8eaed"},
            {QPalette::Button, "#12294a"},
            {QPalette::ButtonText, "#e8eaed"},
            {QPalette::Highlight, "#6a6ef6"},
            {QPalette::HighlightedText, "#ffffff"},
            {QPalette::ToolTipBase, "#12294a"},
            {QPalette::ToolTipText, "#e8eaed"},
            {QPalette::Link, "#8ab4f8"},
            {QPalette::LinkVisited, "#8ab4f8"},
        };
        const QString dimmed("#7d8aa3");
        for (const auto& [role, colour] : roles) {
            for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
                // The theme sets a role for all groups first and then overrides three text roles
                // for the disabled one. So ButtonText is #e8eaed when active and #7d8aa3 when
                // disabled, while Button stays #12294a in both.
                const bool dims = group == QPalette::Disabled &&
                                  (role == QPalette::WindowText || role == QPalette::Text ||
                                   role == QPalette::ButtonText);
                QCOMPARE(palette.color(group, role).name(), dims ? dimmed : QString(colour));
            }
        }
        QCOMPARE(palette.color(QPalette::PlaceholderText).name(), dimmed);
        // Links stay readable on the window: at least 4.5:1 against its background.
        for (auto role : {QPalette::Link, QPalette::LinkVisited}) {
            const double ratio = contrast(palette.color(role), palette.color(QPalette::Window));
            QVERIFY2(ratio >= 4.5, qPrintable(QString::number(ratio)));
        }
        // Later rules win over earlier ones of the same weight, so the order matters.
        const QString sheet = qApp->styleSheet();
        // Each selector must be found further on than the one before. The first is found at 0,
        // which is above -1; a missing one gives -1, which can't exceed at, so absence fails as
        // well as wrong order.
        qsizetype at = -1;
        for (const char* selector :
             {"QPushButton {", "QPushButton:hover {", "QPushButton:pressed {",
              "QPushButton:default {", "QTabBar::tab {", "QTabBar::tab:selected {",
              "QTabWidget::pane {", "QLineEdit, QTextEdit, QListWidget, QTreeView {",
              "QHeaderView::section {"}) {
            const qsizetype next = sheet.indexOf(selector);
            QVERIFY2(next > at, selector);
            at = next;
        }
        // Shows that the accent was filled in at both of its places in this rule. The rule stands
        // after the hover and pressed ones, so a default button keeps the accent in those states
        // too.
        QVERIFY(sheet.contains(
            "QPushButton:default { background-color: #6a6ef6; border: 1px solid #6a6ef6;"
            " color: white; }"));
    }

    void message_box_default_button_in_accent() {
        _apply_dark_theme(*qApp);
        QMessageBox box(QMessageBox::Warning, "Title", "Text",
                        QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Ok);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // Left of the centred caption, inside the border: the button's background.
        const auto background = [](QWidget* button) {
            const QImage image = button->grab().toImage();
            // The style sheet gives buttons a 1 px border and 12 px of padding at the sides, so x
            // = 6 lies between border and caption. Half the height keeps clear of the rounded
            // corners.
            return image.pixelColor(6, image.height() / 2).name();
        };
        QCOMPARE(background(box.button(QMessageBox::Ok)), QString("#6a6ef6"));
        QCOMPARE(background(box.button(QMessageBox::Cancel)), QString("#12294a"));
        // The caption: white on the default button, the palette's #e8eaed (at most 237 in
        // every channel) on the others; antialiasing keeps glyphs a little under 255.
        const auto whitest = [](QWidget* button) {
            // A pixel counts by its darkest channel, so only one near white scores high. The
            // accent #6a6ef6 has a blue of 246, which would pass the limit of 245 by itself, but
            // its red of 106 is what counts.
            const QImage image = button->grab().toImage();
            int best = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    best = std::max(best, std::min({c.red(), c.green(), c.blue()}));
                }
            }
            return best;
        };
        QVERIFY(whitest(box.button(QMessageBox::Ok)) > 245);
        QVERIFY(whitest(box.button(QMessageBox::Cancel)) <= 237);
    }

    // icon_sizes is what the window's icon should offer: the images of icon.ico where that file
    // exists, the logo's single size where only the logo does, and nothing where both are absent.
    void main_window_data() {
        QTest::addColumn<bool>("with_logo");
        QTest::addColumn<bool>("with_icon");
        QTest::addColumn<QList<QSize>>("icon_sizes");
        QTest::newRow("no images") << false << false << QList<QSize>{};
        QTest::newRow("icon only") << false << true << ICO_SIZES;
        QTest::newRow("logo only") << true << false << square_sizes({512});
    }

    void main_window() {
        QFETCH(bool, with_logo);
        QFETCH(bool, with_icon);
        QFETCH(QList<QSize>, icon_sizes);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        if (with_logo) QVERIFY(copy_asset("logo.png", dir.path()));
        if (with_icon) QVERIFY(copy_asset("icon.ico", dir.path()));

        auto* panel = new QWidget;
        // The logo's path is passed whether or not the file exists. The window checks that itself
        // and looks for icon.ico in the same folder, which is how the "icon only" row finds its
        // icon.
        StandaloneMainWindow window("Demo App", dir.filePath("logo.png"), panel);
        QCOMPARE(window.windowTitle(), QString("Demo App  (kestrune.example)"));
        QCOMPARE(window.windowIcon().isNull(), icon_sizes.isEmpty());
        QList<QSize> sizes = window.windowIcon().availableSizes();
        std::sort(sizes.begin(), sizes.end(), by_width);
        QCOMPARE(sizes, icon_sizes);

        // Header row over the panel; in the row: [logo], name, stretch, About.
        QLayout* column = window.centralWidget()->layout();
        QCOMPARE(column->count(), 2);
        QCOMPARE(column->itemAt(1)->widget(), panel);
        QLayout* header = column->itemAt(0)->layout();
        QVERIFY(header);
        // The index of the name label, which the logo moves along by one. Without a logo the row
        // is name 0, stretch 1, About 2, three items; with one they are at 1, 2 and 3, four items.
        const int first = with_logo ? 1 : 0;
        QCOMPARE(header->count(), first + 3);
        if (with_logo) {
            auto* logo = qobject_cast<QLabel*>(header->itemAt(0)->widget());
            QVERIFY(logo);
            QCOMPARE(logo->objectName(), QString("header_logo"));
            // The header scales the logo to a height of 40 and keeps its proportions, so the
            // square image becomes 40 x 40.
            QCOMPARE(logo->pixmap().size(), QSize(40, 40));
        }
        QCOMPARE(window.findChild<QLabel*>("header_logo") != nullptr, with_logo);
        auto* name = qobject_cast<QLabel*>(header->itemAt(first)->widget());
        QVERIFY(name);
        QCOMPARE(name->text(), QString("<b>Demo App</b>"));
        QCOMPARE(name->textFormat(), Qt::RichText);
        QVERIFY(header->itemAt(first + 1)->spacerItem());
        auto* about = qobject_cast<QPushButton*>(header->itemAt(first + 2)->widget());
        QVERIFY(about);
        QCOMPARE(about->text(), QString("About"));
    }

    void about_dialog_data() {
        QTest::addColumn<bool>("with_logo");
        QTest::newRow("no logo") << false;
        QTest::newRow("logo") << true;
    }

    void about_dialog() {
        QFETCH(bool, with_logo);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        if (with_logo) QVERIFY(copy_asset("logo.png", dir.path()));

        // The version belongs to the application object and the dialog reads it while it is
        // constructed. It is set just for that moment and cleared again, since the dialog without
        // a version further down needs it empty.
        QCoreApplication::setApplicationVersion("1.2.3");
        AboutDialog dialog("Demo App", dir.filePath("logo.png"));
        QCoreApplication::setApplicationVersion({});
        QCOMPARE(dialog.windowTitle(), QString("About Demo App"));
        QCOMPARE(dialog.findChild<QLabel*>("about_version")->text(), QString("Version 1.2.3"));
        QVERIFY(!AboutDialog("Demo App", {}).findChild<QLabel*>("about_version"));
        auto* logo = dialog.findChild<QLabel*>("about_logo");
        QCOMPARE(logo != nullptr, with_logo);
        if (logo) QCOMPARE(logo->pixmap().size(), QSize(160, 160));
        QCOMPARE(dialog.findChild<QLabel*>("about_name")->text(), QString("<b>Demo App</b>"));
        auto* contact = dialog.findChild<QLabel*>("about_contact");
        QCOMPARE(contact->text(),
                 QString("Website: <a href=\"https://kestrune.example\">kestrune.example</a>"
                         "<br>WhatsApp: +1 555 0142"));
        QVERIFY(contact->openExternalLinks());
        // The system requirement is that of the Windows build; elsewhere no line claims one.
        auto* requirements = dialog.findChild<QLabel*>("about_requirements");
#ifdef Q_OS_WIN
        QVERIFY(requirements);
        QCOMPARE(requirements->text(),
                 QString("Requires Windows 10 / Windows Server 2019 or later (64-bit)."));
        QCOMPARE(requirements->styleSheet(), QString("color: #888888;"));
#else
        QVERIFY(!requirements);
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            QVERIFY2(!label->text().contains("Windows"), qPrintable(label->text()));
        }
#endif
        // findChildren covers the labels that depend on the row or the platform as well, so an
        // optional one can't escape the check.
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            QCOMPARE(label->alignment(), Qt::AlignCenter);
        }

        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* ok = dialog.findChild<QPushButton*>("about_ok");
        QCOMPARE(ok->text(), QString("OK"));
        const QMargins margins = dialog.layout()->contentsMargins();
        // The layout has given the button its final width only once the dialog is shown. It should
        // then fill the whole width between the layout's margins.
        QCOMPARE(ok->width(), dialog.width() - margins.left() - margins.right());
        // accept() works without exec(): it sets the result and hides the dialog, which is what
        // the next two checks look at.
        ok->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.isHidden());
    }

    // A check box's outline shows on the window: at least 3:1 against it.
    void check_box_outline_shows() {
        _apply_dark_theme(*qApp);
        QCheckBox box("Option");
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // The style is asked where it puts the indicator within the widget, so the pixel read
        // below doesn't depend on a platform's own measurements.
        QStyleOptionButton option;
        option.initFrom(&box);
        const QRect indicator =
            box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
        const QImage image = box.grab().toImage();
        // The theme draws its frame one pixel wide just inside the indicator's rectangle, so the
        // leftmost column is the outline; the middle row keeps clear of the corners.
        const QColor edge = image.pixelColor(indicator.left(), indicator.center().y());
        const double ratio = contrast(edge, QApplication::palette().color(QPalette::Window));
        QVERIFY2(ratio >= 3, qPrintable(QString("%1 at %2").arg(ratio).arg(edge.name())));
    }

    // The palette's link colour is what the dialog draws its link in.
    void about_link_in_the_theme_link_colour() {
        _apply_dark_theme(*qApp);
        AboutDialog dialog("Demo App", QString());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QImage image = dialog.findChild<QLabel*>("about_contact")->grab().toImage();
        const QColor link = QApplication::palette().color(QPalette::Link);
        // Counts exact matches, because antialiasing blends the edges of glyphs with the
        // background. One solid pixel is enough to show which colour was used.
        int exact = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) exact += image.pixelColor(x, y) == link;
        }
        QVERIFY2(exact > 0, "no pixel in the link colour");
    }

    void about_button_opens_modal_dialog() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        StandaloneMainWindow window("Demo App", dir.filePath("logo.png"), new QWidget);
        QString title;
        bool modal = false;
        // Must be set up before the click, which blocks in the dialog's own event loop; the timer
        // fires inside that loop. The locals it captures by reference are still alive then, and
        // with the window as context a timer that has not fired is dropped along with it.
        QTimer::singleShot(0, &window, [&] {
            auto* dialog = window.findChild<AboutDialog*>();
            if (!dialog) return;  // nothing was opened, so nothing blocks
            title = dialog->windowTitle();
            modal = dialog->isModal() && QApplication::activeModalWidget() == dialog;
            // Without this the dialog would stay open and the click that opened it would not
            // return.
            dialog->findChild<QPushButton*>("about_ok")->click();
        });
        window.findChild<QPushButton*>("about_btn")->click();  // returns when the dialog closes
        QCOMPARE(title, QString("About Demo App"));
        QVERIFY(modal);
        // _show_about keeps the dialog on its stack, so it is gone once the click returns; this is
        // why title and modal were copied out earlier.
        QVERIFY(!window.findChild<AboutDialog*>());
    }

    void rendering_defaults_data() {
        QTest::addColumn<QStringList>("preset");  // NAME=VALUE, before start
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("none set") << QStringList{}
                                  << QStringList{"software", "software", "software"};
        QTest::newRow("QT_OPENGL set")
            << QStringList{"QT_OPENGL=desktop"} << QStringList{"desktop", "software", "software"};
        QTest::newRow("set to empty")
            << QStringList{"QT_QUICK_BACKEND="} << QStringList{"software", "", "software"};
    }

    // A child process, because the defaults act once, before any toolkit object.
    void rendering_defaults() {
        QFETCH(QStringList, preset);
        QFETCH(QStringList, expected);
        QProcessEnvironment env = clean_environment();
        for (const QString& entry : preset) {
            // The second section is everything after the first "=". For "QT_QUICK_BACKEND=" it is
            // empty, so the variable is set to an empty value, not left out.
            env.insert(entry.section('=', 0, 0), entry.section('=', 1));
        }
        const ChildRun run =
            start_child(QCoreApplication::applicationFilePath(), QDir::currentPath(), env);
        QCOMPARE(run.exit_code, CHILD_EXIT_CODE);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(run.report.value(RENDERING_VARS[i]), expected[i]);
        }
        QCOMPARE(run.report.value("title"), QString("Child App  (kestrune.example)"));
        // The shell shrinks the window to the screen's free area, so this holds on screens that
        // offer at least 320 x 240.
        QCOMPARE(run.report.value("size"), QString("320x240"));
        QCOMPARE(run.report.value("hosted"), QString("1"));
#ifdef Q_OS_WIN
        // The build puts every .exe in one folder there, the program's logo beside them.
        QCOMPARE(run.report.value("logo"), QString("1"));
#else
        QCOMPARE(run.report.value("logo"), QString("0"));  // none beside the test binary
#endif
    }

    void finds_logo_beside_executable_from_any_folder() {
        QTemporaryDir app_dir;
        QTemporaryDir elsewhere;
        QVERIFY(app_dir.isValid() && elsewhere.isValid());
        const QString program =
            app_dir.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        // The shell looks for the logo in the executable's folder, so the test needs a copy of the
        // binary in a folder whose contents it controls.
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
        QVERIFY(copy_asset("logo.png", app_dir.path()));

        // The working directory is an empty folder, so a logo found by the child can't have come
        // from there.
        const ChildRun run = start_child(program, elsewhere.path(), clean_environment());
        QCOMPARE(run.exit_code, CHILD_EXIT_CODE);
        QCOMPARE(run.report.value("logo"), QString("1"));
    }
};

int main(int argc, char** argv) {
    // Comes before the application object below: the shell creates its own, a process can have
    // just one, and the rendering variables have to be set before it. Other arguments fall through
    // to Qt Test.
    if (argc == 2 && std::strcmp(argv[1], CHILD_ARG) == 0) return run_child(argc, argv);
    QApplication app(argc, argv);
    StandaloneAppCommonTest test;
    // Returns the number of failed tests, so the process ends with 0 only if none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "standalone_app_common_test.moc"
