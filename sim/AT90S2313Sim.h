// The simulated AT90S2313 programmer box.
#pragma once

#include "sim/Simulator.h"

#include <memory>
#include <string>
#include <vector>

// For kelvora-sim: a model set up from the command line's options after the
// family name; throws std::invalid_argument for an option it does not know.
std::unique_ptr<TSimulator> NewAT90S2313Sim(const std::vector<std::string>& options);
