#pragma once

#include "report.h"
#include "soak.h"

#include <vector>

// The soak at its full length: what it counted and found, and its goals.
std::vector<Row> soakFigure(const SoakOptions &options);
