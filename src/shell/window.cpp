// The wizard's window: a Qt WebEngine view on the built-in page, bound to App
// through one object on a web channel.
#include "shell/window.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include <QApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#ifdef Q_OS_MACOS
#include <QMenuBar>
#include <QMessageBox>
#endif

#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/page.h"
#include "shell/qt_frontend.h"

// Resources of a static library must be pulled in by name, from the global namespace.
static void initPageResources() { Q_INIT_RESOURCE(vesk_frontend); }

namespace vesk {

namespace {

const QColor kBackground(8, 9, 11);

Status checkDisplay() {
#ifdef Q_OS_LINUX
    // Without any display Qt aborts; say why and fail instead.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return failf("cannot open the window: no display (DISPLAY is not set)");
#endif
    return {};
}

void lockDown(QWebEngineSettings* s) {
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    s->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
    s->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
}

#ifdef Q_OS_MACOS
void addAboutPanel(QWidget* window) {
    auto* bar = new QMenuBar(nullptr);
    QAction* about = bar->addMenu(QStringLiteral("Vesk USB"))->addAction(QStringLiteral("About Vesk USB"));
    about->setMenuRole(QAction::AboutRole);
    QObject::connect(about, &QAction::triggered, window, [window] {
        QMessageBox::about(window, QStringLiteral("Vesk USB"),
                           QStringLiteral("Prepares Vesk Local USB sticks.\nProject Quarn"));
    });
}
#endif

} // namespace

Status runWindow(App& app, int argc, char** argv) {
    if (auto r = checkDisplay(); !r) return r;
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    registerPageScheme();
    QCoreApplication::setApplicationName(QStringLiteral("Vesk USB"));
    // Lets the desktop match the window to its installed entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quarn.VeskUSB"));

    // Outlive the toolkit: calls may still run when the window has gone.
    Tasks tasks;
    auto [rootCtx, cancelRoot] = Context::background().withCancel();
    int code = 0;
    bool idle = true;
    {
        // The command line belongs to the program, not to the toolkit.
        int qtArgc = argc > 0 ? 1 : 0;
        QApplication qapp(qtArgc, argv);
        initPageResources();
        if (!QFile::exists(QStringLiteral(":/frontend/index.html"))) return failf("the built-in page is missing");

        auto started = std::make_shared<std::promise<void>>();
        Operations ops = operations(app);
        if (qEnvironmentVariable("VESK_USB_TEST_HOOKS") == QLatin1String("1")) addTestOperations(ops, app);
        Bridge bridge(std::move(ops), tasks, started->get_future().share());

        PageFiles pageFiles;
        LocalOnly localOnly;
        // A named profile keeps local storage on disk across runs.
        QWebEngineProfile profile(QStringLiteral("vesk-usb"));
        profile.installUrlSchemeHandler(kPageScheme, &pageFiles);
        profile.setUrlRequestInterceptor(&localOnly);
        profile.setSpellCheckEnabled(false);
        // The page files come with the program; a cache could only serve an older build's.
        profile.setHttpCacheType(QWebEngineProfile::NoCache);
        lockDown(profile.settings());

        // Declared after the profile so that its page goes first.
        MainWindow window;
        window.setWindowTitle(QStringLiteral("Vesk USB"));
        window.resize(1040, 760);
        window.setMinimumSize(720, 600);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, kBackground);
        window.setPalette(palette);
        window.setAutoFillBackground(true);

        auto* view = new QWebEngineView(&window);
        auto* page = new Page(&profile, view);
        page->setBackgroundColor(kBackground);
        view->setPage(page);
        view->setContextMenuPolicy(Qt::NoContextMenu);
        auto* channel = new QWebChannel(page);
        channel->registerObject(QStringLiteral("backend"), &bridge);
        page->setWebChannel(channel);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
#ifdef Q_OS_MACOS
        addAboutPanel(&window);
#endif

        auto frontend = std::make_shared<QtFrontend>(&bridge, &window);
        bridge.setFrontend(frontend);
        ShellContext shell{rootCtx, frontend};
        Poster toWindow(&window);
        window.setAskClose([&tasks, &app, &window, toWindow, shell] {
            tasks.run([&app, &window, toWindow, shell] {
                bool keepOpen = app.beforeClose(shell);
                toWindow.post([&window, keepOpen] { window.closeAnswered(keepOpen); });
            });
        });

        if (QScreen* screen = qapp.primaryScreen())
            window.setGeometry(
                QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(), screen->availableGeometry()));
        window.show();
        tasks.run([&app, shell, started] {
            app.startup(shell);
            started->set_value();
        });
        page->load(pageUrl());

        code = qapp.exec();
        // From here no task reaches the toolkit, which is taken down in full
        // (writing out the page's local storage) at the end of this scope.
        frontend->detach();
        bridge.detach();
        toWindow.close();
        cancelRoot();
        idle = tasks.waitIdle(std::chrono::seconds(1));
    }
    // Calls still running (a download winding down, a preparation the user
    // chose to abandon) use App, which must not go while they do: the process
    // ends here without returning.
    if (!idle) {
        std::fflush(nullptr);
        std::_Exit(code == 0 ? 0 : 1);
    }
    if (code != 0) return failf("the window ended with status {}", code);
    return {};
}

} // namespace vesk
