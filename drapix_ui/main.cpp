// drapix_ui: one JSON request on standard input, one JSON answer on standard
// output, exit status 0 or 1.
#include "linux_backend.h"
#include "session.h"

#include <iostream>

int main()
{
    drapix_ui::LinuxBackend backend;
    drapix_ui::Output output = drapix_ui::runHelper(backend, DRAPIX_UI_BUNDLE, std::cin);
    std::cout << output.text << std::flush;
    return output.status;
}
