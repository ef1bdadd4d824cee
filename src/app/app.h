#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/frontend.h"
#include "stick/records.h"
#include "util/context.h"

namespace vesk {

// What the shell hands to the start-up hook: the root context of all jobs
// and the front end that carries events and dialogs.
struct ShellContext {
    Context ctx = Context::background();
    std::shared_ptr<Frontend> frontend;
};

// The user's Downloads folder, where the file dialog starts; empty when the
// home directory is unknown.
std::string downloadsDir();

// The one service object behind the page. Long jobs take the job slot; a
// preparation sets `busy`. `mu` guards the fields below it and is only held
// for short reads and writes.
class App {
public:
    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Hooks called by the shell.
    void startup(ShellContext sc);
    // True keeps the program running.
    bool beforeClose(const ShellContext& sc);

    // Operations bound to the page.
    vesk::Info Info();
    Expected<vesk::Release> Release();
    Expected<std::vector<vesk::Release>> Releases();
    Expected<ISOInfo> Download(const std::string& version);
    // Nothing when the user cancelled the file dialog.
    Expected<std::optional<ISOInfo>> ChooseISO();
    Expected<std::vector<Drive>> Drives(bool showAll);
    Expected<bool> ConfirmErase(const Drive& drive);
    Expected<vesk::Result> Prepare(const Drive& drive, const std::string& mode);
    void Cancel();
    std::vector<std::string> Steps();
    void OpenGuide();

    // Takes the job slot: the job context and the release function that the
    // job calls exactly once on every way out.
    Expected<std::pair<Context, std::function<void()>>> startJob();

    // The shell context stored by startup (empty front end before it).
    ShellContext shell() const;
    // Emits an event through the shell, if one is attached.
    void emit(const std::string& name, const Json& value) const;

    // The image in use, if any.
    std::optional<ISOInfo> imageInUse() const;

private:
    friend struct AppTestPeer;
    // A known release by version, or by digest when the version is empty.
    std::optional<vesk::Release> findRelease(const std::string& version, const std::string& sha256);
    // Opens the image and makes it the image in use; shared last step of ChooseISO and Download.
    Expected<ISOInfo> useISO(const std::string& path, const std::string& digest,
                             const std::optional<vesk::Release>& rel);

    ShellContext ctx;
    mutable std::mutex mu;
    std::function<void()> cancel;
    bool busy = false;
    std::optional<vesk::Release> release;
    std::vector<vesk::Release> releases;
    std::string confirmed;
    std::optional<ISOInfo> iso;
};

} // namespace vesk
