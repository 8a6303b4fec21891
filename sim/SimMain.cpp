// kelvora-sim <family> [--baud N] [--latency MS [--packet N] [--queue N] [--fifo N]]
// [--chaos SEED] [family options]: runs a simulated peer on a fresh
// pseudo-terminal, prints the slave path (give it to the program as the
// port's device name) and serves until killed.
#include "sim/AT90S2313Sim.h"
#include "sim/DallasSim.h"
#include "sim/Philips89Sim.h"
#include "sim/Simulator.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
using TOptions = std::vector<std::string>;
using TMaker = std::function<std::unique_ptr<TSimulator>(const TOptions&)>;

// Each chip family registers its model here; the model takes the options
// after the family name that kelvora-sim itself does not know.
const std::map<std::string, TMaker>& Families() {
    static const std::map<std::string, TMaker> f{
        {"echo",
         [](const TOptions& o) -> std::unique_ptr<TSimulator> {
             if (!o.empty()) throw std::invalid_argument("unknown option " + o.front());
             return std::make_unique<TEchoPeer>();
         }},
        {"philips", NewPhilips89Sim},
        {"dallas", NewDallasSim},
        {"at90s2313", NewAT90S2313Sim},
    };
    return f;
}

// On stdout for --help, on stderr for a usage error.
int Usage(FILE* out = stderr) {
    std::fprintf(out, "usage: kelvora-sim <family> [--baud N] [--latency MS [--packet N] "
                      "[--queue N] [--fifo N]] [--chaos SEED [--chaos-bytes N]] "
                      "[family options]\nfamilies:");
    for (const auto& [name, make] : Families())
        std::fprintf(out, " %s", name.c_str());
    std::fprintf(out, "\n");
    return 2;
}
} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kelvora-sim %s\n", KELVORA_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc < 2) return Usage();
    auto it = Families().find(argv[1]);
    if (it == Families().end()) return Usage();
    int baud = 0;
    long long chaosSeed = -1, chaosBytes = 4096; // faults spread over that much output
    TAdapterModel adapter;
    adapter.LatencyMs = 0; // a plain pseudo-terminal unless --latency
    TOptions options;
    // A whole number of at least min, or a usage error.
    auto number = [&](int& i, int min, int& to) {
        char* end = nullptr;
        const long v = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
        if (i + 1 >= argc || *argv[i + 1] == '\0' || *end != '\0' || v < min || v > 1 << 24) {
            std::fprintf(stderr, "kelvora-sim: %s needs a number of at least %d\n", argv[i], min);
            return false;
        }
        to = int(v);
        ++i;
        return true;
    };
    for (int i = 2; i < argc; ++i) {
        bool ok = true;
        if (std::strcmp(argv[i], "--baud") == 0 && i + 1 < argc)
            baud = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--latency") == 0)
            ok = number(i, 0, adapter.LatencyMs);
        else if (std::strcmp(argv[i], "--packet") == 0)
            ok = number(i, 1, adapter.PacketBytes);
        else if (std::strcmp(argv[i], "--queue") == 0)
            ok = number(i, 1, adapter.QueueBytes);
        else if (std::strcmp(argv[i], "--fifo") == 0)
            ok = number(i, 0, adapter.FifoAfterXoff);
        else if (std::strcmp(argv[i], "--chaos") == 0 && i + 1 < argc)
            chaosSeed = std::strtoll(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--chaos-bytes") == 0 && i + 1 < argc)
            chaosBytes = std::strtoll(argv[++i], nullptr, 10);
        else
            options.emplace_back(argv[i]);
        if (!ok) return Usage();
    }

    // Block the ending signals before any thread starts, then wait for one.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::unique_ptr<TSimulator> sim;
    try {
        sim = it->second(options);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "kelvora-sim: %s\n", e.what());
        return Usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvora-sim: %s\n", e.what());
        return 1;
    }
    if (baud > 0) sim->SetRealWire(baud);
    sim->SetAdapter(adapter);
    if (adapter.LatencyMs > 0)
        std::fprintf(stderr,
                     "kelvora-sim: through a USB-serial adapter: latency %d ms, packets of %d, "
                     "queue of %d, %d bytes after XOFF\n",
                     adapter.LatencyMs, adapter.PacketBytes, adapter.QueueBytes,
                     adapter.FifoAfterXoff);
    if (chaosSeed >= 0) {
        const TChaosMix mix = TChaosMix::FromSeed(uint64_t(chaosSeed), chaosBytes);
        sim->SetChaos(uint64_t(chaosSeed), mix);
        std::fprintf(stderr, "kelvora-sim: chaos seed %lld: %s\n", chaosSeed,
                     mix.Describe().toLocal8Bit().constData());
    }
    sim->Start();
    std::printf("%s\n", sim->SlavePath().toLocal8Bit().constData());
    std::fflush(stdout);
    // On stderr, so that the path stays the only line a script reads.
    std::fprintf(stderr, "kelvora-sim: %s is ready; stop it with Ctrl+C\n", argv[1]);

    int sig = 0;
    sigwait(&set, &sig);
    sim->Stop();
    return 0;
}
