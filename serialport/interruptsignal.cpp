#include "interruptsignal.h"

#include <csignal>

namespace {

void interrupted(int) { }

} // namespace

bool installInterruptHandler(int signal)
{
    struct sigaction current
    {
    };
    if (sigaction(signal, nullptr, &current) != 0)
        return false;
    if (current.sa_handler != SIG_DFL)
        return current.sa_handler != SIG_IGN;
    struct sigaction action
    {
    };
    action.sa_handler = interrupted;
    sigemptyset(&action.sa_mask);
    return sigaction(signal, &action, nullptr) == 0;
}
