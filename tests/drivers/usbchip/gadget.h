#pragma once

#include "chip.h"

#include <string>

namespace usbchip {

// Where the gadget lives and whom it tells: the test's two sockets.
struct GadgetPlace
{
    std::string name; // of the gadget in configfs and of its FunctionFS instance
    std::string udc; // the device controller to bind, from /sys/class/udc
    int dataFd = -1; // the far end of the chip's UART
    int reportFd = -1; // requests and line settings out, commands in
};

// Plays chip on the controller until the test's sockets close or the
// controller lets go; the exit status for main().
int runGadget(Chip &chip, const GadgetPlace &place);

} // namespace usbchip
