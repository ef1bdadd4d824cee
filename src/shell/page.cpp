#include "shell/page.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace vesk {

QUrl pageUrl() { return QUrl(QStringLiteral("%1://%2/index.html").arg(kPageScheme, kPageHost)); }

bool isBuiltIn(const QUrl& url) {
    return url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String(kPageHost);
}

void registerPageScheme() {
    QWebEngineUrlScheme scheme(kPageScheme);
    // A host gives the page an origin of its own, so local storage persists;
    // secure lets it use what https pages may; CORS lets it load its fonts.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

QByteArray mimeType(const QString& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html;charset=utf-8"},
        {".js", "text/javascript;charset=utf-8"},
        {".css", "text/css;charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain;charset=utf-8"},
    };
    for (const auto& [ext, type] : types)
        if (path.endsWith(QLatin1String(ext), Qt::CaseInsensitive)) return type;
    return "application/octet-stream";
}

// The resource behind a page path, or empty when there is none.
QString resourceFor(const QUrl& url) {
    QString path = QDir::cleanPath(url.path());
    if (path.isEmpty() || path == QLatin1String("/")) path = QStringLiteral("/index.html");
    if (!path.startsWith('/') || path.contains(QLatin1String(".."))) return {};
    QString file = QStringLiteral(":/frontend") + path;
    if (QFile::exists(file)) return file;
    // Qt's own client of the web channel, unless the page brings one.
    if (path == QLatin1String("/qwebchannel.js")) return QStringLiteral(":/qtwebchannel/qwebchannel.js");
    return {};
}

} // namespace

void PageFiles::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job->requestMethod() != "GET" || !isBuiltIn(job->requestUrl())) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString resource = resourceFor(job->requestUrl());
    auto* file = new QFile(resource, job);
    if (resource.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    job->reply(mimeType(resource), file);
}

void LocalOnly::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const QString scheme = info.requestUrl().scheme();
    if (scheme != QLatin1String(kPageScheme) && scheme != QLatin1String("data") && scheme != QLatin1String("blob"))
        info.block(true);
}

namespace {

bool isWebLink(const QUrl& url) {
    return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http") ||
                             url.scheme() == QLatin1String("mailto"));
}

// Stands in for a new window the page asks for: the address it would show
// goes to the browser, and the stand-in goes away.
class ExternalLink : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (isWebLink(url)) QDesktopServices::openUrl(url);
        deleteLater();
        return false;
    }
};

} // namespace

Page::Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    // about:blank never reaches acceptNavigationRequest; should the page end up
    // anywhere but at home, it starts again from the built-in page.
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        if (!url.isEmpty() && !isBuiltIn(url))
            QMetaObject::invokeMethod(
                this, [this] { load(pageUrl()); }, Qt::QueuedConnection);
    });
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool) {
    if (isBuiltIn(url)) return true;
    if (type == NavigationTypeLinkClicked && isWebLink(url)) QDesktopServices::openUrl(url);
    return false;
}

QWebEnginePage* Page::createWindow(WebWindowType) { return new ExternalLink(profile(), this); }

void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                    const QString& source) {
    // Only errors are logged.
    if (level == ErrorMessageLevel)
        qCritical().noquote() << QStringLiteral("page: %1 (%2:%3)").arg(message, source).arg(line);
}

} // namespace vesk
