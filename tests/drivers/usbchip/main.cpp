// An emulated USB-to-UART bridge for the driver rig: a FunctionFS gadget on
// the guest's dummy_hcd that the kernel's own ch341, cp210x or pl2303 driver
// binds. Usage: usbchip CHIP GADGET_NAME UDC, with the far end of the chip's
// UART on descriptor 3 and the report socket on descriptor 4
// (tests/drivers/emulatedadapter.h starts it so). Killing it is pulling the
// adapter out.
#include "gadget.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ch341|cp210x|pl2303-ta|pl2303-h GADGET_NAME UDC\n",
                     argv[0]);
        return 2;
    }
    const auto chip = usbchip::makeChip(argv[1]);
    if (!chip) {
        std::fprintf(stderr, "no such chip: %s\n", argv[1]);
        return 2;
    }
    return usbchip::runGadget(*chip, { argv[2], argv[3], 3, 4 });
}
