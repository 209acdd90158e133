#pragma once

// Puts the flash job state back as the process starts with it, so that one
// test's image or run does not leak into the next.
void resetFlashJobState();
