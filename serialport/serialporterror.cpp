#include "serialporterror.h"
const char *serialPortErrorText(int) { return ""; }
