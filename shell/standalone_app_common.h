// Turns a panel widget into a themed desktop application: rendering defaults,
// the application object, the dark navy theme, a main window with a header
// (logo, name, About button) above the panel, and the event loop.
//
// Two optional files beside the executable brand the window: logo.png (header,
// About dialog, and window icon when there is no icon.ico) and icon.ico
// (window icon).
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QString>
#include <functional>

class QApplication;
class QWidget;

inline constexpr char WEBSITE[] = "kestrune.example";  // host name, no scheme
inline constexpr char WHATSAPP[] = "+1 555 0142";      // international form

// Sets QT_OPENGL, QT_QUICK_BACKEND and QT_ANGLE_PLATFORM to "software" where
// they are not set; a variable that is set keeps its value, even an empty one.
// Takes effect only before the first toolkit object exists, so it acts once
// per process and later calls do nothing.
void apply_rendering_defaults();

// Applies the rendering defaults, creates the application object from the
// program's arguments, applies the theme, builds the panel with
// panel_factory (a new parentless widget, owned by the window from then on),
// shows it in a StandaloneMainWindow of width x height pixels, or of the
// screen's available size where that is smaller, and runs the
// event loop. Returns the loop's code once the window and the application
// object are gone; main should return it at once.
int run_standalone_app(int argc, char** argv, const QString& app_name,
                       const std::function<QWidget*()>& panel_factory, int width = 700,
                       int height = 700);

// Sets the style (the platform's, check boxes framed to show on the dark
// window), the dark palette and the style sheet on app.
void _apply_dark_theme(QApplication& app);

// The main window: header row (logo if logo_path exists, bold name, About
// button) above panel_widget, which the window takes ownership of. The icon is
// icon.ico from the logo's folder, else the logo, else the toolkit's default.
class StandaloneMainWindow : public QMainWindow {
    Q_OBJECT

public:
    StandaloneMainWindow(const QString& app_name, const QString& logo_path, QWidget* panel_widget,
                         QWidget* parent = nullptr);

private:
    void _show_about();

    QString _app_name;
    QString _logo_path;
};

// The About dialog: logo if logo_path exists, name, the application's
// version (QCoreApplication::applicationVersion) where one is set, website
// link, WhatsApp number, on Windows the system it requires, and an OK button
// that accepts.
class AboutDialog : public QDialog {
    Q_OBJECT

public:
    AboutDialog(const QString& app_name, const QString& logo_path, QWidget* parent = nullptr);
};
