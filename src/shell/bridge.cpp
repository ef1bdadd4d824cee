/*
 * Runs each page call on a detached, counted thread and carries its answer back to the GUI thread
 * through a Poster that can be closed. Tasks shares its counter with the threads, so waitIdle
 * still works after a thread outlives the caller. Poster copies share one target, so closing any
 * copy stops them all from posting. Bridge::call looks up the operation, parses the arguments, and
 * waits for the start-up future before running the operation. It then posts done or failed.
 */
#include "shell/bridge.h"

#include <exception>
#include <thread>

#include "app/frontend.h"

namespace vesk {

Tasks::Tasks() : state_(std::make_shared<State>()) {}

// The counter rises before the thread starts, so a waitIdle in between cannot see zero and return
// early.
void Tasks::run(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mu);
        ++state_->active;
    }
    // The thread keeps the counter alive: it may outlive this object at exit.
    std::thread([st = state_, work = std::move(work)] {
        work();
        std::lock_guard lock(st->mu);
        --st->active;
        st->idle.notify_all();
    }).detach();
}

bool Tasks::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    // With a predicate, wait_for returns the predicate's value, so false means tasks still ran
    // when the timeout passed.
    return state_->idle.wait_for(lock, timeout, [this] { return state_->active == 0; });
}

Poster::Poster(QObject* target) : state_(std::make_shared<State>()) { state_->target = target; }

void Poster::post(std::function<void()> work) const {
    std::lock_guard lock(state_->mu);
    // The lock is held while queueing, so once close returns, no later post can reach the old
    // target.
    if (state_->target) QMetaObject::invokeMethod(state_->target, std::move(work), Qt::QueuedConnection);
}

void Poster::close() {
    std::lock_guard lock(state_->mu);
    state_->target = nullptr;
}

namespace {

QString jsonText(const Json& j) {
    // Odd bytes from the system (a disk label, say) must not abort the answer.
    return QString::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace

Bridge::Bridge(Operations ops, Tasks& tasks, std::shared_future<void> started, QObject* parent)
    : QObject(parent), ops_(std::move(ops)), tasks_(tasks), started_(std::move(started)) {}

QStringList Bridge::operationNames() const {
    QStringList names;
    for (const auto& [name, op] : ops_)
        names << QString::fromStdString(name);
    return names;
}

void Bridge::postEvent(const QString& name, const QString& json) {
    // The queued call uses `this` only while the poster is open; detach closes it before the
    // bridge goes.
    poster_.post([this, name, json] { Q_EMIT event(name, json); });
}

void Bridge::call(int id, const QString& op, const QString& args) {
    auto found = ops_.find(op.toStdString());
    if (found == ops_.end()) {
        Q_EMIT failed(id, QStringLiteral("unknown operation %1").arg(op));
        return;
    }
    // With exceptions off, bad JSON yields a discarded value instead of throwing, so both checks
    // below are needed.
    Json parsed = Json::parse(args.toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        Q_EMIT failed(id, QStringLiteral("the arguments of %1 are not a JSON array").arg(op));
        return;
    }
    // The task touches nothing of the bridge but its poster: it may outlive the window.
    tasks_.run([this, poster = poster_, id, name = found->first, operation = found->second, parsed = std::move(parsed),
                started = started_] {
        // Every call waits here until the start-up hook has set the promise.
        started.wait();
        bool ok = false;
        QString text;
        try {
            // An error yields its message; a value with no JSON yields empty text, so done carries
            // an empty string.
            OpResult r = operation(parsed);
            ok = r.has_value();
            if (!ok)
                text = QString::fromStdString(r.error().message());
            else if (r->has_value())
                text = jsonText(**r);
        } catch (const std::exception& e) {
            text = QString::fromUtf8(e.what());
        } catch (...) {
            text = QStringLiteral("%1 failed unexpectedly").arg(QString::fromStdString(name));
        }
        // The answer goes through the task's copy of the poster, so nothing is emitted once the
        // bridge is detached.
        poster.post([this, id, ok, text] { ok ? Q_EMIT done(id, text) : Q_EMIT failed(id, text); });
    });
}

void Bridge::log(const QString& text) {
    if (frontend_) frontend_->logError(text.toStdString());
}

void Bridge::setTheme(const QString& theme) {
    if (!frontend_) return;
    if (theme == QLatin1String("light"))
        frontend_->setTheme(Frontend::Theme::light);
    else if (theme == QLatin1String("dark"))
        frontend_->setTheme(Frontend::Theme::dark);
    else
        frontend_->setTheme(Frontend::Theme::system);
}

void addTestOperations(Operations& ops, App& app) {
    struct Gate {
        std::mutex mu;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // TestEmit(name, count): emits values 0..count-1 under `name`, then answers count.
    ops["TestEmit"] = [&app](const Json& a) -> OpResult {
        // A missing or mistyped argument makes at() or get() throw, which call turns into failed.
        std::string name = a.at(0).get<std::string>();
        int count = a.at(1).get<int>();
        for (int i = 0; i < count; ++i)
            app.emit(name, Json(i));
        return std::optional<Json>(Json(count));
    };
    // TestWait(): blocks until TestOpen() is called.
    ops["TestWait"] = [gate](const Json&) -> OpResult {
        std::unique_lock lock(gate->mu);
        // The predicate runs under the lock, so an open that comes before this wait still lets it
        // through.
        if (!gate->opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; }))
            return failf("the gate was never opened");
        // Resetting the flag means each TestOpen releases one waiting call; other woken waiters
        // see false and keep waiting.
        gate->open = false;
        return std::optional<Json>();
    };
    ops["TestOpen"] = [gate](const Json&) -> OpResult {
        std::lock_guard lock(gate->mu);
        gate->open = true;
        gate->opened.notify_all();
        return std::optional<Json>();
    };
    // TestAsk({title, message, buttons, defaultButton, cancelButton}): the question dialog's answer.
    ops["TestAsk"] = [&app](const Json& a) -> OpResult {
        const Json& q = a.at(0);
        auto answer = app.shell().frontend->question({
            .title = q.at("title"),
            .message = q.at("message"),
            .buttons = q.at("buttons"),
            .defaultButton = q.at("defaultButton"),
            .cancelButton = q.at("cancelButton"),
        });
        if (!answer) return fail(answer.error());
        return std::optional<Json>(Json(*answer));
    };
    // TestChooseFile({title, directory, filterName, filterPattern}): the chosen path, or null.
    ops["TestChooseFile"] = [&app](const Json& a) -> OpResult {
        const Json& f = a.at(0);
        auto chosen = app.shell().frontend->openFile({
            .title = f.at("title"),
            .directory = f.at("directory"),
            .filterName = f.at("filterName"),
            .filterPattern = f.at("filterPattern"),
        });
        if (!chosen) return fail(chosen.error());
        // A cancelled dialog gives an empty inner optional, which the page receives as null.
        return std::optional<Json>(*chosen ? Json(**chosen) : Json(nullptr));
    };
}

} // namespace vesk
