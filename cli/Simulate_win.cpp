#include "cli/Commands.h"

#include <iostream>

// The simulator's I/O loop is written on POSIX descriptors (a pseudo-terminal, or
// a port opened as a file); this build has none, so the command says where it runs.
void AddSimulateCommand(CLI::App& app, TCommandRun& run)
{
    CLI::App* sim = app.add_subcommand("simulate", "Act as an instrument in its boot mode (Linux builds only)");
    sim->allow_extras();
    sim->callback([&run] {
        run = [] {
            std::cerr << "upk simulate: not available in the Windows build; run the simulator of a Linux build "
                         "(upk simulate --pty) and link its pseudo-terminal as a COM port\n";
            return kExitBadInput;
        };
    });
}
