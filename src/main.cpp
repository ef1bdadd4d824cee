#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "shell/window.h"
#include "stick/helper.h"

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
    vesk::App app;
    if (auto r = vesk::runWindow(app, argc, argv); !r) {
        std::fprintf(stderr, "%s\n", r.error().what());
        return 1;
    }
    return 0;
}
