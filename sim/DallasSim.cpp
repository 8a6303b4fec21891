#include "sim/DallasSim.h"

#include <stdexcept>

std::unique_ptr<TSimulator> NewDallasSim(const std::vector<std::string>& options) {
    (void)options;
    throw std::invalid_argument("not available yet");
}
