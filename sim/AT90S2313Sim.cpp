#include "sim/AT90S2313Sim.h"

#include <stdexcept>

std::unique_ptr<TSimulator> NewAT90S2313Sim(const std::vector<std::string>& options) {
    (void)options;
    throw std::invalid_argument("not available yet");
}
