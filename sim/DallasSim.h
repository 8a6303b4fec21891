// The simulated Dallas DS5000FP/DS2250 ROM loader.
#pragma once

#include "sim/Simulator.h"

#include <memory>
#include <string>
#include <vector>

// For kelvora-sim: a model set up from the command line's options after the
// family name; throws std::invalid_argument for an option it does not know.
std::unique_ptr<TSimulator> NewDallasSim(const std::vector<std::string>& options);
