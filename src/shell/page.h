#pragma once

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

namespace vesk {

// The built-in page lives at vesk://app/, served from the program's resources.
inline constexpr char kPageScheme[] = "vesk";
inline constexpr char kPageHost[] = "app";
QUrl pageUrl();
bool isBuiltIn(const QUrl& url);
// Registers the page's scheme; must come before the application object.
void registerPageScheme();

// Serves the files compiled in under :/frontend, and nothing else.
class PageFiles : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// Blocks every request that does not stay inside the built-in page: the page
// loads no remote content.
class LocalOnly : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

// The web page of the window: it never leaves the built-in page. Clicked web
// links open in the user's browser; every other navigation is refused.
class Page : public QWebEnginePage {
    Q_OBJECT
public:
    Page(QWebEngineProfile* profile, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;
};

} // namespace vesk
