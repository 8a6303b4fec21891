#include "sim/Philips89Sim.h"

#include <stdexcept>

std::unique_ptr<TSimulator> NewPhilips89Sim(const std::vector<std::string>& options) {
    (void)options;
    throw std::invalid_argument("not available yet");
}
