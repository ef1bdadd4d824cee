#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "shell/window.h"
#include "stick/helper.h"
#include "stick/privileged/helper.h"
#include "stick/privileged/protocol.h"

int main(int argc, char** argv) {
    // The privileged helper runs before anything of the window exists.
    if (argc >= 2 && std::string_view(argv[1]) == "--write-bootcode") {
        std::vector<std::string> args(argv + 2, argv + argc);
        if (auto r = vesk::RunBootCodeHelper(args); !r) {
            std::fprintf(stderr, "%s\n", r.error().what());
            return 1;
        }
        return 0;
    }
#if defined(__linux__)
    // The stick-writing helper, started through pkexec or by root.
    if (argc >= 2 && std::string_view(argv[1]) == vesk::kPrepareHelperFlag) return vesk::RunPrepareHelper();
#endif
    vesk::App app;
    if (auto r = vesk::runWindow(app, argc, argv); !r) {
        std::fprintf(stderr, "%s\n", r.error().what());
        return 1;
    }
    return 0;
}
